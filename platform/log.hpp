#pragma once
// The logging facility. Every module logs through its own named logger (the module is the
// target). Nothing reaches any output unless SVT_LOG names a level (error, warn, info,
// debug, trace); then lines go to standard error. Safe from any thread.
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace svt::log {

std::shared_ptr<spdlog::logger> get(std::string_view module);

}  // namespace svt::log
