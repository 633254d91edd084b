#pragma once
// The subsystems the program is built with, in registration order.
#include <vector>

#include "shell/module.hpp"
#include "shell/run.hpp"

namespace svt::app {

std::vector<shell::Module> all_modules();
shell::RunOptions run_options();

}  // namespace svt::app
