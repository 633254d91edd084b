#pragma once
// Sync packages: one converted track as a folder the phone app imports, under the
// application data's "packages": the audio file, an optional "cover.jpg" and
// "manifest.json". Building one only reads the converted file and writes files.
//
// Threads: `create_sync_package_blocking` runs on the blocking pool; builds of different
// tracks may run at once (a track's own folder is its only shared thing).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "convert/converted_track.hpp"
#include "platform/json.hpp"
#include "shell/app.hpp"
#include "shell/record.hpp"

namespace svt::device {

struct CreateSyncPackageRequest {
  convert::ConvertedTrack converted_track;
  std::optional<std::string> cover_art_data_uri;
  std::optional<std::string> chromaprint;
  static constexpr const char* record_name = "CreateSyncPackageRequest";
  static constexpr auto fields =
      std::make_tuple(svt::field("convertedTrack", &CreateSyncPackageRequest::converted_track),
                      svt::defaulted_field("coverArtDataUri", &CreateSyncPackageRequest::cover_art_data_uri),
                      svt::defaulted_field("chromaprint", &CreateSyncPackageRequest::chromaprint));
};

// The manifest's track: `album` is the one member written as null, the metadata is left
// out where absent.
struct TransferPackageTrack : convert::TrackMetadata {
  std::string id;
  std::string title;
  std::string artist;
  std::optional<std::string> album;
  double duration_seconds = 0;
  std::string codec;
  std::uint16_t bitrate_kbps = 0;
  std::string file_name;
  std::string sha256;
  static constexpr const char* record_name = "TransferPackageTrack";
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(svt::field("id", &TransferPackageTrack::id), svt::field("title", &TransferPackageTrack::title),
                      svt::field("artist", &TransferPackageTrack::artist),
                      svt::field("album", &TransferPackageTrack::album),
                      svt::field("durationSeconds", &TransferPackageTrack::duration_seconds),
                      svt::field("codec", &TransferPackageTrack::codec),
                      svt::field("bitrateKbps", &TransferPackageTrack::bitrate_kbps),
                      svt::field("fileName", &TransferPackageTrack::file_name),
                      svt::field("sha256", &TransferPackageTrack::sha256)),
      svt::left_out_when_absent(convert::TrackMetadata::fields));
};

struct TransferPackageAudio {
  std::string file_name;
  std::uint64_t file_size_bytes = 0;
  std::string sha256;
  static constexpr const char* record_name = "TransferPackageAudio";
  static constexpr auto fields = std::make_tuple(svt::field("fileName", &TransferPackageAudio::file_name),
                                                 svt::field("fileSizeBytes", &TransferPackageAudio::file_size_bytes),
                                                 svt::field("sha256", &TransferPackageAudio::sha256));
};

struct TransferPackageManifest {
  std::uint8_t schema_version = 1;
  std::string package_id;
  TransferPackageTrack track;
  TransferPackageAudio audio;
  std::optional<std::string> cover_art_file_name;
  std::uint64_t created_at_epoch_seconds = 0;
  static constexpr const char* record_name = "TransferPackageManifest";
  static constexpr auto fields = std::make_tuple(
      svt::field("schemaVersion", &TransferPackageManifest::schema_version),
      svt::field("packageId", &TransferPackageManifest::package_id),
      svt::field("track", &TransferPackageManifest::track), svt::field("audio", &TransferPackageManifest::audio),
      svt::left_out_when_absent(svt::field("coverArtFileName", &TransferPackageManifest::cover_art_file_name)),
      svt::field("createdAtEpochSeconds", &TransferPackageManifest::created_at_epoch_seconds));
};

struct SyncPackageBundle {
  std::string package_id;
  std::string package_dir;
  std::string manifest_path;
  std::string audio_path;
  TransferPackageManifest manifest;
  static constexpr const char* record_name = "SyncPackageBundle";
  static constexpr auto fields = std::make_tuple(svt::field("packageId", &SyncPackageBundle::package_id),
                                                 svt::field("packageDir", &SyncPackageBundle::package_dir),
                                                 svt::field("manifestPath", &SyncPackageBundle::manifest_path),
                                                 svt::field("audioPath", &SyncPackageBundle::audio_path),
                                                 svt::field("manifest", &SyncPackageBundle::manifest));
};

tl::expected<SyncPackageBundle, std::string> create_sync_package_blocking(shell::App& app,
                                                                          const CreateSyncPackageRequest& request);

// The refusals of names that go into paths unchanged: an id that would leave its folder
// ("/" or a NUL), a file name that is no single component.
tl::expected<void, std::string> check_track_id(const std::string& id);
tl::expected<void, std::string> check_file_name(const std::string& name);

// The decoded bytes of a data URI's base64 part: none without ";base64," or when nothing
// decodes.
std::optional<std::string> data_uri_bytes(const std::optional<std::string>& data_uri);

// A path as the answers carry it: invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace svt::device
