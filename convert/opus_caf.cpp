/*
 * Runs two child processes in turn, joined by a temporary WAV named from the track id. The encoder
 * starts only after the decoder has exited with success. Whichever child fails, its stderr passes
 * through `failure_text` and becomes the error the caller gets.
 */
#include "convert/opus_caf.hpp"

#include <filesystem>

#include "convert/presets.hpp"
#include "convert/tracked.hpp"
#include "text/text.hpp"
#include "platform/dirs.hpp"
#include "platform/utf8.hpp"
#include "shell/tools.hpp"

namespace fs = std::filesystem;

namespace svt::convert {

std::string failure_text(const std::string& err, const char* fallback) {
  std::string text = text::trim_unicode(utf8_lossy(err));
  return text.empty() ? std::string(fallback) : text;
}

tl::expected<void, std::string> convert_to_opus_caf(const std::string& source_path, const std::string& output_path,
                                                    std::uint16_t bitrate_kbps, const std::string& output_dir,
                                                    const std::string& track_id) {
  const std::string wav = (fs::path(output_dir) / (track_id + "_opus_tmp.wav")).string();
  std::error_code ec;

  platform::ProcessSpec decode = shell::ffmpeg_cmd();
  // `-y` overwrites a WAV left under the same name instead of asking; `-vn` keeps an embedded
  // cover out of the decode.
  decode.args = {"-y",  "-i",   platform::tool_path_arg(source_path), "-vn", "-c:a", "pcm_s16le",
                 "-ar", "48000", platform::tool_path_arg(wav)};
  auto decoded = run_tracked(std::move(decode));
  if (!decoded) return tl::unexpected(decoded.error());
  if (!decoded->success()) {
    fs::remove(wav, ec);
    return tl::unexpected(failure_text(decoded->err, "FFmpeg conversion failed without stderr"));
  }

  platform::ProcessSpec encode = afconvert_cmd();
  // `-b` takes bits per second, so 96 kbps is passed as "96000".
  encode.args = {"-f", "caff", "-d", "opus", "-b", std::to_string(static_cast<unsigned>(bitrate_kbps) * 1000),
                 wav, output_path};
  auto encoded = run_tracked(std::move(encode));
  // Removed before the result is judged, so a failed start or a failed encode leaves no WAV
  // behind; an error of the removal itself does not change the answer.
  fs::remove(wav, ec);
  if (!encoded) return tl::unexpected(encoded.error());
  if (!encoded->success()) {
    return tl::unexpected(
        failure_text(encoded->err, "afconvert failed \xE2\x80\x94 Opus/CAF encoding requires macOS 13 Ventura or later"));
  }
  return {};
}

}  // namespace svt::convert
