#pragma once
// The library store: one SQLite file, "sorvanta_metadata.db" in the application-data
// folder, holding the settings, the job registry, the catalog (tracks, files, source
// roots, playlists, conversion artifacts), the enriched-track caches and the
// de-duplicated covers.
//
// `init_db` opens the file once at start-up (the set-up step, on the command thread) and
// keeps that connection as the anchor. Every operation below then opens a connection of
// its own, runs its statements and closes it, so every function here is safe to call from
// any thread at the same time as any other; the engine's WAL locking with its 5000 ms
// busy time-out orders the writers. Before a successful `init_db` every operation answers
// "Base de datos no inicializada". Errors are the engine's own texts, unchanged.
//
// The records are declared once here; both JSON directions come from their field lists.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "shell/module.hpp"
#include "shell/record.hpp"
#include "shell/track_identification.hpp"

namespace svt::store {

template <class T>
using Result = tl::expected<T, std::string>;

// ---- records ---------------------------------------------------------------------------

struct JobRecord {
  std::string id;
  std::string job_type;
  std::string state;
  std::int64_t current_count = 0;
  std::int64_t total_count = 0;
  std::int64_t bytes_done = 0;
  std::int64_t bytes_total = 0;
  std::optional<std::string> current_item;
  std::string message;
  std::optional<std::string> error;
  bool cancellable = true;
  bool pausable = false;
  std::string retry_policy = "manual";
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> finished_at;
  static constexpr const char* record_name = "JobRecord";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(
      field("id", &JobRecord::id), field("jobType", &JobRecord::job_type), field("state", &JobRecord::state),
      field("currentCount", &JobRecord::current_count), field("totalCount", &JobRecord::total_count),
      field("bytesDone", &JobRecord::bytes_done), field("bytesTotal", &JobRecord::bytes_total),
      field("currentItem", &JobRecord::current_item), field("message", &JobRecord::message),
      field("error", &JobRecord::error), field("cancellable", &JobRecord::cancellable),
      field("pausable", &JobRecord::pausable), field("retryPolicy", &JobRecord::retry_policy),
      field("createdAt", &JobRecord::created_at), field("updatedAt", &JobRecord::updated_at),
      field("finishedAt", &JobRecord::finished_at));
};

struct EnqueueJobRequest {
  std::string job_type;
  std::int64_t total_count = 0;
  std::int64_t bytes_total = 0;
  std::string message;
  bool cancellable = true;
  bool pausable = false;
  static constexpr const char* record_name = "EnqueueJobRequest";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(
      field("jobType", &EnqueueJobRequest::job_type),
      defaulted_field("totalCount", &EnqueueJobRequest::total_count),
      defaulted_field("bytesTotal", &EnqueueJobRequest::bytes_total),
      defaulted_field("message", &EnqueueJobRequest::message),
      defaulted_field("cancellable", &EnqueueJobRequest::cancellable),
      defaulted_field("pausable", &EnqueueJobRequest::pausable));
};

struct UpdateJobRequest {
  std::string id;
  std::optional<std::string> state;
  std::optional<std::int64_t> current_count;
  std::optional<std::int64_t> total_count;
  std::optional<std::int64_t> bytes_done;
  std::optional<std::int64_t> bytes_total;
  std::optional<std::string> current_item;
  std::optional<std::string> message;
  std::optional<std::string> error;
  static constexpr const char* record_name = "UpdateJobRequest";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(
      field("id", &UpdateJobRequest::id), field("state", &UpdateJobRequest::state),
      field("currentCount", &UpdateJobRequest::current_count), field("totalCount", &UpdateJobRequest::total_count),
      field("bytesDone", &UpdateJobRequest::bytes_done), field("bytesTotal", &UpdateJobRequest::bytes_total),
      field("currentItem", &UpdateJobRequest::current_item), field("message", &UpdateJobRequest::message),
      field("error", &UpdateJobRequest::error));
};

// A catalog track, with its texts held as `Text`: `CatalogTrackRecord` owns them;
// `CatalogTrackView` reads them in place from a parsed request (valid while the request
// lives), so that the upsert of a whole library copies none of its texts.
template <class Text>
struct BasicCatalogTrack : BasicTrackIdentification<Text> {
  Text track_uuid;
  std::optional<Text> content_id;
  Text title;
  Text artist;
  std::optional<Text> album;
  std::optional<std::int64_t> year;
  std::vector<Text> genres;
  std::optional<double> duration_seconds;
  std::optional<Text> fingerprint;
  Text metadata_state;
  std::optional<double> metadata_confidence;
  Text source_path;
  Text file_name;
  Text extension;
  std::int64_t file_size_bytes = 0;
  std::optional<Text> source_root_path;
  static constexpr const char* record_name = "CatalogTrackRecord";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(
          field("trackUuid", &BasicCatalogTrack::track_uuid), field("contentId", &BasicCatalogTrack::content_id),
          field("title", &BasicCatalogTrack::title), field("artist", &BasicCatalogTrack::artist),
          field("album", &BasicCatalogTrack::album), field("year", &BasicCatalogTrack::year),
          field("genres", &BasicCatalogTrack::genres),
          field("durationSeconds", &BasicCatalogTrack::duration_seconds),
          field("fingerprint", &BasicCatalogTrack::fingerprint),
          field("metadataState", &BasicCatalogTrack::metadata_state),
          field("metadataConfidence", &BasicCatalogTrack::metadata_confidence),
          field("sourcePath", &BasicCatalogTrack::source_path), field("fileName", &BasicCatalogTrack::file_name),
          field("extension", &BasicCatalogTrack::extension),
          field("fileSizeBytes", &BasicCatalogTrack::file_size_bytes),
          field("sourceRootPath", &BasicCatalogTrack::source_root_path)),
      BasicTrackIdentification<Text>::fields);
};

using CatalogTrackRecord = BasicCatalogTrack<std::string>;
using CatalogTrackView = BasicCatalogTrack<std::string_view>;

struct SourceRootRecord {
  std::string id;
  std::string path;
  std::string platform;
  std::string state;
  std::optional<std::int64_t> last_scan_at;
  static constexpr const char* record_name = "SourceRootRecord";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(
      field("id", &SourceRootRecord::id), field("path", &SourceRootRecord::path),
      field("platform", &SourceRootRecord::platform), field("state", &SourceRootRecord::state),
      field("lastScanAt", &SourceRootRecord::last_scan_at));
};

struct PlaylistRecord {
  std::string id;
  std::string name;
  std::vector<std::string> track_ids;
  static constexpr const char* record_name = "PlaylistRecord";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(field("id", &PlaylistRecord::id),
                                                 field("name", &PlaylistRecord::name),
                                                 field("trackIds", &PlaylistRecord::track_ids));
};

struct ConversionArtifactRecord {
  std::string id;
  std::string track_uuid;
  std::string preset_id;
  std::string output_path;
  std::optional<std::string> content_hash;
  std::int64_t size_bytes = 0;
  std::string state;
  static constexpr const char* record_name = "ConversionArtifactRecord";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(
      field("id", &ConversionArtifactRecord::id), field("trackUuid", &ConversionArtifactRecord::track_uuid),
      field("presetId", &ConversionArtifactRecord::preset_id),
      field("outputPath", &ConversionArtifactRecord::output_path),
      field("contentHash", &ConversionArtifactRecord::content_hash),
      field("sizeBytes", &ConversionArtifactRecord::size_bytes), field("state", &ConversionArtifactRecord::state));
};

struct EnrichedTrack : TrackIdentification {
  std::string fingerprint;
  std::string sha256;
  std::optional<std::string> track_id;
  std::string title;
  std::string artist;
  std::optional<std::string> album;
  std::optional<std::int64_t> year;
  std::vector<std::string> genres;
  std::optional<std::string> cover_art_url;
  std::optional<std::string> cover_art_data;
  std::string source_path;
  std::string file_name;
  std::string extension;
  std::optional<std::int64_t> file_size_bytes;
  std::optional<std::string> folder_path;
  std::optional<std::string> folder_name;
  std::optional<std::int64_t> enriched_at;
  static constexpr const char* record_name = "EnrichedTrack";
  static constexpr bool keep_last_repeat = true;
  // The cache keeps snake_case keys, the identification's fields included.
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(field("fingerprint", &EnrichedTrack::fingerprint), field("sha256", &EnrichedTrack::sha256),
                      field("track_id", &EnrichedTrack::track_id), field("title", &EnrichedTrack::title),
                      field("artist", &EnrichedTrack::artist), field("album", &EnrichedTrack::album),
                      field("year", &EnrichedTrack::year)),
      snake_case_fields<TrackIdentification>(),
      std::make_tuple(
          field("genres", &EnrichedTrack::genres), field("cover_art_url", &EnrichedTrack::cover_art_url),
          field("cover_art_data", &EnrichedTrack::cover_art_data), field("source_path", &EnrichedTrack::source_path),
          field("file_name", &EnrichedTrack::file_name), field("extension", &EnrichedTrack::extension),
          field("file_size_bytes", &EnrichedTrack::file_size_bytes),
          field("folder_path", &EnrichedTrack::folder_path), field("folder_name", &EnrichedTrack::folder_name),
          field("enriched_at", &EnrichedTrack::enriched_at)));
};

struct FingerprintCache {
  std::string fingerprint;
  std::optional<std::string> acoustid_results;
  std::optional<std::string> mb_metadata;
  std::optional<std::string> cover_art_urls;
  std::int64_t last_lookup_at = 0;
  std::optional<double> lookup_score;
  static constexpr const char* record_name = "FingerprintCache";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(
      field("fingerprint", &FingerprintCache::fingerprint),
      field("acoustid_results", &FingerprintCache::acoustid_results),
      field("mb_metadata", &FingerprintCache::mb_metadata), field("cover_art_urls", &FingerprintCache::cover_art_urls),
      field("last_lookup_at", &FingerprintCache::last_lookup_at),
      field("lookup_score", &FingerprintCache::lookup_score));
};

struct ArtistCacheEntry {
  std::string mb_artist_id;
  std::string artist_name;
  std::optional<std::string> bio;
  std::vector<std::string> genres;
  std::optional<std::string> thumbnail_url;
  std::optional<std::string> country;
  std::optional<std::int64_t> formed_year;
  static constexpr const char* record_name = "ArtistCacheEntry";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(
      field("mb_artist_id", &ArtistCacheEntry::mb_artist_id), field("artist_name", &ArtistCacheEntry::artist_name),
      field("bio", &ArtistCacheEntry::bio), field("genres", &ArtistCacheEntry::genres),
      field("thumbnail_url", &ArtistCacheEntry::thumbnail_url), field("country", &ArtistCacheEntry::country),
      field("formed_year", &ArtistCacheEntry::formed_year));
};

struct CoverDedupStats {
  std::int64_t total_covers = 0;
  std::int64_t unique_covers = 0;
  std::int64_t duplicated = 0;
  std::int64_t total_size_bytes = 0;
  std::int64_t saved_size_bytes = 0;
  static constexpr const char* record_name = "CoverDedupStats";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(
      field("total_covers", &CoverDedupStats::total_covers), field("unique_covers", &CoverDedupStats::unique_covers),
      field("duplicated", &CoverDedupStats::duplicated),
      field("total_size_bytes", &CoverDedupStats::total_size_bytes),
      field("saved_size_bytes", &CoverDedupStats::saved_size_bytes));
};

// ---- registration ----------------------------------------------------------------------

// Adds the store's commands, its two set-up actions (`init_db`, `recover_interrupted_jobs`),
// its end-of-program action (`checkpoint_db`) and the settings access the shell reads.
void register_store(shell::Registry& registry);

// ---- database --------------------------------------------------------------------------

// Creates the folder, opens "sorvanta_metadata.db" in it, runs the migrations and anchors
// the connection. Set-up step only (command thread).
Result<void> init_db(const std::filesystem::path& app_data_dir);

// The end of the program, once the host's loop has ended: checkpoints the whole log into
// the database file and empties it, so that the file alone holds every saved change (a
// copy of it is a whole library). Waits for the background checkpoints and, up to the busy
// time-out, for statements still running; what those still hold stays in the log. No-op
// without a database. Nothing is closed: the anchor and its connections stay open.
void checkpoint_db();

// ---- settings (any thread) ---------------------------------------------------------------

Result<std::optional<std::string>> get_setting(const std::string& key);
Result<void> set_setting(const std::string& key, const std::string& value);

// ---- jobs (any thread; every change of a job is serialised within the process) ---------

Result<void> save_job(const JobRecord& job);
Result<std::vector<JobRecord>> list_jobs(std::int64_t limit);
// How many of the most recently updated jobs the job list answers, and among how many a
// change finds its job.
inline constexpr std::int64_t kListedJobs = 100;
inline constexpr std::int64_t kChangeableJobs = 500;
// Start-up only: "running", "pausing" and "cancelling" jobs back to "queued"; no event.
Result<std::uint64_t> recover_interrupted_jobs();
// Create / change a job and announce it with "job://changed" through `app`.
Result<JobRecord> enqueue_job(shell::App& app, const EnqueueJobRequest& request);
Result<JobRecord> update_job(shell::App& app, const UpdateJobRequest& request);
Result<JobRecord> transition_job(shell::App& app, const std::string& id, const std::string& state);

// ---- catalog (any thread) ------------------------------------------------------------------

Result<std::vector<CatalogTrackRecord>> list_catalog_tracks();
Result<std::uint64_t> upsert_catalog_tracks(const std::vector<CatalogTrackView>& tracks);
// The same write with its tracks given in parts, in order: one transaction, the same
// statements in the same order, committed by `commit`; destroyed uncommitted (or after a
// failed part) it rolls back and nothing of it stays.
class CatalogUpsert {
 public:
  static Result<CatalogUpsert> begin();
  Result<void> add(const std::vector<CatalogTrackView>& tracks);
  Result<void> commit();
  ~CatalogUpsert();
  CatalogUpsert(CatalogUpsert&&) noexcept;
  CatalogUpsert& operator=(CatalogUpsert&&) noexcept;

 private:
  CatalogUpsert();
  Result<void> add_tracks(const std::vector<CatalogTrackView>& tracks);
  struct State;
  std::unique_ptr<State> s_;
};
Result<std::vector<SourceRootRecord>> list_source_roots();
Result<SourceRootRecord> upsert_source_root(const std::string& path, const std::string& platform);
Result<std::vector<PlaylistRecord>> list_playlists();
Result<void> replace_playlists(const std::vector<PlaylistRecord>& playlists);
Result<void> upsert_conversion_artifact(const ConversionArtifactRecord& artifact);
Result<std::uint64_t> delete_conversion_artifacts(const std::vector<std::string>& output_paths);
// The given paths that name existing regular files (links followed), in order. No I/O
// failure is an error.
std::vector<std::string> existing_paths(const std::vector<std::string>& paths);

// ---- enriched tracks and caches (any thread) -------------------------------------------

Result<void> save_enriched_track(const EnrichedTrack& track);
Result<std::vector<EnrichedTrack>> list_enriched_tracks(std::int64_t limit, std::int64_t offset);
Result<std::int64_t> count_enriched_tracks();
Result<std::optional<EnrichedTrack>> lookup_track_by_sha256(const std::string& sha256);
Result<std::optional<EnrichedTrack>> lookup_track_by_fingerprint(const std::string& fingerprint);
Result<std::uint64_t> delete_track(const std::string& fingerprint);
Result<void> save_fingerprint_cache(const FingerprintCache& cache);
Result<std::optional<FingerprintCache>> lookup_fingerprint_cache(const std::string& fingerprint);
Result<void> save_artist_cache(const ArtistCacheEntry& artist);
Result<std::optional<ArtistCacheEntry>> lookup_artist_cache(const std::string& mb_artist_id);
// {"artist_cache", "enriched_tracks", "fingerprint_cache"} counts, keys ascending.
Result<Json> get_db_stats();
// Brings "fingerprints.json" of the folder into the enriched tracks; answers how many
// were stored.
Result<std::uint64_t> migrate_from_legacy(const std::filesystem::path& app_data_dir);

// ---- de-duplicated covers (any thread) -----------------------------------------------------

// The cover key: SHA-256 of the text's bytes, 64 lower-case hex digits.
std::string cover_key(const std::string& cover_data);
Result<std::string> save_cover_dedup(const std::string& cover_data);
Result<void> assign_cover_to_track(const std::string& fingerprint, const std::string& cover_hash);
Result<std::optional<std::string>> get_track_cover_hash(const std::string& fingerprint);
Result<std::optional<std::string>> get_cover_by_hash(const std::string& cover_hash);
Result<CoverDedupStats> get_cover_dedup_stats();
// File SHA-256 to cover text, for those that have a mapped, non-empty cover.
Result<std::map<std::string, std::string>> batch_get_covers_by_sha256(const std::vector<std::string>& sha256s);

}  // namespace svt::store
