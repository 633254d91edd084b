/*
 * Adds the conversion commands and the export commands to one registry.
 */
#include "convert/module.hpp"

#include "convert/export.hpp"

namespace svt::convert {

void register_convert(shell::Registry& registry) {
  register_conversion_commands(registry);
  register_export(registry);
}

}  // namespace svt::convert
