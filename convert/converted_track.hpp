#pragma once
// The record of one converted file. A conversion writes it; sync packages and the export
// read it back from the interface (by key or as an array in field order), where the last
// seven fields may come filled.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/record.hpp"

namespace svt::convert {

struct ConvertedTrack {
  std::string id;  // "track_" and the first 16 hex digits of the source's SHA-256
  std::string title;
  std::string artist;  // empty when read without one
  std::optional<std::string> album;
  double duration_seconds = 0;  // 0 when read without one
  std::string codec;
  std::uint16_t bitrate_kbps = 0;
  std::string source_path;
  std::string output_path;
  std::string file_name;
  std::uint64_t file_size_bytes = 0;
  std::string sha256;  // of the converted file
  std::optional<std::uint16_t> year;
  std::optional<std::string> genre;
  std::optional<std::vector<std::string>> genres;
  std::optional<std::string> mb_recording_id;
  std::optional<std::string> mb_artist_id;
  std::optional<std::string> mb_release_group_id;
  std::optional<std::string> country;
  std::optional<std::string> label;
  std::optional<std::string> artist_bio;
  std::optional<std::string> chromaprint;

  static constexpr const char* record_name = "ConvertedTrack";
  static constexpr auto fields = std::make_tuple(
      svt::field("id", &ConvertedTrack::id), svt::field("title", &ConvertedTrack::title),
      svt::defaulted_field("artist", &ConvertedTrack::artist), svt::field("album", &ConvertedTrack::album),
      svt::defaulted_field("durationSeconds", &ConvertedTrack::duration_seconds),
      svt::field("codec", &ConvertedTrack::codec), svt::field("bitrateKbps", &ConvertedTrack::bitrate_kbps),
      svt::field("sourcePath", &ConvertedTrack::source_path), svt::field("outputPath", &ConvertedTrack::output_path),
      svt::field("fileName", &ConvertedTrack::file_name),
      svt::field("fileSizeBytes", &ConvertedTrack::file_size_bytes), svt::field("sha256", &ConvertedTrack::sha256),
      svt::field("year", &ConvertedTrack::year), svt::field("genre", &ConvertedTrack::genre),
      svt::field("genres", &ConvertedTrack::genres), svt::field("mbRecordingId", &ConvertedTrack::mb_recording_id),
      svt::field("mbArtistId", &ConvertedTrack::mb_artist_id),
      svt::field("mbReleaseGroupId", &ConvertedTrack::mb_release_group_id),
      svt::field("country", &ConvertedTrack::country), svt::field("label", &ConvertedTrack::label),
      svt::field("artistBio", &ConvertedTrack::artist_bio), svt::field("chromaprint", &ConvertedTrack::chromaprint));
};

}  // namespace svt::convert
