// The database file, its schema and the connections every operation opens.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include <openssl/evp.h>

#include "platform/io_error.hpp"
#include "platform/json.hpp"
#include "platform/json_reader.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "store/internal.hpp"

namespace svt::store {
namespace {

// What get_conn answers until init_db has stored the start-up connection.
constexpr const char* kNotInitialised = "Base de datos no inicializada";
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// The start-up connection, kept for the life of the process. It runs no statement after
// start-up: it only names the file for every operation connection.
struct Anchor {
  // Guards both fields below. get_conn holds it for the whole of an open, so connections are
  // opened one at a time.
  std::mutex mutex;
  // Set when an exception leaves get_conn, and not cleared again: from then on init_db and
  // get_conn both fail with kPoisoned for the rest of the process.
  bool poisoned = false;
  // Empty until init_db has finished the migrations, so a filled value also means that the schema
  // is in place.
  std::optional<sql::Conn> conn;
};

Anchor& anchor() {
  // A function-local static is initialised once, even when several threads arrive here first.
  static Anchor* a = new Anchor();  // never destroyed: tasks may still run at exit
  return *a;
}

// run_migrations executes this text at every start, so each statement must be harmless when
// repeated. IF NOT EXISTS also means that editing a column here changes nothing in a database that
// already has the table; that takes a separate step, as ensure_catalog_musicbrainz_columns shows.
// The index on sha256 is not unique: several fingerprints may share one SHA-256.
const char* const kMigration001 = R"SQL(
-- Enriched tracks and the lookup caches.
CREATE TABLE IF NOT EXISTS enriched_tracks (
    fingerprint TEXT PRIMARY KEY,
    sha256 TEXT NOT NULL,
    track_id TEXT,
    title TEXT NOT NULL DEFAULT '',
    artist TEXT NOT NULL DEFAULT '',
    album TEXT,
    year INTEGER,
    mb_recording_id TEXT,
    mb_artist_id TEXT,
    mb_release_group_id TEXT,
    country TEXT,
    label TEXT,
    artist_bio TEXT,
    genres TEXT DEFAULT '[]',
    cover_art_url TEXT,
    cover_art_data TEXT,
    source_path TEXT NOT NULL,
    file_name TEXT NOT NULL,
    extension TEXT NOT NULL,
    file_size_bytes INTEGER,
    folder_path TEXT,
    folder_name TEXT,
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    enriched_at INTEGER
);
CREATE TABLE IF NOT EXISTS fingerprint_lookup_cache (
    fingerprint TEXT PRIMARY KEY,
    acoustid_results TEXT,
    mb_metadata TEXT,
    cover_art_urls TEXT,
    last_lookup_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    lookup_score REAL,
    FOREIGN KEY (fingerprint) REFERENCES enriched_tracks(fingerprint) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS artist_cache (
    mb_artist_id TEXT PRIMARY KEY,
    artist_name TEXT NOT NULL,
    bio TEXT,
    genres TEXT DEFAULT '[]',
    thumbnail_url TEXT,
    country TEXT,
    formed_year INTEGER,
    cached_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_tracks_sha256 ON enriched_tracks(sha256);
CREATE INDEX IF NOT EXISTS idx_tracks_artist ON enriched_tracks(artist);
CREATE INDEX IF NOT EXISTS idx_tracks_album ON enriched_tracks(album);
CREATE INDEX IF NOT EXISTS idx_tracks_year ON enriched_tracks(year);
CREATE INDEX IF NOT EXISTS idx_tracks_folder ON enriched_tracks(folder_path);
CREATE INDEX IF NOT EXISTS idx_tracks_enriched ON enriched_tracks(enriched_at);
CREATE INDEX IF NOT EXISTS idx_lookup_score ON fingerprint_lookup_cache(lookup_score);
)SQL";

// Deleting a track or a cover removes its rows in track_cover_map through the cascades, but
// deleting a map row leaves the cover in cover_hashes, even when no track uses it any more. SQLite
// runs these cascades only on connections that have foreign_keys switched on.
const char* const kMigration002 = R"SQL(
-- Each distinct cover once, and which cover each fingerprint uses.
CREATE TABLE IF NOT EXISTS cover_hashes (
    cover_hash TEXT PRIMARY KEY,
    cover_data TEXT NOT NULL,
    cover_size INTEGER DEFAULT 0,
    first_seen_at INTEGER DEFAULT (strftime('%s', 'now'))
);
CREATE TABLE IF NOT EXISTS track_cover_map (
    fingerprint TEXT PRIMARY KEY,
    cover_hash TEXT NOT NULL,
    assigned_at INTEGER DEFAULT (strftime('%s', 'now')),
    FOREIGN KEY (fingerprint) REFERENCES enriched_tracks(fingerprint) ON DELETE CASCADE,
    FOREIGN KEY (cover_hash) REFERENCES cover_hashes(cover_hash) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_track_cover_map_hash ON track_cover_map(cover_hash);
)SQL";

// OR IGNORE is what keeps saved settings: the script runs again at each start, and a key that is
// already there keeps its value, where OR REPLACE would set both paths back to empty.
const char* const kMigration003 = R"SQL(
-- Application settings; the empty tool paths mean the companion tools.
CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);
INSERT OR IGNORE INTO app_settings (key, value, updated_at) VALUES ('ffmpeg_path', '', strftime('%s', 'now'));
INSERT OR IGNORE INTO app_settings (key, value, updated_at) VALUES ('ffprobe_path', '', strftime('%s', 'now'));
)SQL";

// Removing a source root keeps its track_sources rows and sets their root to NULL, while removing
// a catalog track takes its sources, artifacts and playlist entries with it. In playlist_items a
// position holds one track and a track occurs once per playlist. SQLite checks this row by row, so
// swapping positions 1 and 2 with two plain updates fails at the first one. content_id is unique
// too, but may be NULL in many rows.
const char* const kMigration004 = R"SQL(
-- The durable catalog and the job model.
CREATE TABLE IF NOT EXISTS source_roots (
    id TEXT PRIMARY KEY NOT NULL,
    path TEXT NOT NULL UNIQUE,
    platform TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'active',
    last_scan_at INTEGER,
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);
CREATE TABLE IF NOT EXISTS catalog_tracks (
    track_uuid TEXT PRIMARY KEY NOT NULL,
    content_id TEXT UNIQUE,
    title TEXT NOT NULL DEFAULT '',
    artist TEXT NOT NULL DEFAULT '',
    album TEXT,
    year INTEGER,
    genres TEXT NOT NULL DEFAULT '[]',
    duration_seconds REAL,
    fingerprint TEXT,
    metadata_state TEXT NOT NULL DEFAULT 'local_ok',
    metadata_confidence REAL,
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);
CREATE TABLE IF NOT EXISTS track_sources (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    track_uuid TEXT NOT NULL,
    source_root_id TEXT,
    path TEXT NOT NULL UNIQUE,
    file_name TEXT NOT NULL,
    extension TEXT NOT NULL,
    file_identity TEXT,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    modified_at INTEGER,
    available INTEGER NOT NULL DEFAULT 1,
    last_seen_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    FOREIGN KEY (track_uuid) REFERENCES catalog_tracks(track_uuid) ON DELETE CASCADE,
    FOREIGN KEY (source_root_id) REFERENCES source_roots(id) ON DELETE SET NULL
);
CREATE TABLE IF NOT EXISTS conversion_artifacts (
    id TEXT PRIMARY KEY NOT NULL,
    track_uuid TEXT NOT NULL,
    preset_id TEXT NOT NULL,
    output_path TEXT NOT NULL UNIQUE,
    content_hash TEXT,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    state TEXT NOT NULL DEFAULT 'done',
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    FOREIGN KEY (track_uuid) REFERENCES catalog_tracks(track_uuid) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS playlists (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);
CREATE TABLE IF NOT EXISTS playlist_items (
    playlist_id TEXT NOT NULL,
    track_uuid TEXT NOT NULL,
    position INTEGER NOT NULL,
    PRIMARY KEY (playlist_id, position),
    UNIQUE (playlist_id, track_uuid),
    FOREIGN KEY (playlist_id) REFERENCES playlists(id) ON DELETE CASCADE,
    FOREIGN KEY (track_uuid) REFERENCES catalog_tracks(track_uuid) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS jobs (
    id TEXT PRIMARY KEY NOT NULL,
    job_type TEXT NOT NULL,
    state TEXT NOT NULL,
    current_count INTEGER NOT NULL DEFAULT 0,
    total_count INTEGER NOT NULL DEFAULT 0,
    bytes_done INTEGER NOT NULL DEFAULT 0,
    bytes_total INTEGER NOT NULL DEFAULT 0,
    current_item TEXT,
    message TEXT NOT NULL DEFAULT '',
    error TEXT,
    cancellable INTEGER NOT NULL DEFAULT 1,
    pausable INTEGER NOT NULL DEFAULT 0,
    retry_policy TEXT NOT NULL DEFAULT 'manual',
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    finished_at INTEGER
);
CREATE TABLE IF NOT EXISTS job_items (
    id TEXT PRIMARY KEY NOT NULL,
    job_id TEXT NOT NULL,
    item_key TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'queued',
    progress INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    FOREIGN KEY (job_id) REFERENCES jobs(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS device_snapshots (
    device_id TEXT PRIMARY KEY NOT NULL,
    protocol_version INTEGER NOT NULL DEFAULT 1,
    transport TEXT,
    payload TEXT NOT NULL,
    captured_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_catalog_tracks_content ON catalog_tracks(content_id);
CREATE INDEX IF NOT EXISTS idx_catalog_tracks_artist ON catalog_tracks(artist);
CREATE INDEX IF NOT EXISTS idx_track_sources_track ON track_sources(track_uuid);
CREATE INDEX IF NOT EXISTS idx_track_sources_root ON track_sources(source_root_id);
CREATE INDEX IF NOT EXISTS idx_artifacts_track ON conversion_artifacts(track_uuid);
CREATE INDEX IF NOT EXISTS idx_jobs_state ON jobs(state, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_job_items_job ON job_items(job_id, state);
)SQL";

// Adds the columns that catalog_tracks lacks. SQLite has no IF NOT EXISTS for ADD COLUMN and
// reports an error for a name already present, so the existing names are read first. That makes
// the step repeatable: if a run ended after two of the six columns, the next start finds those two
// and adds the other four.
Result<void> ensure_catalog_musicbrainz_columns(sql::Conn& conn) {
  std::set<std::string> names;
  {
    // The enclosing block ends this statement's life before the table it describes is altered.
    auto st = sql::Stmt::prepare(conn, "PRAGMA table_info(catalog_tracks)");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      // In a table_info row column 0 is the position and column 1 the name.
      auto name = st->text(1);
      if (!name) return fail(name.error());
      names.insert(std::move(*name));
    }
  }
  for (const char* column : {"mb_recording_id", "mb_artist_id", "mb_release_group_id", "country", "label", "artist_bio"}) {
    if (names.count(column)) continue;
    // The new columns are nullable and have no default, so rows already in the table read NULL
    // there. The names come from the fixed list above, which is why they can be joined into the
    // SQL text.
    std::string stmt = std::string("ALTER TABLE catalog_tracks ADD COLUMN ") + column + " TEXT";
    if (auto r = conn.exec(stmt.c_str()); !r) return r;
  }
  return {};
}

// No record is kept of which steps have run: all of them are executed at every start and must
// leave an up-to-date database unchanged. The first failure ends the sequence. No transaction is
// opened here around the steps, so what earlier ones did stays, and the next start simply runs
// over it again.
Result<void> run_migrations(sql::Conn& conn) {
  auto log = svt::log::get("store::db");
  log->info("Ejecutando migraciones de base de datos...");
  struct Step {
    const char* number;
    const char* sql;
    const char* done;
  };
  const Step steps[] = {
      {"001", kMigration001, "Migración 001 aplicada correctamente"},
      {"002", kMigration002, "Migración 002 aplicada correctamente (deduplicación de covers)"},
      {"003", kMigration003, "Migración 003 aplicada correctamente (app_settings)"},
      {"004", kMigration004, "Migración 004 aplicada correctamente (catálogo y jobs)"},
  };
  for (const auto& s : steps) {
    if (auto r = conn.exec(s.sql); !r) {
      log->error("Error ejecutando migración {}: {}", s.number, r.error());
      return r;
    }
    log->info("{}", s.done);
  }
  // Has to come after 004, which creates catalog_tracks: without the table the column list would
  // be empty and the first ALTER TABLE would fail.
  if (auto r = ensure_catalog_musicbrainz_columns(conn); !r) {
    log->error("Error ejecutando migración 005: {}", r.error());
    return r;
  }
  log->info("Migración 005 aplicada correctamente (metadata MusicBrainz en catálogo)");
  return {};
}

// Strict check: besides malformed bytes it refuses overlong forms, surrogates and values above
// U+10FFFF. An empty string passes, so get_conn tests for that separately.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the sequence length: 0xC3 >> 5 is 0x6, so 2 bytes. A stray
    // continuation byte such as 0x80, or 0xFF, matches no case and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length test comes before the inner loop, so that s[i + k] stays inside the string when a
    // sequence is cut off at the end.
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. For 0xC3
    // 0xA9: 0x03 shifted by six is 0xC0, and with 0x29 that makes 0xE9.
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Each length has a smallest value it may encode: 0xC0 0x80 decodes to 0 in two bytes and is
    // refused as overlong. 0xED 0xA0 0x80 decodes to 0xD800, the first surrogate, and is refused
    // as well.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

Result<void> init_db(const std::filesystem::path& app_data_dir) {
  const std::filesystem::path db_path = app_data_dir / "sorvanta_metadata.db";
  std::error_code ec;
  // A directory that exists already is not an error here; ec stays clear.
  std::filesystem::create_directories(app_data_dir, ec);
  if (ec) return fail(io_error_text(ec));
  auto log = svt::log::get("store::db");
  log->info("Inicializando base de datos en: {}", db_path.string());

  auto conn = sql::Conn::open(db_path.string());
  if (!conn) return fail(conn.error());
  // A new database gets pages that hold a whole catalog row (with its fingerprint); on a
  // file that has content already the page size is left as it is (SQLite ignores it).
  if (auto r = conn->exec("PRAGMA page_size = 16384;PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;"
                          "PRAGMA cache_size = -2000;PRAGMA foreign_keys = ON;");
      !r)
    return r;
  if (auto r = run_migrations(*conn); !r) return r;

  {
    Anchor& a = anchor();
    std::lock_guard lock(a.mutex);
    if (a.poisoned) return fail(kPoisoned);
    // From here on get_conn succeeds; the schema is complete by now.
    a.conn = std::move(*conn);
  }
  log->info("Base de datos inicializada correctamente");
  return {};
}

// Opens a new connection for each call and hands it to the caller. Ordinary errors are returned
// and leave the anchor usable; only an exception poisons it. The mutex is not recursive, so
// nothing called from here may call get_conn again.
Result<sql::Conn> get_conn() {
  Anchor& a = anchor();
  std::lock_guard lock(a.mutex);
  if (a.poisoned) return fail(kPoisoned);
  try {
    if (!a.conn) return fail(kNotInitialised);
    // SQLite gives the full path of the file, and a null pointer or an empty string for a
    // temporary or in-memory database. The text belongs to the anchor's connection, which the lock
    // keeps in place while the name is used.
    const char* name = sqlite3_db_filename(a.conn->get(), "main");
    if (name == nullptr || *name == '\0' || !valid_utf8(name)) return fail("No se pudo obtener ruta de DB");
    auto conn = sql::Conn::open(name);
    if (!conn) return fail(conn.error());
    // Both settings belong to a single connection and must be made on each new one: without the
    // first the ON DELETE rules of the schema would not run, and the second waits up to 5000 ms
    // for a lock before reporting busy.
    if (auto r = conn->exec("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;"); !r) return fail(r.error());
    // The same time-out, with the program's writers kept in turn.
    sql::wait_in_turn(*conn);
    return conn;
  } catch (...) {
    // A failure half-way through opening leaves the anchor in an unknown state.
    a.poisoned = true;
    // This caller sees the original exception; later callers get kPoisoned as an ordinary error.
    throw;
  }
}

namespace {

// Background checkpoints not yet ended. A clean exit waits for them, so that the database
// file holds what the log holds once the program has ended.
struct Checkpoints {
  std::mutex mutex;
  std::condition_variable ended;
  // Raised before a checkpoint is posted and lowered by its task when done, both under the mutex.
  int running = 0;
};

Checkpoints& checkpoints() {
  static auto* c = new Checkpoints();  // never destroyed: used at exit
  return *c;
}

void wait_for_checkpoints() {
  Checkpoints& c = checkpoints();
  std::unique_lock lock(c.mutex);
  // Returns at once when nothing is running. The condition is tested again after each wake-up, so
  // a spurious one does not end the wait early.
  c.ended.wait(lock, [&] { return c.running == 0; });
}

// A checkpoint of the log in this mode on a connection of its own. Without a database
// there is nothing to do; the error is the engine's text for a checkpoint that did not end.
Result<void> checkpoint_log(int mode) {
  auto conn = get_conn();
  // A connection finds the log at its first read; before that it has none to checkpoint.
  if (!conn || !conn->exec("PRAGMA schema_version")) return {};
  // The two null pointers decline the frame counts. A passive checkpoint that had to leave part of
  // the log uncopied still returns SQLITE_OK, so success in that mode does not mean that the log
  // is empty.
  if (sqlite3_wal_checkpoint_v2(conn->get(), "main", mode, nullptr, nullptr) != SQLITE_OK) return fail(conn->errmsg());
  return {};
}

}  // namespace

// Copies the whole log into the database file and cuts the log to zero length. Failure is only
// logged, since the function returns nothing.
void checkpoint_db() {
  // Background checkpoints go first, because SQLite lets only one checkpoint run at a time and the
  // truncating one could otherwise find the database busy.
  wait_for_checkpoints();
  if (auto done = checkpoint_log(SQLITE_CHECKPOINT_TRUNCATE); !done)
    svt::log::get("store::db")->warn("checkpoint at exit: {}", done.error());
}

// Returns without waiting for the checkpoint, which runs on the blocking pool and opens its own
// connection there.
void checkpoint_in_background() {
  Checkpoints& c = checkpoints();
  {
    std::lock_guard lock(c.mutex);
    // Once, at the first: a clean exit waits for those still running.
    static const bool waited_at_exit = std::atexit(wait_for_checkpoints) == 0;
    (void)waited_at_exit;
    // Counted before the task is posted: if the task did this itself, a wait between posting and
    // starting would see 0 and let the program end too early.
    ++c.running;
  }
  // The result is dropped on purpose: passive mode does not wait for readers or writers, and
  // whatever it leaves in the log remains there for a later checkpoint.
  platform::runtime::blocking_pool().post([] {
    (void)checkpoint_log(SQLITE_CHECKPOINT_PASSIVE);
    Checkpoints& c = checkpoints();
    std::lock_guard lock(c.mutex);
    // The lock is taken only after the checkpoint has ended, so several may overlap; the last one
    // to finish wakes the waiters.
    if (--c.running == 0) c.ended.notify_all();
  });
}

// Seconds since 1970, the same unit as the strftime('%s', 'now') defaults in the schema, so both
// kinds of value can be compared. A clock set before 1970 gives 0.
std::int64_t now_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// A thousand times the scale of now_seconds, so the two must not be mixed in one column or
// comparison.
std::int64_t now_millis() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Reads a JSON array of strings, the form of the genres columns with their default '[]'.
// Unreadable text or a value that is not an array gives an empty list, which callers cannot tell
// from a stored empty array.
std::vector<std::string> parse_genres(const std::string& text) {
  auto read = parse_json(text);
  std::vector<std::string> out;
  if (!read || !read->is_array()) return out;
  const Json& v = *read;
  for (const auto& e : v) {
    // One element of another type discards the whole list: ["Rock", 5] gives no genres, not just
    // "Rock".
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Returns the first column of the first row as an integer, so it serves for any single number,
// such as the SUM in get_cover_dedup_stats. Nothing is bound, so the statement must have no
// parameters. No row counts as 0.
Result<std::int64_t> count(sql::Conn& conn, const char* statement) {
  auto st = sql::Stmt::prepare(conn, statement);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return 0;
  return st->int64(0);
}

// Gives 64 lowercase hex digits. cover_key uses this text as the primary key of cover_hashes, so a
// change of format, even to capitals, would no longer match the covers already stored.
std::string sha256_hex(std::string_view bytes) {
  // Room for the largest digest OpenSSL has; SHA-256 fills 32 bytes, and len limits the loop to
  // those.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0x2f becomes "2" and then "f".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace svt::store
