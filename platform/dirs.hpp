#pragma once
// The standard directories of this platform and the private work folder.
//
// - application-data: $XDG_DATA_HOME/com.sorvanta.desktop, else ~/.local/share/com.sorvanta.desktop
// - resource: $SVT_RESOURCE_DIR when set, else <exe dir>/../lib/sorvanta (the companion tools)
// - executable directory: this platform has none for the shell (only the running
//   executable's own folder, current_exe_dir)
// - work files: every "svt_" file lives in one private 0700 folder made once per process
//   under the system temporary directory, so no other user can plant a name there.
// All functions are safe from any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace svt::platform {

inline constexpr std::string_view kAppIdentifier = "com.sorvanta.desktop";

tl::expected<std::filesystem::path, std::string> app_data_dir();
std::optional<std::filesystem::path> resource_dir();
std::optional<std::filesystem::path> executable_dir();
std::optional<std::filesystem::path> current_exe();
std::optional<std::filesystem::path> current_exe_dir();
// A tool of ours that stands in for a platform one: the program named by the environment
// variable when set, else the one staged in the resource directory, else `name` on PATH.
std::string stand_in_program(const char* env, const std::string& name);

// The private work folder (created on first use; the answer is stable for the process;
// removed with everything in it when the process exits normally).
tl::expected<std::filesystem::path, std::string> private_temp_dir();
// Removes the private work folder with everything in it, now, for an end of the process
// that runs no exit handlers (std::_Exit). Only the process that made the folder removes
// it, once (private_temp_dir then still answers its path, where nothing can be written).
// Any thread.
void remove_private_temp_dir();
// A path for a work file inside the private folder; `name` should begin with "svt_".
tl::expected<std::filesystem::path, std::string> temp_path(std::string_view name);

// A path holding a NUL byte names nothing: it is refused before any system call sees it.
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The form of a path handed to a tool as an argument: a relative path gets "./" in
// front, so that no file name is read as an option or a protocol ("-i", "http:x").
std::string tool_path_arg(const std::string& path);

}  // namespace svt::platform
