#pragma once
// The parallel batch import: every path examined as the plain import does (size,
// SHA-256, tags) and fingerprinted with fpcalc, spread over the data-parallel pool, with
// progress events and a process-wide cancel flag. Files that fail are left out of the
// answer; nothing is stored.
//
// Threads: `batch_import_blocking` runs on a thread of the blocking pool and waits for
// the pool's workers; `cancel_import` may be called from any thread at any time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "shell/app.hpp"
#include "shell/record.hpp"

namespace svt::media {

struct TrackWithMetadata {
  std::string id;
  std::string path;
  std::string file_name;
  std::string extension;
  std::uint64_t file_size_bytes = 0;
  std::string title;
  std::string artist;
  std::optional<std::string> album;
  double duration = 0;
  std::string sha256;
  std::optional<std::string> chromaprint;
  std::optional<std::uint32_t> fingerprint_duration;
  static constexpr const char* record_name = "TrackWithMetadata";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(
      svt::field("id", &TrackWithMetadata::id), svt::field("path", &TrackWithMetadata::path),
      svt::field("fileName", &TrackWithMetadata::file_name), svt::field("extension", &TrackWithMetadata::extension),
      svt::field("fileSizeBytes", &TrackWithMetadata::file_size_bytes), svt::field("title", &TrackWithMetadata::title),
      svt::field("artist", &TrackWithMetadata::artist), svt::field("album", &TrackWithMetadata::album),
      svt::field("duration", &TrackWithMetadata::duration), svt::field("sha256", &TrackWithMetadata::sha256),
      svt::field("chromaprint", &TrackWithMetadata::chromaprint),
      svt::field("fingerprintDuration", &TrackWithMetadata::fingerprint_duration));
};

struct ImportProgress {
  std::uint64_t total = 0;
  std::uint64_t current = 0;
  std::string phase = "metadata";
  static constexpr const char* record_name = "ImportProgress";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields =
      std::make_tuple(svt::field("total", &ImportProgress::total), svt::field("current", &ImportProgress::current),
                      svt::field("phase", &ImportProgress::phase));
};

tl::expected<TrackWithMetadata, std::string> import_single_track_with_fingerprint(shell::App& app,
                                                                                  const std::string& path);

// Clears the cancel flag and sends "import-progress-start" (the command's task does this
// before handing the batch to the blocking pool).
void begin_batch(shell::App& app, std::size_t total);
// The batch itself: answers the imported tracks in the order of `paths`.
std::vector<TrackWithMetadata> batch_import_blocking(shell::App& app, const std::vector<std::string>& paths);

void cancel_import();

}  // namespace svt::media
