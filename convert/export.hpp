#pragma once
// Export of converted tracks to a folder of the user's choice: the package (one ZIP file
// holding a manifest and the tracks, carried to the phone by hand) and the compatible
// folder (plain copies under readable names). Both are written so that nothing
// half-written carries its final name: the package under a work name renamed when
// complete, each copy likewise. The work functions block: the commands run them on the
// blocking pool, one call per task, and they stop at the first failure.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "shell/module.hpp"
#include "shell/record.hpp"

namespace svt::convert {

// A converted track as the page keeps it; keys of the full conversion record that are not
// listed here are ignored.
struct ExportTrack {
  std::string id;
  std::string title;
  std::string artist;
  std::optional<std::string> album;
  std::string output_path;
  std::string file_name;
  std::uint64_t file_size_bytes = 0;
  std::string sha256;
  std::string codec;
  std::uint16_t bitrate_kbps = 0;
  std::optional<std::uint16_t> year;
  std::optional<std::vector<std::string>> genres;
  static constexpr const char* record_name = "ExportTrack";
  static constexpr bool null_is_absent = true;  // "artist": null is the empty text
  static constexpr auto fields = std::make_tuple(
      field("id", &ExportTrack::id), field("title", &ExportTrack::title),
      defaulted_field("artist", &ExportTrack::artist), field("album", &ExportTrack::album),
      field("outputPath", &ExportTrack::output_path), field("fileName", &ExportTrack::file_name),
      field("fileSizeBytes", &ExportTrack::file_size_bytes), field("sha256", &ExportTrack::sha256),
      field("codec", &ExportTrack::codec), field("bitrateKbps", &ExportTrack::bitrate_kbps),
      field("year", &ExportTrack::year), field("genres", &ExportTrack::genres));
};

struct ExportPlaylist {
  std::string id;
  std::string name;
  std::vector<std::string> track_ids;
  static constexpr const char* record_name = "ExportPlaylist";
  static constexpr auto fields = std::make_tuple(field("id", &ExportPlaylist::id), field("name", &ExportPlaylist::name),
                                                 field("trackIds", &ExportPlaylist::track_ids));
};

struct CreateExportRequest {
  std::string destination_directory;
  std::vector<ExportTrack> tracks;
  std::vector<ExportPlaylist> playlists;
  static constexpr const char* record_name = "CreateExportRequest";
  static constexpr bool null_is_absent = true;  // "playlists": null is the empty list
  static constexpr auto fields = std::make_tuple(field("destinationDirectory", &CreateExportRequest::destination_directory),
                                                 field("tracks", &CreateExportRequest::tracks),
                                                 defaulted_field("playlists", &CreateExportRequest::playlists));
};

struct ExportResult {
  std::string output_path;
  std::uint64_t track_count = 0;
  std::uint64_t total_bytes = 0;
  static constexpr const char* record_name = "ExportResult";
  static constexpr auto fields = std::make_tuple(field("outputPath", &ExportResult::output_path),
                                                 field("trackCount", &ExportResult::track_count),
                                                 field("totalBytes", &ExportResult::total_bytes));
};

// The destination folder, made with its missing parents; a blank text is refused.
tl::expected<std::filesystem::path, std::string> validate_destination(const std::string& destination);

// Copies content and permissions through a "part." work name renamed onto `destination`;
// answers the bytes copied.
tl::expected<std::uint64_t, std::string> copy_atomic(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination);

// The package's manifest text, `created_at` being Unix seconds.
std::string export_manifest(const CreateExportRequest& request, std::uint64_t created_at);

tl::expected<ExportResult, std::string> create_manual_export_blocking(const CreateExportRequest& request);
tl::expected<ExportResult, std::string> export_compatible_tracks_blocking(const std::string& destination,
                                                                         const std::vector<ExportTrack>& tracks);

// Adds `create_manual_export` and `export_compatible_tracks` to the command table.
void register_export(shell::Registry& registry);

}  // namespace svt::convert
