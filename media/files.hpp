#pragma once
// The runs of the companion tools on one file: the command and the time limit of a run.
// (Files that replace others are written through platform/file.hpp.)
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/process.hpp"

namespace svt::media {

// A child-process command with its program and arguments, everything else default.
platform::ProcessSpec command(std::string program, std::vector<std::string> args);

// How long one run of a companion tool on one file (ffprobe, fpcalc, the cover frame's
// ffmpeg) may take: a corrupt file can keep a demuxer busy for ever. Past it the child is
// killed and reaped, the run ends as one that failed, and the warning names it.
inline constexpr std::chrono::seconds kToolRunLimit{60};
// The limit in force (kToolRunLimit unless a test has set another).
std::chrono::milliseconds tool_run_limit();
// Runs the spec to its end within the limit in force.
tl::expected<platform::ProcessResult, std::string> run_tool_within_limit(platform::ProcessSpec spec);
// For tests only: a shorter limit (nullopt: kToolRunLimit again), so that a test of a tool
// that never ends waits a moment instead of a minute. Safe from any thread.
void set_tool_run_limit_for_tests(std::optional<std::chrono::milliseconds> limit);

}  // namespace svt::media
