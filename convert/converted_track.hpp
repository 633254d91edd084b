#pragma once
// The record of one converted file. A conversion writes it; sync packages and the export
// read it back from the interface (by key or as an array in field order), where what
// identification found and the fingerprint may come filled.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/record.hpp"
#include "shell/track_identification.hpp"

namespace svt::convert {

// A track's metadata beyond its file, as a converted file's record carries it into sync
// packages: its year and genres, what identification found, its fingerprint.
struct TrackMetadata : TrackIdentification {
  std::optional<std::uint16_t> year;
  std::optional<std::string> genre;
  std::optional<std::vector<std::string>> genres;
  std::optional<std::string> chromaprint;
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(svt::field("year", &TrackMetadata::year), svt::field("genre", &TrackMetadata::genre),
                      svt::field("genres", &TrackMetadata::genres)),
      TrackIdentification::fields, std::make_tuple(svt::field("chromaprint", &TrackMetadata::chromaprint)));
};

struct ConvertedTrack : TrackMetadata {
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

  static constexpr const char* record_name = "ConvertedTrack";
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(
          svt::field("id", &ConvertedTrack::id), svt::field("title", &ConvertedTrack::title),
          svt::defaulted_field("artist", &ConvertedTrack::artist), svt::field("album", &ConvertedTrack::album),
          svt::defaulted_field("durationSeconds", &ConvertedTrack::duration_seconds),
          svt::field("codec", &ConvertedTrack::codec), svt::field("bitrateKbps", &ConvertedTrack::bitrate_kbps),
          svt::field("sourcePath", &ConvertedTrack::source_path),
          svt::field("outputPath", &ConvertedTrack::output_path), svt::field("fileName", &ConvertedTrack::file_name),
          svt::field("fileSizeBytes", &ConvertedTrack::file_size_bytes),
          svt::field("sha256", &ConvertedTrack::sha256)),
      TrackMetadata::fields);
};

}  // namespace svt::convert
