/*
 * Changes the custom tool paths kept by the shell layer and probes the ffmpeg that results. Set
 * and reset both save first and then answer `active_paths`, so a cleared path comes back as its
 * fallback. The status is filled step by step and returned early when the version run fails.
 */
#include "convert/tool_status.hpp"

#include "convert/presets.hpp"
#include "text/text.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "shell/custom_paths.hpp"
#include "shell/tools.hpp"

namespace svt::convert {

FfmpegCustomPaths active_paths() { return {shell::active_ffmpeg_path(), shell::active_ffprobe_path()}; }

FfmpegCustomPaths set_ffmpeg_custom_path(const SetFfmpegCustomPathRequest& request) {
  shell::set_custom_ffmpeg_path(request.ffmpeg_path);
  shell::set_custom_ffprobe_path(request.ffprobe_path);
  (void)shell::save_ffmpeg_custom_paths();
  return active_paths();
}

FfmpegCustomPaths reset_ffmpeg_custom_path() {
  shell::set_custom_ffmpeg_path(std::nullopt);
  shell::set_custom_ffprobe_path(std::nullopt);
  (void)shell::save_ffmpeg_custom_paths();
  return active_paths();
}

FfmpegStatus get_ffmpeg_status() {
  FfmpegStatus status;
  platform::ProcessSpec spec = shell::ffmpeg_cmd();
  spec.args = {"-version"};
  auto ran = platform::run_process(spec);
  // Filled before the early returns, so a failed status still names the program that was tried.
  status.is_custom = shell::custom_ffmpeg_path().has_value();
  status.path = shell::active_ffmpeg_path();
  if (!ran) {
    status.error = ran.error();
    return status;
  }
  if (!ran->success()) {
    status.error = text::trim_unicode(utf8_lossy(ran->err));
    return status;
  }
  status.available = true;
  if (!ran->out.empty()) {
    // Without a newline `find` gives `npos` and the whole output is the version.
    std::string line = utf8_lossy(ran->out.substr(0, ran->out.find('\n')));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    status.version = line;
  }
  status.encoders = available_encoder_names();
  return status;
}

}  // namespace svt::convert
