#pragma once
// Writing files so that a crash leaves the old content or the new, never a truncated
// file: content goes to a work name in the destination's own folder and is renamed over
// the final name. Safe from any thread (work names are unique per call).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// A name beside `final_path` that no other call of this process uses. The first call for
// a folder in a process also removes the work files there whose process has ended.
std::filesystem::path work_name_beside(const std::filesystem::path& final_path);

// Writes the bytes under a work name beside the file and renames it into place.
tl::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// Copies the file's content and permissions under a work name beside `to` and renames it
// into place. Unlike write_file_replacing it does not wait for the disk: the copy is large
// and its source stays.
tl::expected<void, std::string> copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves a finished work file (possibly on another file system) onto `final_path`: a
// rename, else a copy to a work name beside the final one and a rename. The work file is
// gone afterwards unless removing it after a copy failed (that failure is the error).
tl::expected<void, std::string> move_into_place(const std::filesystem::path& work, const std::filesystem::path& final_path);

}  // namespace svt::media
