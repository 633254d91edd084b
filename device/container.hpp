#pragma once
// The phone app's container reached through Apple's tools, run through xcrun: devicectl
// copies single files into and out of the app's data container on a device; simctl names
// a booted simulator's data container, a local folder written and read directly.
//
// xcrun is SVT_XCRUN when set, else our own staged beside the companion tools (over
// libimobiledevice, on Linux), else "xcrun" on PATH. Every run is a child process with an
// argument list (never a shell), standard output and error captured; a run succeeds when
// it exits with 0. Blocking; each call independent.
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/process.hpp"

namespace svt::device {

// The program run as xcrun.
std::string xcrun_program();
// One xcrun run with these arguments (after "xcrun"): its result, or the start failure's
// text.
tl::expected<platform::ProcessResult, std::string> run_xcrun(const std::vector<std::string>& args);
// A tool output as the desktop reads it: UTF-8 with invalid bytes replaced, trimmed.
std::string tool_text(const std::string& output);

// Copies every entry of the folder to "Documents/{package}/{entry}" on the device, one
// devicectl run each; answers "Documents/{package}".
tl::expected<std::string, std::string> transfer_via_devicectl(const std::string& package_dir,
                                                              const std::string& device_id);
// Copies the folder into the simulator's "Documents"; answers the copied folder's path.
tl::expected<std::string, std::string> do_transfer_to_simulator(const std::string& package_dir,
                                                                const std::string& simulator_id);
// The recursive copy of a folder (content and permission bits, links followed), onto
// what is there.
tl::expected<void, std::string> copy_dir(const std::filesystem::path& source, const std::filesystem::path& destination);
// One file of the app's "Documents": kind "simulator" reads a simulator's container,
// every other kind a device through devicectl.
tl::expected<std::string, std::string> read_file_from_ios_documents(const std::string& file_name,
                                                                    const std::string& id, const std::string& kind);

}  // namespace svt::device
