#pragma once
// The custom ffmpeg/ffprobe paths as the settings view sees them (always the active
// paths: custom, else companion, else null) and the status of the active ffmpeg.
// Command-thread functions; the status runs ffmpeg twice.
#include <optional>
#include <string>
#include <vector>

#include "shell/record.hpp"

namespace svt::convert {

struct FfmpegCustomPaths {
  std::optional<std::string> ffmpeg_path;
  std::optional<std::string> ffprobe_path;
  static constexpr const char* record_name = "FfmpegCustomPaths";
  static constexpr auto fields = std::make_tuple(svt::field("ffmpegPath", &FfmpegCustomPaths::ffmpeg_path),
                                                 svt::field("ffprobePath", &FfmpegCustomPaths::ffprobe_path));
};

struct SetFfmpegCustomPathRequest {
  std::optional<std::string> ffmpeg_path;
  std::optional<std::string> ffprobe_path;
  static constexpr const char* record_name = "SetFfmpegCustomPathRequest";
  static constexpr auto fields =
      std::make_tuple(svt::field("ffmpegPath", &SetFfmpegCustomPathRequest::ffmpeg_path),
                      svt::field("ffprobePath", &SetFfmpegCustomPathRequest::ffprobe_path));
};

struct FfmpegStatus {
  bool available = false;
  std::optional<std::string> version;
  std::vector<std::string> encoders;
  std::optional<std::string> error;
  bool is_custom = false;
  std::optional<std::string> path;
  static constexpr const char* record_name = "FfmpegStatus";
  static constexpr auto fields = std::make_tuple(
      svt::field("available", &FfmpegStatus::available), svt::field("version", &FfmpegStatus::version),
      svt::field("encoders", &FfmpegStatus::encoders), svt::field("error", &FfmpegStatus::error),
      svt::field("isCustom", &FfmpegStatus::is_custom), svt::field("path", &FfmpegStatus::path));
};

FfmpegCustomPaths active_paths();
// Sets (non-empty text) or clears each custom path, saves both (a storage error is
// ignored) and answers the active paths.
FfmpegCustomPaths set_ffmpeg_custom_path(const SetFfmpegCustomPathRequest& request);
FfmpegCustomPaths reset_ffmpeg_custom_path();
FfmpegStatus get_ffmpeg_status();

}  // namespace svt::convert
