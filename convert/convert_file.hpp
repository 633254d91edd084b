#pragma once
// One conversion: a library file becomes a phone-ready file with the chosen preset, its
// tags and cover, under a work name that is renamed onto the final name only when the
// encoder succeeded. Blocking-pool work; several conversions run at once and share only
// the tracked-process list and the tool paths.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "convert/converted_track.hpp"
#include "shell/app.hpp"
#include "shell/record.hpp"

namespace svt::convert {

struct ConvertAudioRequest {
  std::string source_path;
  std::string preset_id;
  std::optional<std::string> output_directory;
  std::optional<std::string> output_structure;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::uint16_t> year;
  std::optional<std::vector<std::string>> genres;
  std::optional<std::string> cover_art_data_uri;
  static constexpr const char* record_name = "ConvertAudioRequest";
  static constexpr auto fields = std::make_tuple(
      svt::field("sourcePath", &ConvertAudioRequest::source_path),
      svt::field("presetId", &ConvertAudioRequest::preset_id),
      svt::field("outputDirectory", &ConvertAudioRequest::output_directory),
      svt::field("outputStructure", &ConvertAudioRequest::output_structure),
      svt::field("title", &ConvertAudioRequest::title), svt::field("artist", &ConvertAudioRequest::artist),
      svt::field("album", &ConvertAudioRequest::album), svt::field("year", &ConvertAudioRequest::year),
      svt::field("genres", &ConvertAudioRequest::genres),
      svt::field("coverArtDataUri", &ConvertAudioRequest::cover_art_data_uri));
};

tl::expected<ConvertedTrack, std::string> convert_audio_file_blocking(shell::App& app, ConvertAudioRequest request);

}  // namespace svt::convert
