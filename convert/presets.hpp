#pragma once
// The conversion presets: four AAC-LC presets always, the others when the active ffmpeg
// offers their encoder and (Opus in CAF) when `afconvert` starts. Built anew on every
// call, from two probe processes; safe from any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "shell/record.hpp"

namespace svt::convert {

struct ConverterPreset {
  std::string id;
  std::string name;
  std::string codec;
  std::uint16_t bitrate_kbps = 0;
  std::vector<std::string> ffmpeg_args;
  std::string output_ext;
  bool ios_compatible = true;
  static constexpr const char* record_name = "ConverterPreset";
  static constexpr auto fields = std::make_tuple(
      svt::field("id", &ConverterPreset::id), svt::field("name", &ConverterPreset::name),
      svt::field("codec", &ConverterPreset::codec), svt::field("bitrateKbps", &ConverterPreset::bitrate_kbps),
      svt::field("ffmpegArgs", &ConverterPreset::ffmpeg_args), svt::field("outputExt", &ConverterPreset::output_ext),
      svt::field("iosCompatible", &ConverterPreset::ios_compatible));
};

// Which of "aac", "aac_at", "libfdk_aac", "alac", "libvorbis", "libopus", "flac" occur
// (as substrings) in `ffmpeg -encoders`, in that order; empty when the run fails.
std::vector<std::string> available_encoder_names();
// The same rule on a captured output.
std::vector<std::string> encoder_names_in(const std::string& encoders_output);

std::vector<ConverterPreset> converter_presets();
// The list for a given encoder list and afconvert probe.
std::vector<ConverterPreset> presets_for(const std::vector<std::string>& encoders, bool afconvert_starts);

// A command for `afconvert`: our stand-in in the resource directory when it is there
// (or beside the executable), else the name on PATH. The stand-in is told the active
// ffmpeg through SVT_AFCONVERT_FFMPEG.
platform::ProcessSpec afconvert_cmd();

}  // namespace svt::convert
