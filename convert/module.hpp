#pragma once
// Audio conversion: tool status and custom paths, presets, tracked encoder processes and
// their cancellation, single-track conversion and the clean-up of converted files.
#include "shell/module.hpp"

namespace svt::convert {

void register_convert(shell::Registry& registry);

// The commands of each part, added by `register_convert` (all in commands.cpp).
void register_conversion_commands(shell::Registry& registry);

}  // namespace svt::convert
