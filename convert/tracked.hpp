#pragma once
// The encoder processes of running conversions, so that one cancel reaches all of them.
// `run_tracked` runs on the blocking pool (several at once); `cancel_conversion` on the
// command thread. The list's lock is held only to append, remove or copy.

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/process.hpp"

namespace svt::convert {

// Runs the command to its end with both output streams captured, its pid listed while
// it runs. Answers the captured result whatever the status, or the start error's text.
tl::expected<platform::ProcessResult, std::string> run_tracked(platform::ProcessSpec spec);

// Sends SIGTERM (through the system `kill`) to every listed process, in start order.
void cancel_conversion();

// A copy of the listed pids, in start order.
std::vector<std::uint32_t> active_conversion_pids();

}  // namespace svt::convert
