// Device sync and transport: its commands.
#include "device/device.hpp"

namespace svt::device {

void register_device(shell::Registry& registry) {
  register_transport_commands(registry);
  register_package_commands(registry);
  register_session_commands(registry);
}

}  // namespace svt::device
