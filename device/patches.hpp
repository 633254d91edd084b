#pragma once
// Metadata patches and delete commands: small instructions for the phone app, each a
// folder under the application data's "patches" holding "patch.json" (and, for a metadata
// patch, the new "cover.jpg" and "artist.jpg"), written and delivered at once. Also the
// clean-ups that remove a delivered package or patch folder, and only such a folder.
//
// Threads: the two transfers run on the blocking pool and share nothing; the clean-ups
// run on the command thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "shell/app.hpp"
#include "shell/record.hpp"

namespace svt::device {

struct MetadataPatchRequest {
  std::string track_id;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::uint16_t> year;
  std::optional<std::vector<std::string>> genres;
  std::optional<std::string> artist_name;
  std::optional<std::string> cover_art_data_uri;
  std::optional<std::string> artist_thumb_data_uri;
  static constexpr const char* record_name = "MetadataPatchRequest";
  static constexpr auto fields =
      std::make_tuple(svt::field("trackId", &MetadataPatchRequest::track_id),
                      svt::defaulted_field("title", &MetadataPatchRequest::title),
                      svt::defaulted_field("artist", &MetadataPatchRequest::artist),
                      svt::defaulted_field("album", &MetadataPatchRequest::album),
                      svt::defaulted_field("year", &MetadataPatchRequest::year),
                      svt::defaulted_field("genres", &MetadataPatchRequest::genres),
                      svt::defaulted_field("artistName", &MetadataPatchRequest::artist_name),
                      svt::defaulted_field("coverArtDataUri", &MetadataPatchRequest::cover_art_data_uri),
                      svt::defaulted_field("artistThumbDataUri", &MetadataPatchRequest::artist_thumb_data_uri));
};

struct DeleteCommandRequest {
  std::vector<std::string> track_ids;
  static constexpr const char* record_name = "DeleteCommandRequest";
  static constexpr auto fields = std::make_tuple(svt::field("trackIds", &DeleteCommandRequest::track_ids));
};

// The two "patch.json" objects, members in the order the phone reads them.
Json metadata_patch_json(const MetadataPatchRequest& request);
Json delete_patch_json(const DeleteCommandRequest& request);

// Writes a patch picture when the data URI carries decodable base64; nothing otherwise.
tl::expected<void, std::string> write_patch_image(const std::filesystem::path& patch_dir,
                                                  const std::optional<std::string>& data_uri, const std::string& name);

// The folder's path as text.
tl::expected<std::string, std::string> transfer_metadata_patch_blocking(shell::App& app,
                                                                        const MetadataPatchRequest& request,
                                                                        const std::string& device_id,
                                                                        const std::string& kind,
                                                                        const std::optional<std::string>& phone_ip);
tl::expected<void, std::string> transfer_delete_command_blocking(shell::App& app, const DeleteCommandRequest& request,
                                                                 const std::string& device_id, const std::string& kind,
                                                                 const std::optional<std::string>& phone_ip);

// Remove a folder directly inside "packages" / "patches"; a missing path is no error.
tl::expected<void, std::string> cleanup_transferred_package(shell::App& app, const std::string& package_dir);
tl::expected<void, std::string> cleanup_transferred_patch(shell::App& app, const std::string& patch_dir);

}  // namespace svt::device
