#pragma once
// The companion-tool lookup. ffmpeg, ffprobe and fpcalc ship in the resource directory
// under their plain names or with "-<target triple>" after them. `init_ffmpeg_paths`
// finds ffmpeg and ffprobe once, in the set-up step; afterwards every run of ffmpeg or
// ffprobe starts from `ffmpeg_cmd` / `ffprobe_cmd`, whose program is the custom path when
// set, else the companion tool, else the bare name on PATH. Any thread after set-up.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "shell/app.hpp"

namespace svt::shell {

// The suffix of companion tool names: the build's target triple.
const char* platform_suffix();

std::optional<std::filesystem::path> resolve_sidecar_bin(App& app, const std::string& name);
void init_ffmpeg_paths(App& app);

// A process command with its program chosen and no arguments yet.
platform::ProcessSpec ffmpeg_cmd();
platform::ProcessSpec ffprobe_cmd();

std::optional<std::string> active_ffmpeg_path();
std::optional<std::string> active_ffprobe_path();

// Our tag reader (tools/tag-reader, on the library the companion ffprobe is built on),
// found beside the companion tools in the set-up step. Answered only while the companion
// ffprobe is the one in force: a custom ffprobe path is run as a process.
std::optional<std::string> companion_tag_reader();
// The same reader whichever ffprobe is in force: it also tells which files are playlists
// or stream descriptions, which no ffprobe should be run on.
std::optional<std::string> staged_tag_reader();

}  // namespace svt::shell
