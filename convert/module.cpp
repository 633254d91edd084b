#include "convert/module.hpp"

namespace svt::convert {

void register_convert(shell::Registry& registry) {
  (void)registry;
}

}  // namespace svt::convert
