/*
 * Builds the preset list from two probes: the encoder names found in ffmpeg's output and whether
 * `afconvert` can be started. `converter_presets` runs both and passes the results to
 * `presets_for`, which starts no process and so gives the same list for the same input.
 * `afconvert_cmd` serves the probe here and the encode step elsewhere, so both look for the
 * program in the same way.
 */
#include "convert/presets.hpp"

#include <algorithm>
#include <filesystem>

#include "platform/dirs.hpp"
#include "platform/utf8.hpp"
#include "shell/tools.hpp"

namespace fs = std::filesystem;

namespace svt::convert {
namespace {

ConverterPreset preset(std::string id, std::string name, std::string codec, std::uint16_t kbps,
                       std::vector<std::string> args, std::string ext) {
  return ConverterPreset{std::move(id), std::move(name), std::move(codec), kbps, std::move(args), std::move(ext), true};
}

ConverterPreset aac_lc(std::uint16_t kbps) {
  std::string k = std::to_string(kbps);
  return preset("aac-lc-" + k, "AAC-LC " + k + "k", "aac-lc", kbps, {"-vn", "-c:a", "aac", "-b:a", k + "k"}, "m4a");
}

ConverterPreset opus(std::uint16_t kbps) {
  std::string k = std::to_string(kbps);
  // The ffmpeg arguments stay empty because `afconvert` does this encode and is given the bitrate
  // directly.
  return preset("opus-caf-" + k, "Opus " + k + "k", "opus", kbps, {}, "caf");
}

bool holds(const std::vector<std::string>& list, const char* name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool afconvert_starts() {
  platform::ProcessSpec probe = afconvert_cmd();
  probe.args = {"-h"};
  // Only the start counts. A program that rejects `-h` with a failed status is still there to be
  // used.
  return platform::run_process(probe).has_value();
}

}  // namespace

std::vector<std::string> encoder_names_in(const std::string& out) {
  std::vector<std::string> names;
  for (const char* n : {"aac", "aac_at", "libfdk_aac", "alac", "libvorbis", "libopus", "flac"}) {
    // A listing that holds only "libfdk_aac" yields "aac" as well, since the shorter name occurs
    // inside the longer one.
    if (out.find(n) != std::string::npos) names.emplace_back(n);
  }
  return names;
}

std::vector<std::string> available_encoder_names() {
  platform::ProcessSpec spec = shell::ffmpeg_cmd();
  spec.args = {"-encoders"};
  auto ran = platform::run_process(spec);
  if (!ran || !ran->success()) return {};
  return encoder_names_in(utf8_lossy(ran->out));
}

std::vector<ConverterPreset> presets_for(const std::vector<std::string>& encoders, bool afconvert) {
  std::vector<ConverterPreset> list{aac_lc(256), aac_lc(128), aac_lc(96), aac_lc(64)};
  if (holds(encoders, "aac_at")) {
    list.push_back(preset("aac-at-48", "AAC AudioToolbox 48k", "aac-lc", 48, {"-vn", "-c:a", "aac_at", "-b:a", "48k"}, "m4a"));
  }
  if (holds(encoders, "libfdk_aac")) {
    list.push_back(preset("he-aac-48", "HE-AAC 48k", "he-aac", 48,
                          {"-vn", "-c:a", "libfdk_aac", "-profile:a", "aac_he", "-b:a", "48k"}, "m4a"));
  }
  // Lossless output has no target bitrate, hence 0 and no `-b:a`.
  if (holds(encoders, "flac")) list.push_back(preset("flac", "FLAC lossless", "flac", 0, {"-vn", "-c:a", "flac"}, "flac"));
  if (afconvert && holds(encoders, "libopus")) {
    for (std::uint16_t kbps : {128, 96, 64, 48}) list.push_back(opus(kbps));
  }
  return list;
}

std::vector<ConverterPreset> converter_presets() {
  auto encoders = available_encoder_names();
  bool afconvert = afconvert_starts();  // probed on every build, whatever the encoders
  return presets_for(encoders, afconvert);
}

platform::ProcessSpec afconvert_cmd() {
  platform::ProcessSpec spec;
  spec.program = "afconvert";
  std::error_code ec;
  // The first hit wins, so a copy in the resource directory hides one beside the executable. With
  // `ec`, a file that cannot be examined counts as absent instead of throwing.
  for (const auto& dir : {platform::resource_dir(), platform::current_exe_dir()}) {
    if (!dir) continue;
    fs::path p = *dir / "afconvert";
    if (fs::is_regular_file(p, ec)) {
      spec.program = p.string();
      break;
    }
  }
  spec.env.emplace_back("SVT_AFCONVERT_FFMPEG", shell::ffmpeg_cmd().program);
  return spec;
}

}  // namespace svt::convert
