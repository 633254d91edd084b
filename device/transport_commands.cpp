// The transports' own command: finding the phone's address for the settings view.
#include "device/device.hpp"
#include "device/discovery.hpp"

namespace svt::device {

void register_transport_commands(shell::Registry& registry) {
  // Sync on purpose: it holds the command thread while it searches (several seconds when
  // no phone answers), as the settings view expects.
  registry.commands.add_sync("discover_bridge_ip", [](shell::CommandCall&) -> shell::Answer {
    auto found = discover_bridge_ip();
    return found ? Json(*found) : Json(nullptr);
  });
}

}  // namespace svt::device
