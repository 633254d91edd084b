// The catalog: tracks with their files, source roots, playlists and conversion artifacts.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/dirs.hpp"
#include "platform/system.hpp"
#include "store/internal.hpp"

namespace svt::store {
namespace {

#define SVT_LIST_COLUMNS                                                                                      \
  "SELECT t.track_uuid, t.content_id, t.title, t.artist, t.album, t.year, t.genres, t.duration_seconds, "     \
  "t.fingerprint, t.metadata_state, t.metadata_confidence, s.path, s.file_name, s.extension, s.size_bytes, " \
  "r.path, t.mb_recording_id, t.mb_artist_id, t.mb_release_group_id, t.country, t.label, t.artist_bio "
#define SVT_LIST_FROM                                                     \
  "FROM catalog_tracks t "                                                \
  "JOIN track_sources s ON s.id = ("                                      \
  "SELECT s2.id FROM track_sources s2 WHERE s2.track_uuid = t.track_uuid " \
  "ORDER BY s2.available DESC, s2.last_seen_at DESC LIMIT 1) "            \
  "LEFT JOIN source_roots r ON r.id = s.source_root_id "

// The listing's rows in the table's own order, each with its track's rowid: a walk that
// visits every page once (a walk in the answer's order jumps between pages and reads most of
// them again). A track without a file has no row.
constexpr const char* kListTracksByRow = SVT_LIST_COLUMNS ", t.rowid " SVT_LIST_FROM;
constexpr int kListRowid = 22;
#undef SVT_LIST_COLUMNS
#undef SVT_LIST_FROM

// The listing's order as rowids: artist, album and title without regard to ASCII case; rows
// that tie on all three by the artist's bytes, then by their rowids.
constexpr const char* kListOrder =
    "SELECT rowid FROM catalog_tracks "
    "ORDER BY artist COLLATE NOCASE, album COLLATE NOCASE, title COLLATE NOCASE, artist, rowid";
// The mapped pages count as the process's memory while the list runs, so the mapping is
// kept to the file's first 16 MiB: most of the gain, and a bounded cost beside the answer.
constexpr const char* kListMapping = "PRAGMA mmap_size = 16777216";

constexpr const char* kUpsertTrack =
    "INSERT INTO catalog_tracks (track_uuid, content_id, title, artist, album, year, genres, duration_seconds, "
    "fingerprint, metadata_state, metadata_confidence, mb_recording_id, mb_artist_id, mb_release_group_id, "
    "country, label, artist_bio, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, strftime('%s', 'now')) "
    "ON CONFLICT(track_uuid) DO UPDATE SET "
    "content_id = excluded.content_id, title = excluded.title, artist = excluded.artist, "
    "album = excluded.album, year = excluded.year, genres = excluded.genres, "
    "duration_seconds = excluded.duration_seconds, "
    "fingerprint = COALESCE(excluded.fingerprint, catalog_tracks.fingerprint), "
    "metadata_state = excluded.metadata_state, metadata_confidence = excluded.metadata_confidence, "
    "mb_recording_id = COALESCE(excluded.mb_recording_id, catalog_tracks.mb_recording_id), "
    "mb_artist_id = COALESCE(excluded.mb_artist_id, catalog_tracks.mb_artist_id), "
    "mb_release_group_id = COALESCE(excluded.mb_release_group_id, catalog_tracks.mb_release_group_id), "
    "country = COALESCE(excluded.country, catalog_tracks.country), "
    "label = COALESCE(excluded.label, catalog_tracks.label), "
    "artist_bio = COALESCE(excluded.artist_bio, catalog_tracks.artist_bio), "
    "updated_at = excluded.updated_at";

// A file is written as an insert or a plain update, never as one upsert: with foreign
// keys on, an upsert into track_sources keeps a statement journal (a copy of every page it
// touches) for each row, which costs more than the row itself. The stored rows, their ids
// and the table's AUTOINCREMENT counter come out as the upsert left them (see
// upsert_catalog_tracks).
constexpr const char* kFindSource = "SELECT id, track_uuid, source_root_id FROM track_sources WHERE path = ?1";

// Only a file already stored can make it do nothing: every other column it writes is given
// (the ids are new, the foreign keys' rows exist), and a missing parent still fails it.
constexpr const char* kInsertSource =
    "INSERT OR IGNORE INTO track_sources (id, track_uuid, source_root_id, path, file_name, extension, size_bytes, "
    "available, last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, strftime('%s', 'now'))";

// The same file seen again for the same track and root: the foreign keys' columns stay out of
// the statement, so that it needs no statement journal.
constexpr const char* kRefreshSource =
    "UPDATE track_sources SET file_name = ?2, extension = ?3, size_bytes = ?4, available = 1, "
    "last_seen_at = strftime('%s', 'now') WHERE id = ?1";

constexpr const char* kMoveSource =
    "UPDATE track_sources SET track_uuid = ?2, source_root_id = ?3, file_name = ?4, extension = ?5, "
    "size_bytes = ?6, available = 1, last_seen_at = strftime('%s', 'now') WHERE id = ?1";

// The highest id track_sources' AUTOINCREMENT has handed out (its counter or its highest row).
constexpr const char* kLastSourceId =
    "SELECT max(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'track_sources'), 0), "
    "COALESCE((SELECT max(id) FROM track_sources), 0))";

// Tracks between two starts of the log's disk writes (some megabytes of rows).
constexpr std::size_t kWritebackEvery = 2048;

constexpr const char* kSetSourceSequence = "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'track_sources'";
constexpr const char* kAddSourceSequence = "INSERT INTO sqlite_sequence (name, seq) VALUES ('track_sources', ?1)";

// A catalog that holds tracks already is written in two steps. First, with no lock on the
// database, the list goes into a table of the connection's own (temporary tables live in a
// file of their own, so nothing takes the database's write lock) and the records that
// would change nothing but their times are found. Then, under the write lock, those are
// checked again against the state the transaction writes on and given their times by two
// statements, and only the others run the statements one by one, in the list's order.
// A record counts as unchanged when its track is stored with every value it writes (a
// value kept when NULL compared only when given), its file is stored with its track, root
// and values, and its track, file and content id come only once in the list. Such a
// record's statements move `updated_at`, `last_seen_at` and `available` of its own two
// rows and nothing else, and no other record reaches those rows: another record's
// statements touch its own track and file, and remove only a track left without files,
// which this one is not (its file stays its own). The unique keys see the same values
// either way. So the rows come out as the records one by one would leave them, and a
// failing record fails the same way.
constexpr const char* kStageTables =
    "PRAGMA temp.page_size = 16384;"
    "CREATE TEMP TABLE catalog_incoming (pos INTEGER PRIMARY KEY, track_uuid TEXT, content_id TEXT, title TEXT, "
    "artist TEXT, album TEXT, year INTEGER, genres TEXT, duration_seconds REAL, fingerprint TEXT, "
    "metadata_state TEXT, metadata_confidence REAL, path TEXT, file_name TEXT, extension TEXT, size_bytes INTEGER, "
    "root_path TEXT, mb_recording_id TEXT, mb_artist_id TEXT, mb_release_group_id TEXT, country TEXT, label TEXT, "
    "artist_bio TEXT);"
    "CREATE TEMP TABLE catalog_incoming_files (pos INTEGER PRIMARY KEY, track_uuid TEXT, path TEXT, file_name TEXT, "
    "extension TEXT, size_bytes INTEGER, root_path TEXT);"
    "CREATE TEMP TABLE catalog_repeated (pos INTEGER PRIMARY KEY);"
    "CREATE TEMP TABLE catalog_same (pos INTEGER PRIMARY KEY, track_rowid INTEGER, source_id INTEGER);"
    "CREATE TEMP TABLE catalog_same_tracks (track_rowid INTEGER PRIMARY KEY, pos INTEGER);"
    "CREATE TEMP TABLE catalog_same_sources (source_id INTEGER PRIMARY KEY, pos INTEGER);";
// The columns have the stored columns' types, so that a value is kept as the stored one
// would be, and IS compares two values of one kind exactly.
constexpr const char* kStageRecord =
    "INSERT INTO temp.catalog_incoming VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
    "?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23)";
// The file's columns once more, apart: the checks of the files read these few bytes, not
// the whole record.
constexpr const char* kStageFile =
    "INSERT INTO temp.catalog_incoming_files SELECT pos, track_uuid, path, file_name, extension, size_bytes, "
    "root_path FROM temp.catalog_incoming WHERE pos = ?1";
constexpr const char* kStagedRecord =
    "SELECT track_uuid, content_id, title, artist, album, year, genres, duration_seconds, fingerprint, "
    "metadata_state, metadata_confidence, path, file_name, extension, size_bytes, root_path, mb_recording_id, "
    "mb_artist_id, mb_release_group_id, country, label, artist_bio FROM temp.catalog_incoming WHERE pos = ?1";
constexpr const char* kRepeated = "INSERT OR IGNORE INTO temp.catalog_repeated (pos) VALUES (?1)";

// The stored track `t` as the staged record `x` would leave it, but for its time.
#define SVT_SAME_TRACK                                                                                        \
  "t.track_uuid = x.track_uuid AND t.content_id IS x.content_id AND t.title IS x.title "                      \
  "AND t.artist IS x.artist AND t.album IS x.album AND t.year IS x.year AND t.genres IS x.genres "            \
  "AND t.duration_seconds IS x.duration_seconds AND t.metadata_state IS x.metadata_state "                    \
  "AND t.metadata_confidence IS x.metadata_confidence "                                                       \
  "AND (x.fingerprint IS NULL OR t.fingerprint IS x.fingerprint) "                                            \
  "AND (x.mb_recording_id IS NULL OR t.mb_recording_id IS x.mb_recording_id) "                               \
  "AND (x.mb_artist_id IS NULL OR t.mb_artist_id IS x.mb_artist_id) "                                         \
  "AND (x.mb_release_group_id IS NULL OR t.mb_release_group_id IS x.mb_release_group_id) "                    \
  "AND (x.country IS NULL OR t.country IS x.country) AND (x.label IS NULL OR t.label IS x.label) "            \
  "AND (x.artist_bio IS NULL OR t.artist_bio IS x.artist_bio)"
// The stored file `s` as the staged record `x` would leave it, but for its time.
#define SVT_SAME_SOURCE                                                                                       \
  "s.path = x.path AND s.track_uuid = x.track_uuid "                                                          \
  "AND s.source_root_id IS (SELECT r.id FROM main.source_roots r WHERE r.path = x.root_path) "                \
  "AND s.file_name IS x.file_name AND s.extension IS x.extension AND s.size_bytes IS x.size_bytes"

// Before the lock: the records that look unchanged, by the last committed state.
constexpr const char* kFindSame =
    "INSERT INTO temp.catalog_same (pos, track_rowid, source_id) SELECT x.pos, t.rowid, s.id "
    "FROM temp.catalog_incoming x JOIN main.catalog_tracks t ON t.track_uuid = x.track_uuid "
    "JOIN main.track_sources s ON s.path = x.path "
    "WHERE x.pos NOT IN (SELECT pos FROM temp.catalog_repeated) AND " SVT_SAME_TRACK " AND " SVT_SAME_SOURCE;
constexpr const char* kSplitSame =
    "INSERT INTO temp.catalog_same_tracks SELECT track_rowid, pos FROM temp.catalog_same;"
    "INSERT INTO temp.catalog_same_sources SELECT source_id, pos FROM temp.catalog_same;";
// Under the lock, in the tables' own order (the found rows lead, one seek each, not a walk
// over the whole table): each found row gets its time once it is still as it was found.
constexpr const char* kTouchTracks =
    "UPDATE OR FAIL main.catalog_tracks AS t SET updated_at = strftime('%s', 'now') "
    "WHERE t.rowid IN (SELECT track_rowid FROM temp.catalog_same_tracks) AND EXISTS (SELECT 1 FROM "
    "temp.catalog_same_tracks p CROSS JOIN temp.catalog_incoming x ON x.pos = p.pos "
    "WHERE p.track_rowid = t.rowid AND " SVT_SAME_TRACK ")";
constexpr const char* kTouchSources =
    "UPDATE OR FAIL main.track_sources AS s SET available = 1, last_seen_at = strftime('%s', 'now') "
    "WHERE s.id IN (SELECT source_id FROM temp.catalog_same_sources) AND EXISTS (SELECT 1 FROM "
    "temp.catalog_same_sources p CROSS JOIN temp.catalog_incoming_files x ON x.pos = p.pos "
    "WHERE p.source_id = s.id AND " SVT_SAME_SOURCE ")";
// Another writer changed some in between: those are written one by one after all (their
// times, given above or not, are written again).
constexpr const char* kDropChanged =
    "DELETE FROM temp.catalog_same_tracks WHERE NOT EXISTS (SELECT 1 FROM main.catalog_tracks t, "
    "temp.catalog_incoming x WHERE t.rowid = catalog_same_tracks.track_rowid AND x.pos = catalog_same_tracks.pos "
    "AND " SVT_SAME_TRACK ");"
    "DELETE FROM temp.catalog_same_sources WHERE NOT EXISTS (SELECT 1 FROM main.track_sources s, "
    "temp.catalog_incoming_files x WHERE s.id = catalog_same_sources.source_id AND x.pos = catalog_same_sources.pos "
    "AND " SVT_SAME_SOURCE ");"
    "DELETE FROM temp.catalog_same WHERE track_rowid NOT IN (SELECT track_rowid FROM temp.catalog_same_tracks) "
    "OR source_id NOT IN (SELECT source_id FROM temp.catalog_same_sources);";
// The places of the records left to write one by one, in the list's order.
constexpr const char* kChangedPlaces =
    "SELECT pos FROM temp.catalog_incoming_files WHERE pos NOT IN (SELECT pos FROM temp.catalog_same) ORDER BY pos";
#undef SVT_SAME_TRACK
#undef SVT_SAME_SOURCE

Result<SourceRootRecord> read_root(const sql::Stmt& st) {
  SourceRootRecord r;
  SVT_READ(st.text(0), r.id);
  SVT_READ(st.text(1), r.path);
  SVT_READ(st.text(2), r.platform);
  SVT_READ(st.text(3), r.state);
  SVT_READ(st.opt_int64(4), r.last_scan_at);
  return r;
}

Result<CatalogTrackRecord> read_track(const sql::Stmt& st) {
  CatalogTrackRecord t;
  SVT_READ(st.text(0), t.track_uuid);
  SVT_READ(st.opt_text(1), t.content_id);
  SVT_READ(st.text(2), t.title);
  SVT_READ(st.text(3), t.artist);
  SVT_READ(st.opt_text(4), t.album);
  SVT_READ(st.opt_int64(5), t.year);
  std::string genres;
  SVT_READ(st.text(6), genres);
  t.genres = parse_genres(genres);
  SVT_READ(st.opt_real(7), t.duration_seconds);
  SVT_READ(st.opt_text(8), t.fingerprint);
  SVT_READ(st.text(9), t.metadata_state);
  SVT_READ(st.opt_real(10), t.metadata_confidence);
  SVT_READ(st.text(11), t.source_path);
  SVT_READ(st.text(12), t.file_name);
  SVT_READ(st.text(13), t.extension);
  SVT_READ(st.int64(14), t.file_size_bytes);
  SVT_READ(st.opt_text(15), t.source_root_path);
  SVT_READ(st.opt_text(16), t.mb_recording_id);
  SVT_READ(st.opt_text(17), t.mb_artist_id);
  SVT_READ(st.opt_text(18), t.mb_release_group_id);
  SVT_READ(st.opt_text(19), t.country);
  SVT_READ(st.opt_text(20), t.label);
  SVT_READ(st.opt_text(21), t.artist_bio);
  return t;
}

// Runs a one-column text query; answers the first row's text or none.
Result<std::optional<std::string>> first_text(sql::Stmt& st) {
  auto row = st.step();
  if (!row) {
    std::string text = row.error();
    st.reset();
    return fail(text);
  }
  std::optional<std::string> out;
  if (*row) {
    auto v = st.text(0);
    if (!v) {
      std::string text = v.error();
      st.reset();
      return fail(text);
    }
    out = std::move(*v);
  }
  st.reset();
  return out;
}

}  // namespace

namespace {

// Row texts waiting to be put in the answer's order, each in one of the answer's parts.
// Each part has address space of its own (shared by the threads that write rows, so that
// only one partly filled huge page per part is left over), in huge pages (touching fresh small pages can
// cost more than writing the text), and goes back to the system as a whole as soon as its
// rows are copied out: memory the allocator kept would still count in the list's peak.
class RowTexts {
 public:
  explicit RowTexts(std::size_t parts) : parts_(parts), locks_(std::make_unique<std::mutex[]>(parts)) {}
  RowTexts(const RowTexts&) = delete;
  RowTexts& operator=(const RowTexts&) = delete;
  ~RowTexts() {
    for (std::size_t i = 0; i < parts_.size(); ++i) release(i);
  }

  // A copy of the bytes in the part, or none when no memory could be had. Safe from any
  // thread.
  const std::uint8_t* add(std::size_t part, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(locks_[part]);
    auto& regions = parts_[part];
    if (regions.empty() || regions.back().size - regions.back().used < bytes.size()) {
      // Address space is only reserved here: a page costs memory once it is written.
      std::size_t size = regions.empty() ? kFirst : 2 * regions.back().size;
      while (size < bytes.size()) size *= 2;
      void* p = platform::reserve_pages(size);
      if (p == nullptr) return nullptr;
      // A refusal leaves small pages: the texts are kept the same.
      platform::advise_large_buffer(p, size);
      regions.push_back({static_cast<std::uint8_t*>(p), size, 0});
    }
    Region& r = regions.back();
    std::uint8_t* at = r.data + r.used;
    std::memcpy(at, bytes.data(), bytes.size());
    r.used += bytes.size();
    return at;
  }

  void release(std::size_t part) {
    for (const auto& r : parts_[part]) platform::release_reserved_pages(r.data, r.size);
    parts_[part].clear();
  }

 private:
  static constexpr std::size_t kFirst = 64u << 20;
  struct Region {
    std::uint8_t* data;
    std::size_t size, used;
  };
  std::vector<std::vector<Region>> parts_;
  std::unique_ptr<std::mutex[]> locks_;
};

// The answer's order, as rowids.
Result<std::vector<std::int64_t>> list_order(const sql::Conn& conn) {
  std::vector<std::int64_t> order;
  auto st = sql::Stmt::prepare(conn, kListOrder);
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = st->int64(0);
    if (!id) return fail(id.error());
    order.push_back(*id);
  }
  return order;
}

// Runs the listing: `places(n)` once with the number of places in the answer, then
// `take(at, record)` for each row with its place (a track without a file keeps its place
// empty). A `take` that answers false ends the walk, which then answers false too; a row
// that cannot be read fails the walk with its text.
template <class Places, class Take>
Result<bool> walk_listing(Places&& places, Take&& take) {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  // The walk visits the table's pages once each, but not in the order in which the order
  // statement read them: a mapping of the file spares a copy per visit (pages past the
  // mapping, or still in the write-ahead log, are read as before).
  if (auto r = conn->exec(kListMapping); !r) return fail(r.error());
  // One snapshot for the order and the rows.
  auto tx = sql::Tx::begin(*conn);
  if (!tx) return fail(tx.error());
  auto order = list_order(*conn);
  if (!order) return fail(order.error());
  // Where each rowid goes in the answer.
  std::vector<std::pair<std::int64_t, std::size_t>> place(order->size());
  for (std::size_t i = 0; i < order->size(); ++i) place[i] = {(*order)[i], i};
  *order = std::vector<std::int64_t>();
  std::sort(place.begin(), place.end());
  places(place.size());
  auto st = sql::Stmt::prepare(*conn, kListTracksByRow);
  if (!st) return fail(st.error());
  std::size_t next = 0;  // rows come in rowid order: the next place is usually the one
  // The row that cannot be read and comes first in the answer's order is the one reported.
  std::optional<std::pair<std::size_t, std::string>> bad;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = st->int64(kListRowid);
    if (!id) return fail(id.error());
    if (next >= place.size() || place[next].first != *id) {
      auto it = std::lower_bound(place.begin(), place.end(), std::pair<std::int64_t, std::size_t>(*id, 0));
      // The snapshot holds the same tracks for both statements.
      if (it == place.end() || it->first != *id) return fail("a listed track is missing from the listing's order");
      next = static_cast<std::size_t>(it - place.begin());
    }
    const std::size_t at = place[next++].second;
    auto t = read_track(*st);
    if (!t) {
      if (!bad || at < bad->first) bad.emplace(at, t.error());
      continue;
    }
    if (!bad && !take(at, std::move(*t))) return false;
  }
  if (bad) return fail(bad->second);
  return true;
}

// Each row's text, by its place in the answer.
struct RowSpan {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// Writes rows as text on threads of their own while the statement reads on. Each thread
// keeps its texts apart and fills the spans of the rows it was given (each place once).
class RowWriters {
 public:
  RowWriters(std::size_t threads, std::size_t parts, std::size_t per_part, std::vector<RowSpan>& spans)
      : per_part_(per_part), spans_(spans), texts_(parts) {
    writers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) writers_.push_back(std::make_unique<Writer>());
    try {
      for (auto& w : writers_) w->thread = std::thread([this, &w = *w] { run(w); });
    } catch (const std::exception&) {
      // No thread to be had: the listing is made the plain way.
      failed_ = true;
      stop();
    }
  }
  RowWriters(const RowWriters&) = delete;
  RowWriters& operator=(const RowWriters&) = delete;
  ~RowWriters() { stop(); }

  // False once a thread has failed (no memory).
  bool add(std::size_t at, CatalogTrackRecord&& t) {
    batch_.emplace_back(at, std::move(t));
    if (batch_.size() == kBatch) return hand_over();
    return !failed_;
  }

  // Waits for every row; false when one could not be kept.
  bool finish() {
    if (!batch_.empty() && !hand_over()) {
      stop();
      return false;
    }
    stop();
    return !failed_;
  }

  std::size_t bytes() const {
    std::size_t n = 0;
    for (const auto& w : writers_) n += w->bytes;
    return n;
  }
  void release(std::size_t part) { texts_.release(part); }

 private:
  static constexpr std::size_t kBatch = 256;
  using Batch = std::vector<std::pair<std::size_t, CatalogTrackRecord>>;
  struct Writer {
    std::size_t bytes = 0;
    std::thread thread;
  };

  bool hand_over() {
    std::unique_lock lock(mutex_);
    // A few batches in flight per thread: the records waiting stay few.
    room_.wait(lock, [this] { return queue_.size() < 2 * writers_.size() || failed_; });
    if (failed_) return false;
    queue_.push_back(std::move(batch_));
    batch_ = Batch();
    batch_.reserve(kBatch);
    work_.notify_one();
    return true;
  }

  void run(Writer& w) {
    try {
      write_batches(w);
    } catch (const std::exception&) {
      fail();
    }
  }

  void fail() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    room_.notify_all();
  }

  void write_batches(Writer& w) {
    JsonText text;
    for (;;) {
      Batch batch;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [this] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      for (auto& [at, t] : batch) {
        text.bytes().clear();
        write_text(text, t);
        const std::uint8_t* kept = texts_.add(at / per_part_, text.bytes());
        if (kept == nullptr) return fail();
        spans_[at] = {kept, text.size()};
        w.bytes += text.size();
      }
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    work_.notify_all();
    for (auto& w : writers_)
      if (w->thread.joinable()) w->thread.join();
  }

  const std::size_t per_part_;
  std::vector<RowSpan>& spans_;
  RowTexts texts_;
  std::vector<std::unique_ptr<Writer>> writers_;
  Batch batch_;
  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::deque<Batch> queue_;
  bool done_ = false;
  std::atomic<bool> failed_ = false;
};

// The answer written as text on threads beside the walk, each row's text kept apart until
// the walk ends, then put in order. None when a thread or its memory could not be had.
Result<std::optional<JsonText>> list_with_writers() {
  // The answer's order is cut into parts of about equal row counts; each part's texts are
  // dropped once copied out, so the peak stays near one answer (plus one part).
  constexpr std::size_t kParts = 16;
  // Threads that write the rows as text beside the one reading them.
  constexpr std::size_t kWriters = 2;
  std::vector<RowSpan> spans;
  std::optional<RowWriters> writers;
  std::size_t per_part = 1, rows = 0;
  auto walked = walk_listing(
      [&](std::size_t places) {
        spans.resize(places);
        per_part = std::max<std::size_t>(1, (places + kParts - 1) / kParts);
        writers.emplace(kWriters, (places + per_part - 1) / per_part, per_part, spans);
      },
      [&](std::size_t at, CatalogTrackRecord&& t) {
        ++rows;
        return writers->add(at, std::move(t));
      });
  if (!walked) return fail(walked.error());
  // The connection is closed: its mapping and cache are gone before the answer is built.
  if (!*walked || !writers->finish()) return std::optional<JsonText>();
  JsonText out;
  out.reserve(writers->bytes() + rows + 2);
  out.raw('[');
  bool first = true;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].data != nullptr) {
      if (!first) out.raw(',');
      first = false;
      out.raw(std::string_view(reinterpret_cast<const char*>(spans[i].data), spans[i].size));
    }
    if ((i + 1) % per_part == 0 || i + 1 == spans.size()) writers->release(i / per_part);
  }
  out.raw(']');
  return std::optional<JsonText>(std::move(out));
}

}  // namespace

Result<std::vector<CatalogTrackRecord>> list_catalog_tracks() {
  std::vector<std::optional<CatalogTrackRecord>> placed;
  auto walked = walk_listing([&](std::size_t places) { placed.resize(places); },
                             [&](std::size_t at, CatalogTrackRecord&& t) {
                               placed[at] = std::move(t);
                               return true;
                             });
  if (!walked) return fail(walked.error());
  std::vector<CatalogTrackRecord> out;
  for (auto& t : placed)
    if (t) out.push_back(std::move(*t));
  return out;
}

Result<Json> list_catalog_tracks_text() {
  auto fast = list_with_writers();
  if (!fast) return fail(fast.error());
  if (*fast) return platform::ready_json(std::move(**fast));
  // Without threads of its own: the records, then their text.
  auto records = list_catalog_tracks();
  if (!records) return fail(records.error());
  JsonText out;
  out.raw('[');
  for (std::size_t i = 0; i < records->size(); ++i) {
    if (i > 0) out.raw(',');
    write_text(out, (*records)[i]);
  }
  out.raw(']');
  return platform::ready_json(std::move(out));
}

std::optional<std::int64_t> catalog_upsert_cache_kib(std::size_t tracks) {
  // By about what the tracks add to the indexes, whose pages the rows land on all over.
  constexpr std::int64_t kCacheBytesPerTrack = 512;
  constexpr std::int64_t kDefaultCacheKib = 2000;
  const std::int64_t kib = static_cast<std::int64_t>(tracks) * kCacheBytesPerTrack / 1024;
  if (kib <= kDefaultCacheKib) return std::nullopt;
  return kib;
}

// One record as the statements take it: views into a parsed request, with the genres as
// their stored text.
struct UpsertRow {
  std::string_view track_uuid;
  std::optional<std::string_view> content_id;
  std::string_view title, artist;
  std::optional<std::string_view> album;
  std::optional<std::int64_t> year;
  std::string_view genres;
  std::optional<double> duration_seconds;
  std::optional<std::string_view> fingerprint;
  std::string_view metadata_state;
  std::optional<double> metadata_confidence;
  std::string_view source_path, file_name, extension;
  std::int64_t file_size_bytes = 0;
  std::optional<std::string_view> source_root_path, mb_recording_id, mb_artist_id, mb_release_group_id, country,
      label, artist_bio;
};

struct CatalogUpsert::State {
  sql::Conn conn;
  // The program's other writers wait for the write lock's holder in turn (declared before
  // the transaction, so that it ends after the rollback).
  std::optional<sql::LongWrite> long_write;
  std::optional<sql::Tx> tx;
  // Each statement is prepared once for the whole list.
  sql::Stmt upsert_track, find_root, find_source, insert_source, refresh_source, move_source, count_sources,
      delete_track;
  // An upsert of a file draws the next AUTOINCREMENT id whether it inserts or updates, so
  // every file written here draws one: the record at place n of the list (from 1) has the
  // id after `last_id` + n, a new file takes it as its id, and the counter is stored at the
  // end as the upserts would have left it. Read after the first write, so that the
  // transaction already holds the write lock and sees the latest counter.
  std::optional<std::int64_t> last_id;
  std::int64_t given = 0;
  bool counter_behind = false;
  // The roots do not change during the call: the last one looked up is kept.
  std::optional<std::string> root_path;
  std::optional<std::string> root_found;
  // A whole library's pages reach the log long before the commit: their disk writes start
  // as they come, not all at the commit's sync.
  std::optional<sql::LogWriteback> writeback;
  std::size_t written = 0;
  bool failed = false;
  // Set when the list is staged first (see kStageTables).
  bool staged = false;
  bool cache_set = false;
  sql::Stmt stage, stage_file;
  // Places of records whose track, file or content id comes more than once, by the text's
  // hash: two texts that share one only send a record more through the statements.
  std::unordered_map<std::size_t, std::int64_t> seen_uuid, seen_path, seen_content;
  std::vector<std::int64_t> repeated;

  Result<void> prepare_writes();
  Result<void> write(const UpsertRow& t, std::int64_t place);
  Result<void> stage_row(const UpsertRow& t);
  Result<void> write_staged();
  Result<void> finish();
};

CatalogUpsert::CatalogUpsert() = default;
CatalogUpsert::~CatalogUpsert() = default;
CatalogUpsert::CatalogUpsert(CatalogUpsert&&) noexcept = default;
CatalogUpsert& CatalogUpsert::operator=(CatalogUpsert&&) noexcept = default;

Result<void> CatalogUpsert::State::prepare_writes() {
  for (auto [st, text] : {std::pair{&upsert_track, kUpsertTrack},
                          {&find_root, "SELECT id FROM source_roots WHERE path = ?1"},
                          {&find_source, kFindSource},
                          {&insert_source, kInsertSource},
                          {&refresh_source, kRefreshSource},
                          {&move_source, kMoveSource},
                          {&count_sources, "SELECT COUNT(*) FROM track_sources WHERE track_uuid = ?1"},
                          {&delete_track, "DELETE FROM catalog_tracks WHERE track_uuid = ?1"}}) {
    auto prepared = sql::Stmt::prepare(conn, text);
    if (!prepared) return fail(prepared.error());
    *st = std::move(*prepared);
  }
  writeback.emplace(conn);
  return {};
}

Result<CatalogUpsert> CatalogUpsert::begin() {
  CatalogUpsert out;
  out.s_ = std::make_unique<State>();
  State& s = *out.s_;
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  s.conn = std::move(*conn);
  // The commit's sync of the log comes after the lock is let go (see commit): the disk
  // writes of a whole library do not hold the other writers.
  if (auto r = s.conn.exec("PRAGMA synchronous = NORMAL"); !r) return fail(r.error());
  // An empty catalog has nothing to compare with: the records are written as they come.
  auto stored = count(s.conn, "SELECT EXISTS (SELECT 1 FROM catalog_tracks)");
  if (!stored) return fail(stored.error());
  s.staged = *stored != 0;
  if (s.staged) {
    if (auto r = s.conn.exec(kStageTables); !r) return fail(r.error());
    auto stage = sql::Stmt::prepare(s.conn, kStageRecord);
    if (!stage) return fail(stage.error());
    s.stage = std::move(*stage);
    auto stage_file = sql::Stmt::prepare(s.conn, kStageFile);
    if (!stage_file) return fail(stage_file.error());
    s.stage_file = std::move(*stage_file);
  }
  // Staged, the transaction holds only the connection's own table until the commit.
  auto tx = sql::Tx::begin(s.conn);
  if (!tx) return fail(tx.error());
  s.tx.emplace(std::move(*tx));
  if (!s.staged) s.long_write.emplace();
  if (auto r = s.prepare_writes(); !r) return fail(r.error());
  return out;
}

Result<void> CatalogUpsert::add(const std::vector<CatalogTrackView>& tracks) {
  State& s = *s_;
  // After a failure the transaction is only to be rolled back.
  if (s.failed) return fail("the catalog write failed before");
  auto r = add_tracks(tracks);
  if (!r) s.failed = true;
  return r;
}

Result<void> CatalogUpsert::add_tracks(const std::vector<CatalogTrackView>& tracks) {
  State& s = *s_;
  for (const auto& t : tracks) {
    const std::string genres = genres_text(t.genres);
    const UpsertRow row{t.track_uuid,   t.content_id,         t.title,       t.artist,
                        t.album,        t.year,               genres,        t.duration_seconds,
                        t.fingerprint,  t.metadata_state,     t.metadata_confidence,
                        t.source_path,  t.file_name,          t.extension,   t.file_size_bytes,
                        t.source_root_path, t.mb_recording_id, t.mb_artist_id, t.mb_release_group_id,
                        t.country,      t.label,              t.artist_bio};
    if (auto r = s.staged ? s.stage_row(row) : s.write(row, ++s.given); !r) return r;
  }
  return {};
}

Result<void> CatalogUpsert::State::write(const UpsertRow& t, std::int64_t place) {
  State& s = *this;
  if (++s.written % kWritebackEvery == 0) {
    s.writeback->start();
    if (const auto kib = catalog_upsert_cache_kib(s.written); kib && !s.cache_set) {
      const std::string pragma = "PRAGMA cache_size = -" + std::to_string(*kib);
      if (auto r = s.conn.exec(pragma.c_str()); !r) return fail(r.error());
    }
  }
  s.upsert_track.bind(1, t.track_uuid)
      .bind(2, t.content_id)
      .bind(3, t.title)
      .bind(4, t.artist)
      .bind(5, t.album)
      .bind(6, t.year)
      .bind(7, t.genres)
      .bind(8, t.duration_seconds)
      .bind(9, t.fingerprint)
      .bind(10, t.metadata_state)
      .bind(11, t.metadata_confidence)
      .bind(12, t.mb_recording_id)
      .bind(13, t.mb_artist_id)
      .bind(14, t.mb_release_group_id)
      .bind(15, t.country)
      .bind(16, t.label)
      .bind(17, t.artist_bio);
  if (auto r = s.upsert_track.run(); !r) return fail(r.error());

  std::optional<std::string> root_id;
  if (t.source_root_path) {
    if (!s.root_path || *s.root_path != *t.source_root_path) {
      s.find_root.bind(1, *t.source_root_path);
      auto found = first_text(s.find_root);
      if (!found) return fail(found.error());
      s.root_path = std::string(*t.source_root_path);
      s.root_found = std::move(*found);
    }
    root_id = s.root_found;
  }

  if (!s.last_id) {
    auto n = count(s.conn, kLastSourceId);
    if (!n) return fail(n.error());
    s.last_id = *n;  // read at the first record
  }
  const std::int64_t id = *s.last_id + place;

  // A new file is inserted at once, without a lookup of its own in the paths' index (a
  // seek that costs more the larger the library); the insert leaves a file already stored
  // as it is, which is then read and written over.
  s.insert_source.bind(1, id)
      .bind(2, t.track_uuid)
      .bind(3, root_id)
      .bind(4, t.source_path)
      .bind(5, t.file_name)
      .bind(6, t.extension)
      .bind(7, t.file_size_bytes);
  if (auto r = s.insert_source.run(); !r) return fail(r.error());
  std::optional<std::string> owner;
  if (s.conn.changes() == 1) {
    s.counter_behind = false;  // the insert stored its id as the counter
  } else {
    // The file's row as it stands: its id, owner and root.
    std::int64_t source_id = 0;
    std::optional<std::string> old_root;
    s.find_source.bind(1, t.source_path);
    auto row = s.find_source.step();
    auto got = [&]() -> Result<void> {
      if (!row) return fail(row.error());
      if (!*row) return fail("a stored file could not be read back");
      SVT_READ(s.find_source.int64(0), source_id);
      SVT_READ(s.find_source.text(1), owner);
      SVT_READ(s.find_source.opt_text(2), old_root);
      return {};
    }();
    s.find_source.reset();
    if (!got) return fail(got.error());
    if (*owner == t.track_uuid && old_root == root_id) {
      s.refresh_source.bind(1, source_id).bind(2, t.file_name).bind(3, t.extension).bind(4, t.file_size_bytes);
      if (auto r = s.refresh_source.run(); !r) return fail(r.error());
    } else {
      s.move_source.bind(1, source_id)
          .bind(2, t.track_uuid)
          .bind(3, root_id)
          .bind(4, t.file_name)
          .bind(5, t.extension)
          .bind(6, t.file_size_bytes);
      if (auto r = s.move_source.run(); !r) return fail(r.error());
    }
    s.counter_behind = true;
  }

  if (owner && *owner != t.track_uuid) {
    // The file moved to this track: its previous owner goes when it has no file left.
    s.count_sources.bind(1, *owner);
    auto counted = s.count_sources.step();
    if (!counted) return fail(counted.error());
    std::int64_t left = 0;
    if (*counted) {
      auto n = s.count_sources.int64(0);
      if (!n) return fail(n.error());
      left = *n;
    }
    s.count_sources.reset();
    if (left == 0) {
      s.delete_track.bind(1, *owner);
      if (auto r = s.delete_track.run(); !r) return fail(r.error());
    }
  }
  return {};
}

Result<void> CatalogUpsert::State::stage_row(const UpsertRow& t) {
  const std::int64_t place = ++given;
  const auto note = [&](std::unordered_map<std::size_t, std::int64_t>& seen, std::string_view text) {
    auto [at, fresh] = seen.try_emplace(std::hash<std::string_view>()(text), place);
    if (!fresh) {
      repeated.push_back(at->second);
      repeated.push_back(place);
    }
  };
  note(seen_uuid, t.track_uuid);
  note(seen_path, t.source_path);
  if (t.content_id) note(seen_content, *t.content_id);
  stage.bind(1, place)
      .bind(2, t.track_uuid)
      .bind(3, t.content_id)
      .bind(4, t.title)
      .bind(5, t.artist)
      .bind(6, t.album)
      .bind(7, t.year)
      .bind(8, t.genres)
      .bind(9, t.duration_seconds)
      .bind(10, t.fingerprint)
      .bind(11, t.metadata_state)
      .bind(12, t.metadata_confidence)
      .bind(13, t.source_path)
      .bind(14, t.file_name)
      .bind(15, t.extension)
      .bind(16, t.file_size_bytes)
      .bind(17, t.source_root_path)
      .bind(18, t.mb_recording_id)
      .bind(19, t.mb_artist_id)
      .bind(20, t.mb_release_group_id)
      .bind(21, t.country)
      .bind(22, t.label)
      .bind(23, t.artist_bio);
  if (auto r = stage.run(); !r) return r;
  stage_file.bind(1, place);
  return stage_file.run();
}

Result<void> CatalogUpsert::State::write_staged() {
  // The staged list is the connection's own: this commit takes no lock on the database.
  if (auto r = tx->commit(); !r) return r;
  tx.reset();
  if (given == 0) return {};
  {
    auto note = sql::Stmt::prepare(conn, kRepeated);
    if (!note) return fail(note.error());
    auto notes = sql::Tx::begin(conn);
    if (!notes) return fail(notes.error());
    for (std::int64_t place : repeated) {
      note->bind(1, place);
      if (auto r = note->run(); !r) return r;
    }
    if (auto r = notes->commit(); !r) return r;
  }
  if (const auto kib = catalog_upsert_cache_kib(static_cast<std::size_t>(given))) {
    const std::string pragma = "PRAGMA main.cache_size = -" + std::to_string(*kib);
    if (auto r = conn.exec(pragma.c_str()); !r) return r;
    cache_set = true;
  }
  // Read from the last committed state, beside the other writers.
  if (auto r = conn.exec(kFindSame); !r) return r;
  const std::int64_t found = conn.changes();
  if (auto r = conn.exec(kSplitSame); !r) return r;

  auto write_tx = sql::Tx::begin_immediate(conn);
  if (!write_tx) return fail(write_tx.error());
  tx.emplace(std::move(*write_tx));
  long_write.emplace();
  auto n = count(conn, kLastSourceId);
  if (!n) return fail(n.error());
  last_id = *n;
  counter_behind = true;
  if (auto r = conn.exec(kTouchTracks); !r) return r;
  const std::int64_t tracks_touched = conn.changes();
  if (auto r = conn.exec(kTouchSources); !r) return r;
  const std::int64_t sources_touched = conn.changes();
  if (tracks_touched != found || sources_touched != found) {
    if (auto r = conn.exec(kDropChanged); !r) return r;
  }
  std::vector<std::int64_t> changed;
  {
    auto st = sql::Stmt::prepare(conn, kChangedPlaces);
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto place = st->int64(0);
      if (!place) return fail(place.error());
      changed.push_back(*place);
    }
  }
  auto record = sql::Stmt::prepare(conn, kStagedRecord);
  if (!record) return fail(record.error());
  const auto view = [&](int i) -> std::optional<std::string_view> {
    if (record->is_null(i)) return std::nullopt;
    return record->text_view(i).value_or(std::string_view());
  };
  for (std::int64_t place : changed) {
    record->bind(1, place);
    auto row = record->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("a staged record could not be read back");
    UpsertRow t;
    auto got = [&]() -> Result<void> {
      t.track_uuid = view(0).value_or(std::string_view());
      t.content_id = view(1);
      t.title = view(2).value_or(std::string_view());
      t.artist = view(3).value_or(std::string_view());
      t.album = view(4);
      SVT_READ(record->opt_int64(5), t.year);
      t.genres = view(6).value_or(std::string_view());
      SVT_READ(record->opt_real(7), t.duration_seconds);
      t.fingerprint = view(8);
      t.metadata_state = view(9).value_or(std::string_view());
      SVT_READ(record->opt_real(10), t.metadata_confidence);
      t.source_path = view(11).value_or(std::string_view());
      t.file_name = view(12).value_or(std::string_view());
      t.extension = view(13).value_or(std::string_view());
      SVT_READ(record->int64(14), t.file_size_bytes);
      t.source_root_path = view(15);
      t.mb_recording_id = view(16);
      t.mb_artist_id = view(17);
      t.mb_release_group_id = view(18);
      t.country = view(19);
      t.label = view(20);
      t.artist_bio = view(21);
      return {};
    }();
    if (!got) return got;
    auto written = write(t, place);
    record->reset();
    if (!written) return written;
  }
  return {};
}

Result<void> CatalogUpsert::commit() {
  State& s = *s_;
  if (s.failed) return fail("the catalog write failed before");
  auto r = s.finish();
  if (!r) s.failed = true;
  return r;
}

Result<void> CatalogUpsert::State::finish() {
  State& s = *this;
  if (s.staged) {
    if (auto r = s.write_staged(); !r) return r;
    if (!s.tx) return {};  // an empty list: nothing to write
  }
  if (s.counter_behind) {
    auto set = sql::Stmt::prepare(s.conn, kSetSourceSequence);
    if (!set) return fail(set.error());
    set->bind(1, *s.last_id + s.given);
    if (auto r = set->run(); !r) return fail(r.error());
    if (s.conn.changes() == 0) {
      auto add = sql::Stmt::prepare(s.conn, kAddSourceSequence);
      if (!add) return fail(add.error());
      add->bind(1, *s.last_id + s.given);
      if (auto r = add->run(); !r) return fail(r.error());
    }
  }
  // A whole library fills the log far past its checkpoint size: the copy into the database
  // file runs after the answer, not before it.
  sql::DeferredCheckpoint checkpoint(s.conn);
  auto committed = s.tx->commit();
  s.long_write.reset();
  if (!committed) return fail(committed.error());
  // Answered only once it is on the disk, as the engine's own sync at the commit would have
  // it; a later writer's sync takes in these pages too, and a checkpoint syncs the log first.
  if (auto r = s.writeback->sync(); !r) return fail(sqlite3_errstr(SQLITE_IOERR));
  if (checkpoint.due()) checkpoint_in_background();
  return {};
}

Result<std::uint64_t> upsert_catalog_tracks(const std::vector<CatalogTrackView>& tracks) {
  auto upsert = CatalogUpsert::begin();
  if (!upsert) return fail(upsert.error());
  if (auto r = upsert->add(tracks); !r) return fail(r.error());
  if (auto r = upsert->commit(); !r) return fail(r.error());
  return static_cast<std::uint64_t>(tracks.size());
}

Result<std::vector<SourceRootRecord>> list_source_roots() {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(*conn, "SELECT id, path, platform, state, last_scan_at FROM source_roots ORDER BY path");
  if (!st) return fail(st.error());
  std::vector<SourceRootRecord> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto r = read_root(*st);
    if (!r) return fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Result<SourceRootRecord> upsert_source_root(const std::string& path, const std::string& platform) {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  const std::string id = "root_" + sha256_hex(path).substr(0, 20);
  {
    auto st = sql::Stmt::prepare(
        *conn,
        "INSERT INTO source_roots (id, path, platform, state, last_scan_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'active', strftime('%s', 'now'), strftime('%s', 'now')) "
        "ON CONFLICT(path) DO UPDATE SET platform = excluded.platform, state = 'active', "
        "last_scan_at = excluded.last_scan_at, updated_at = excluded.updated_at");
    if (!st) return fail(st.error());
    st->bind(1, id).bind(2, path).bind(3, platform);
    if (auto r = st->run(); !r) return fail(r.error());
  }
  auto st = sql::Stmt::prepare(*conn, "SELECT id, path, platform, state, last_scan_at FROM source_roots WHERE path = ?1");
  if (!st) return fail(st.error());
  st->bind(1, path);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Query returned no rows");
  return read_root(*st);
}

Result<std::vector<PlaylistRecord>> list_playlists() {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(*conn,
                               "SELECT p.id, p.name, pi.track_uuid FROM playlists p "
                               "LEFT JOIN playlist_items pi ON pi.playlist_id = p.id "
                               "ORDER BY p.created_at, pi.position");
  if (!st) return fail(st.error());
  std::vector<PlaylistRecord> out;
  std::unordered_map<std::string, std::size_t> index;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::string id, name;
    std::optional<std::string> track;
    SVT_READ(st->text(0), id);
    SVT_READ(st->text(1), name);
    SVT_READ(st->opt_text(2), track);
    auto [it, fresh] = index.try_emplace(id, out.size());
    if (fresh) out.push_back(PlaylistRecord{id, std::move(name), {}});
    if (track) out[it->second].track_ids.push_back(std::move(*track));
  }
  return out;
}

Result<void> replace_playlists(const std::vector<PlaylistRecord>& playlists) {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto tx = sql::Tx::begin(*conn);
  if (!tx) return fail(tx.error());
  {
    if (auto r = conn->exec("DELETE FROM playlist_items"); !r) return r;
    if (auto r = conn->exec("DELETE FROM playlists"); !r) return r;
    auto insert_playlist = sql::Stmt::prepare(
        *conn, "INSERT INTO playlists (id, name, revision, updated_at) VALUES (?1, ?2, 1, strftime('%s', 'now'))");
    if (!insert_playlist) return fail(insert_playlist.error());
    auto insert_item = sql::Stmt::prepare(
        *conn,
        "INSERT OR IGNORE INTO playlist_items (playlist_id, track_uuid, position) "
        "SELECT ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM catalog_tracks WHERE track_uuid = ?2)");
    if (!insert_item) return fail(insert_item.error());
    for (const auto& p : playlists) {
      insert_playlist->bind(1, p.id).bind(2, p.name);
      if (auto r = insert_playlist->run(); !r) return r;
      for (std::size_t i = 0; i < p.track_ids.size(); ++i) {
        insert_item->bind(1, p.id).bind(2, p.track_ids[i]).bind(3, static_cast<std::int64_t>(i));
        if (auto r = insert_item->run(); !r) return r;
      }
    }
  }
  return tx->commit();
}

Result<void> upsert_conversion_artifact(const ConversionArtifactRecord& a) {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(
      *conn,
      "INSERT INTO conversion_artifacts (id, track_uuid, preset_id, output_path, content_hash, size_bytes, state, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, strftime('%s', 'now')) "
      "ON CONFLICT(id) DO UPDATE SET preset_id = excluded.preset_id, output_path = excluded.output_path, "
      "content_hash = excluded.content_hash, size_bytes = excluded.size_bytes, state = excluded.state, "
      "updated_at = excluded.updated_at");
  if (!st) return fail(st.error());
  st->bind(1, a.id)
      .bind(2, a.track_uuid)
      .bind(3, a.preset_id)
      .bind(4, a.output_path)
      .bind(5, a.content_hash)
      .bind(6, a.size_bytes)
      .bind(7, a.state);
  return st->run();
}

Result<std::uint64_t> delete_conversion_artifacts(const std::vector<std::string>& output_paths) {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto tx = sql::Tx::begin(*conn);
  if (!tx) return fail(tx.error());
  std::uint64_t total = 0;
  {
    auto st = sql::Stmt::prepare(*conn, "DELETE FROM conversion_artifacts WHERE output_path = ?1");
    if (!st) return fail(st.error());
    for (const auto& p : output_paths) {
      st->bind(1, p);
      if (auto r = st->run(); !r) return fail(r.error());
      total += static_cast<std::uint64_t>(conn->changes());
    }
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return total;
}

std::vector<std::string> existing_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (p.empty() || platform::has_nul(p)) continue;
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::path(p), ec) && !ec) out.push_back(p);
  }
  return out;
}

}  // namespace svt::store
