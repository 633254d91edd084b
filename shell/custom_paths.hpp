#pragma once
// The user's custom ffmpeg and ffprobe paths: process-wide, each under its own lock,
// unset at start, never set to empty text. Read by the tool lookup from any thread.
// Restored at start-up by `load_ffmpeg_custom_paths` (settings "ffmpeg_path" and
// "ffprobe_path", else the older file "ffmpeg_config.json"); changed by the conversion
// subsystem's custom-path commands, which save them with `save_ffmpeg_custom_paths`.
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "shell/app.hpp"

namespace svt::shell {

std::optional<std::string> custom_ffmpeg_path();
std::optional<std::string> custom_ffprobe_path();
// An empty or absent value clears the path.
void set_custom_ffmpeg_path(std::optional<std::string> path);
void set_custom_ffprobe_path(std::optional<std::string> path);

tl::expected<void, std::string> save_ffmpeg_custom_paths();
void load_ffmpeg_custom_paths(App& app);

}  // namespace svt::shell
