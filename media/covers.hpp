#pragma once
// Cover pictures: the per-track cover files the interface saves and reloads, the cache of
// frames extracted from audio files with ffmpeg (with a no-cover marker per content), the
// migration of enriched tracks' covers into the de-duplicated store, and
// `try_extract_embedded_cover`, which conversion and sync packages call.
//
// Threads: the command work functions run on the command thread, one at a time.
// `try_extract_embedded_cover` is safe from any thread at once (each call has its own
// work frame in the private temporary folder).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "shell/app.hpp"
#include "shell/record.hpp"

namespace svt::media {

struct ExtractCoverArtRequest {
  std::string source_path;
  std::optional<std::string> sha256;
  std::optional<std::uint32_t> max_size;
  std::optional<std::uint8_t> quality;
  static constexpr const char* record_name = "ExtractCoverArtRequest";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(svt::field("sourcePath", &ExtractCoverArtRequest::source_path),
                                                 svt::field("sha256", &ExtractCoverArtRequest::sha256),
                                                 svt::field("maxSize", &ExtractCoverArtRequest::max_size),
                                                 svt::field("quality", &ExtractCoverArtRequest::quality));
};

// The nine characters / \ : * ? " < > | become "_".
std::string clean_track_id(const std::string& track_id);
// The request's hash when it is non-empty hex, else the file's own; cut to 24 characters.
tl::expected<std::string, std::string> cover_cache_key(const std::string& source_path,
                                                       const std::optional<std::string>& sha256);

tl::expected<std::filesystem::path, std::string> covers_user_dir(shell::App& app);
// Nothing when the file is missing or empty; its data URI otherwise; a read failure's text.
tl::expected<std::optional<std::string>, std::string> cached_cover_data_uri(const std::filesystem::path& file);

tl::expected<void, std::string> save_cover(shell::App& app, const std::string& track_id, const std::string& data_uri);
tl::expected<std::map<std::string, std::string>, std::string> load_cover_cache(shell::App& app);
tl::expected<std::optional<std::string>, std::string> extract_cover_art(shell::App& app,
                                                                         const ExtractCoverArtRequest& request);

// True when a JPEG of the audio file's first picture, fitted into 500x500, now stands at
// `destination` (replacing a file there); false on every failure. Does not create the
// destination's folder.
bool try_extract_embedded_cover(const std::string& audio_path, const std::filesystem::path& destination);

}  // namespace svt::media
