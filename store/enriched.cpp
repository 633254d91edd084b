// Enriched tracks, the fingerprint lookup cache, the artist cache and the legacy import.
#include <algorithm>
#include <unordered_set>

#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "store/internal.hpp"

namespace svt::store {
namespace {

// Ends without a condition so that callers can append their own WHERE or ORDER BY. The left joins
// keep a track that has no cover, whose cover_data is then NULL. The column order is a contract
// with read_track, which reads by position.
constexpr const char* kSelectTracks =
    "SELECT t.fingerprint, t.sha256, t.track_id, t.title, t.artist, t.album, t.year, t.mb_recording_id, "
    "t.mb_artist_id, t.mb_release_group_id, t.country, t.label, t.artist_bio, t.genres, t.cover_art_url, "
    "ch.cover_data, t.source_path, t.file_name, t.extension, t.file_size_bytes, t.folder_path, t.folder_name, "
    "t.enriched_at FROM enriched_tracks t "
    "LEFT JOIN track_cover_map tcm ON tcm.fingerprint = t.fingerprint "
    "LEFT JOIN cover_hashes ch ON ch.cover_hash = tcm.cover_hash";

// Parameters 1 to 24 are filled by bind_track in this order. Only a clash on the fingerprint
// becomes an update; another broken constraint still fails the statement. An update takes each
// value from the new row, so a field that is empty in the track clears what was stored.
constexpr const char* kSaveTrack =
    "INSERT INTO enriched_tracks (fingerprint, sha256, track_id, title, artist, album, year, mb_recording_id, "
    "mb_artist_id, mb_release_group_id, country, label, artist_bio, genres, cover_art_url, cover_art_data, "
    "source_path, file_name, extension, file_size_bytes, folder_path, folder_name, enriched_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
    "?23, ?24) "
    // Updated in place: the row stays, and with it its lookup-cache row and cover mapping.
    "ON CONFLICT(fingerprint) DO UPDATE SET sha256 = excluded.sha256, track_id = excluded.track_id, "
    "title = excluded.title, artist = excluded.artist, album = excluded.album, year = excluded.year, "
    "mb_recording_id = excluded.mb_recording_id, mb_artist_id = excluded.mb_artist_id, "
    "mb_release_group_id = excluded.mb_release_group_id, country = excluded.country, label = excluded.label, "
    "artist_bio = excluded.artist_bio, genres = excluded.genres, cover_art_url = excluded.cover_art_url, "
    "cover_art_data = excluded.cover_art_data, source_path = excluded.source_path, "
    "file_name = excluded.file_name, extension = excluded.extension, file_size_bytes = excluded.file_size_bytes, "
    "folder_path = excluded.folder_path, folder_name = excluded.folder_name, enriched_at = excluded.enriched_at, "
    "updated_at = excluded.updated_at";

// Reads the row the statement stands on, by the positions of kSelectTracks; a column added there
// in the middle shifts the numbers here. The first column that cannot be read ends the function
// with its error, so a half-filled track is never returned.
Result<EnrichedTrack> read_track(const sql::Stmt& st) {
  EnrichedTrack t;
  SVT_READ(st.text(0), t.fingerprint);
  SVT_READ(st.text(1), t.sha256);
  SVT_READ(st.opt_text(2), t.track_id);
  SVT_READ(st.text(3), t.title);
  SVT_READ(st.text(4), t.artist);
  SVT_READ(st.opt_text(5), t.album);
  SVT_READ(st.opt_int64(6), t.year);
  SVT_READ(st.opt_text(7), t.mb_recording_id);
  SVT_READ(st.opt_text(8), t.mb_artist_id);
  SVT_READ(st.opt_text(9), t.mb_release_group_id);
  SVT_READ(st.opt_text(10), t.country);
  SVT_READ(st.opt_text(11), t.label);
  SVT_READ(st.opt_text(12), t.artist_bio);
  // Genres are stored as one JSON text. A text that is not an array of strings gives no genres and
  // does not fail the row.
  std::string genres;
  SVT_READ(st.text(13), genres);
  t.genres = parse_genres(genres);
  SVT_READ(st.opt_text(14), t.cover_art_url);
  // Position 15 is the picture from cover_hashes, reached through the cover mapping, and not the
  // cover_art_data column of the track's own row.
  SVT_READ(st.opt_text(15), t.cover_art_data);
  SVT_READ(st.text(16), t.source_path);
  SVT_READ(st.text(17), t.file_name);
  SVT_READ(st.text(18), t.extension);
  SVT_READ(st.opt_int64(19), t.file_size_bytes);
  SVT_READ(st.opt_text(20), t.folder_path);
  SVT_READ(st.opt_text(21), t.folder_name);
  SVT_READ(st.opt_int64(22), t.enriched_at);
  return t;
}

// Shared by the lookups by digest and by fingerprint. `where` is a fixed piece of SQL with the one
// parameter ?1, and the value is bound, never put into the text. It has three outcomes: an error,
// an empty optional for no match, or the track. Just the first row is read, and no order is asked
// for.
Result<std::optional<EnrichedTrack>> lookup_one(const char* where, const std::string& value) {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(*conn, std::string(kSelectTracks) + " " + where);
  if (!st) return fail(st.error());
  st->bind(1, value);
  auto row = st->step();
  if (!row) return fail(row.error());
  // No row is a normal answer, kept apart from the failed step above.
  if (!*row) return std::optional<EnrichedTrack>();
  auto t = read_track(*st);
  if (!t) return fail(t.error());
  return std::optional<EnrichedTrack>(std::move(*t));
}

// Fills the 24 parameters of kSaveTrack. The track and `genres` must stay alive and unchanged
// until the statement has run. The track's own enriched_at is not used: `now` goes into both
// enriched_at and updated_at, so saving again counts as enriching again.
void bind_track(sql::Stmt& st, const EnrichedTrack& t, const std::string& genres, std::int64_t now) {
  st.bind(1, t.fingerprint)
      .bind(2, t.sha256)
      .bind(3, t.track_id)
      .bind(4, t.title)
      .bind(5, t.artist)
      .bind(6, t.album)
      .bind(7, t.year)
      .bind(8, t.mb_recording_id)
      .bind(9, t.mb_artist_id)
      .bind(10, t.mb_release_group_id)
      .bind(11, t.country)
      .bind(12, t.label)
      .bind(13, t.artist_bio)
      .bind(14, genres)
      .bind(15, t.cover_art_url)
      .bind(16, t.cover_art_data)
      .bind(17, t.source_path)
      .bind(18, t.file_name)
      .bind(19, t.extension)
      .bind(20, t.file_size_bytes)
      .bind(21, t.folder_path)
      .bind(22, t.folder_name)
      .bind(23, now)
      .bind(24, now);
}
// The texts are bound without a copy: a temporary would be gone before the statement runs.
void bind_track(sql::Stmt& st, const EnrichedTrack& t, std::string&& genres, std::int64_t now) = delete;

// Checks the shape of the sequences only: lead byte, length and continuation bytes. An overlong
// form such as C0 80 passes. An empty text is valid.
bool valid_utf8_text(std::string_view s) {
  // Strict enough for the legacy file: what the JSON reader would refuse later anyway.
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length. For C3 A9, C3 shifted right by 5 is 6, so
    // two bytes are expected. A stray continuation byte such as 80 matches no pattern and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Refuses a bad lead byte, and also a sequence cut off by the end of the text, before the loop
    // below could read past it.
    if (n == 0 || i + n > s.size()) return false;
    // Each following byte must begin with the bits 10: A9 shifted right by 6 is 2, so it passes.
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n;
  }
  return true;
}

}  // namespace

Result<void> save_enriched_track(const EnrichedTrack& track) {
  const std::int64_t now = now_seconds();
  // Held in a named local because the statement only refers to it. It is declared before the
  // statement and so outlives it.
  const std::string genres = genres_text(track.genres);
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(*conn, kSaveTrack);
  if (!st) return fail(st.error());
  bind_track(*st, track, genres, now);
  return st->run();
}

// Newest enrichment first. Tracks saved within the same second have no fixed order among
// themselves, so they may change places between pages. SQLite takes a negative limit as no limit.
// One row that cannot be read fails the whole listing.
Result<std::vector<EnrichedTrack>> list_enriched_tracks(std::int64_t limit, std::int64_t offset) {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(*conn, std::string(kSelectTracks) + " ORDER BY t.enriched_at DESC LIMIT ?1 OFFSET ?2");
  if (!st) return fail(st.error());
  st->bind(1, limit).bind(2, offset);
  std::vector<EnrichedTrack> out;
  // Leaves in three ways: a failed step returns its error, the end of the rows breaks out, and an
  // unreadable row returns its error.
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto t = read_track(*st);
    if (!t) return fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::int64_t> count_enriched_tracks() {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  return count(*conn, "SELECT COUNT(*) FROM enriched_tracks");
}

// The digest is compared as text, so the caller must pass it in the same letter case in which it
// was saved.
Result<std::optional<EnrichedTrack>> lookup_track_by_sha256(const std::string& sha256) {
  return lookup_one("WHERE t.sha256 = ?1", sha256);
}

Result<std::optional<EnrichedTrack>> lookup_track_by_fingerprint(const std::string& fingerprint) {
  return lookup_one("WHERE t.fingerprint = ?1", fingerprint);
}

// Answers how many rows were deleted. An unknown fingerprint gives 0 and is not an error.
Result<std::uint64_t> delete_track(const std::string& fingerprint) {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(*conn, "DELETE FROM enriched_tracks WHERE fingerprint = ?1");
  if (!st) return fail(st.error());
  st->bind(1, fingerprint);
  if (auto r = st->run(); !r) return fail(r.error());
  // Read from the connection that ran the delete, so what other connections do meanwhile is not
  // counted.
  return static_cast<std::uint64_t>(conn->changes());
}

// Replaces the whole row for the fingerprint: an optional field left empty clears what was cached
// before. The lookup time comes from the caller and is not set here.
Result<void> save_fingerprint_cache(const FingerprintCache& c) {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(*conn,
                               "INSERT OR REPLACE INTO fingerprint_lookup_cache (fingerprint, acoustid_results, "
                               "mb_metadata, cover_art_urls, last_lookup_at, lookup_score) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!st) return fail(st.error());
  st->bind(1, c.fingerprint)
      .bind(2, c.acoustid_results)
      .bind(3, c.mb_metadata)
      .bind(4, c.cover_art_urls)
      .bind(5, c.last_lookup_at)
      .bind(6, c.lookup_score);
  return st->run();
}

// An empty optional means the fingerprint has no cache row. How old the row is gets no check here;
// last_lookup_at is handed back for the caller to judge.
Result<std::optional<FingerprintCache>> lookup_fingerprint_cache(const std::string& fingerprint) {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(*conn,
                               "SELECT fingerprint, acoustid_results, mb_metadata, cover_art_urls, last_lookup_at, "
                               "lookup_score FROM fingerprint_lookup_cache WHERE fingerprint = ?1");
  if (!st) return fail(st.error());
  st->bind(1, fingerprint);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<FingerprintCache>();
  FingerprintCache c;
  SVT_READ(st->text(0), c.fingerprint);
  SVT_READ(st->opt_text(1), c.acoustid_results);
  SVT_READ(st->opt_text(2), c.mb_metadata);
  SVT_READ(st->opt_text(3), c.cover_art_urls);
  // The one field besides the key that must have a value; the others may be NULL.
  SVT_READ(st->int64(4), c.last_lookup_at);
  SVT_READ(st->opt_real(5), c.lookup_score);
  return std::optional<FingerprintCache>(std::move(c));
}

// Replaces the artist's row as a whole, with cached_at set to the time of this call. The entry
// itself carries no such time, and the lookup does not return it.
Result<void> save_artist_cache(const ArtistCacheEntry& a) {
  const std::int64_t now = now_seconds();
  // Named and declared before the statement for the same reason as in save_enriched_track: the
  // text has to last until run.
  const std::string genres = genres_text(a.genres);
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(*conn,
                               "INSERT OR REPLACE INTO artist_cache (mb_artist_id, artist_name, bio, genres, "
                               "thumbnail_url, country, formed_year, cached_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!st) return fail(st.error());
  st->bind(1, a.mb_artist_id)
      .bind(2, a.artist_name)
      .bind(3, a.bio)
      .bind(4, genres)
      .bind(5, a.thumbnail_url)
      .bind(6, a.country)
      .bind(7, a.formed_year)
      .bind(8, now);
  return st->run();
}

// Follows the same pattern as the fingerprint cache: an error, an empty optional for an unknown
// id, or the entry. Stored genres that do not parse come back as an empty list.
Result<std::optional<ArtistCacheEntry>> lookup_artist_cache(const std::string& mb_artist_id) {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(*conn,
                               "SELECT mb_artist_id, artist_name, bio, genres, thumbnail_url, country, formed_year "
                               "FROM artist_cache WHERE mb_artist_id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, mb_artist_id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<ArtistCacheEntry>();
  ArtistCacheEntry a;
  SVT_READ(st->text(0), a.mb_artist_id);
  SVT_READ(st->text(1), a.artist_name);
  SVT_READ(st->opt_text(2), a.bio);
  std::string genres;
  SVT_READ(st->text(3), genres);
  a.genres = parse_genres(genres);
  SVT_READ(st->opt_text(4), a.thumbnail_url);
  SVT_READ(st->opt_text(5), a.country);
  SVT_READ(st->opt_int64(6), a.formed_year);
  return std::optional<ArtistCacheEntry>(std::move(a));
}

// Three separate statements without a shared transaction, so a write between them can show in one
// number and not in another. The first count that fails fails the whole answer.
Result<Json> get_db_stats() {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto tracks = count(*conn, "SELECT COUNT(*) FROM enriched_tracks");
  if (!tracks) return fail(tracks.error());
  auto caches = count(*conn, "SELECT COUNT(*) FROM fingerprint_lookup_cache");
  if (!caches) return fail(caches.error());
  auto artists = count(*conn, "SELECT COUNT(*) FROM artist_cache");
  if (!artists) return fail(artists.error());
  // A free object: keys in ascending order.
  Json out = Json::object();
  out["artist_cache"] = *artists;
  out["enriched_tracks"] = *tracks;
  out["fingerprint_cache"] = *caches;
  return out;
}

// Takes over a JSON object that maps track ids to fingerprints and answers how many tracks were
// newly stored. Fingerprints already in the table are left untouched, so a repeated run adds only
// what is new. A bad file is an error, and nothing is written before the whole map has been
// checked. Trouble with the database only lowers the count.
Result<std::uint64_t> migrate_from_legacy(const std::filesystem::path& app_data_dir) {
  const std::filesystem::path file = app_data_dir / "fingerprints.json";
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  // No legacy file is the ordinary case and gives 0 without a log line. A status that cannot be
  // determined is treated the same way.
  if (ec || !std::filesystem::exists(status)) return 0;

  // A folder in the file's place opens but cannot be read: its error is the answer.
  auto read = read_whole_file(file, ParsedJson::padding());
  if (!read) return fail(read.error());
  std::string text = std::move(*read);
  // The reader checks UTF-8 itself (more strictly than the check below): the check only
  // names the failure of a text that the reader refused.
  auto parsed = ParsedJson::parse(text);
  if (!parsed) {
    // Reached only after the reader has refused the text. A text that passes this check gets the
    // reader's own message.
    if (!valid_utf8_text(text)) return fail("stream did not contain valid UTF-8");
    return fail(parsed.error());
  }
  // Gives up the file's text before the member lists are built, so a large file is not held in
  // memory beside them.
  text = std::string();
  // The map is taken in ascending key order, a repeated key with its last value: the
  // order decides which track id keeps a fingerprint that several share. Keys and values
  // stay in the parsed document.
  std::vector<std::pair<std::string_view, std::string_view>> members;
  {
    // The block drops the sorted list once the members have been taken from it.
    JsonRef map = parsed->root();
    if (!map.is_object()) return fail("invalid type: " + describe_unexpected(map) + ", expected a map");
    std::vector<std::pair<std::string_view, JsonRef>> found;
    for (auto m : map.members()) found.emplace_back(m.key, m.value);
    // Stable, so equal keys keep their order in the file. With b:f1, a:f1, a:f2 the result is
    // a:f1, a:f2, b:f1; the loop below then keeps a:f2 and b:f1.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    members.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (i + 1 < found.size() && found[i + 1].first == found[i].first) continue;  // a later value wins
      const JsonRef& value = found[i].second;
      // One value that is not a text refuses the whole file. The test comes after the skip, so a
      // wrong value that a later duplicate replaces does no harm.
      if (!value.is_string()) return fail("invalid type: " + describe_unexpected(value) + ", expected a string");
      members.emplace_back(found[i].first, value.get_string());
    }
  }

  // The remaining exits go through here, so the log line is written even when nothing was stored.
  auto done = [](std::uint64_t stored) {
    svt::log::get("store::db")->info("Migración completada: {} tracks migrados", stored);
    return stored;
  };
  std::uint64_t stored = 0;
  auto conn = get_conn();
  // Without a database every member fails and is skipped.
  if (!conn) return done(stored);
  auto known = sql::Stmt::prepare(*conn, "SELECT EXISTS(SELECT 1 FROM enriched_tracks WHERE fingerprint = ?1)");
  // The same upsert as save_enriched_track. Known fingerprints are skipped before it runs, so here
  // it is used to insert.
  auto save = sql::Stmt::prepare(*conn, kSaveTrack);
  if (!known || !save) return done(stored);

  // Members are written in batches of one transaction each, every member behind its own
  // savepoint: a member that fails is undone alone and skipped, and a repeat run over tens
  // of thousands of known members costs one lookup each instead of a commit each.
  constexpr std::size_t kBatch = 2000;
  // One time for the whole import: the tracks it stores share the same enriched_at.
  const std::int64_t now = now_seconds();
  // Bound without a copy: it lives until every member's statement has run.
  const std::string no_genres = "[]";
  // Members stored in the open transaction. They are already in `stored`, and this number is what
  // must be taken back if the commit fails.
  std::uint64_t in_batch = 0;
  // False also when BEGIN failed. The batch then goes on without a transaction or savepoints, and
  // each insert commits by itself.
  bool open = false;
  // Does nothing when no transaction is open, so it can be called before the first batch and after
  // a failed BEGIN. When a commit fails, the batch is rolled back and its members leave the count:
  // with 2000 committed and 1500 in the failed batch, 3500 goes back to 2000.
  auto close_batch = [&] {
    if (!open) return;
    open = false;
    if (!conn->exec("COMMIT")) {
      (void)conn->exec("ROLLBACK");
      stored -= in_batch;
    }
    in_batch = 0;
  };
  std::size_t seen = 0;
  for (const auto& [track_id, fingerprint] : members) {
    // True for members 0, 2000, 4000 and so on. Skipped members count as well, so a batch is 2000
    // members looked at and not 2000 stored.
    if (seen++ % kBatch == 0) {
      close_batch();
      // IMMEDIATE: a batch that read first and wrote later could not wait for another
      // writer (its snapshot would be stale) and would lose its members.
      open = static_cast<bool>(conn->exec("BEGIN IMMEDIATE"));
    }
    // Runs on the writing connection and so sees the uncommitted rows of this batch. If ids a and
    // b share a fingerprint, a is stored first and b then finds it known.
    known->bind(1, fingerprint);
    auto row = known->step();
    // A result that cannot be read counts as existing, so in doubt a stored track is not
    // overwritten.
    bool exists = row && *row && known->int64(0).value_or(1) != 0;
    bool tested = row && *row;
    // Both answers are taken out before this, because the reset ends the row. It also readies the
    // statement for the next bind.
    known->reset();
    // A failed lookup skips the member, just as a known fingerprint does.
    if (!tested || exists) continue;

    // The old file knows nothing but the id and the fingerprint, so the other fields keep their
    // defaults. A later save with the same fingerprint fills them in.
    EnrichedTrack t;
    // Copied from the views into the track, which lives to the end of this round and so past the
    // run below.
    t.fingerprint = std::string(fingerprint);
    t.track_id = std::string(track_id);
    // Without its savepoint a failure could not be undone alone, so the member is skipped.
    if (open && !conn->exec("SAVEPOINT member")) continue;
    bind_track(*save, t, no_genres, now);
    // Outside a transaction a successful insert is already final. It goes into `stored` alone, and
    // no later commit can take it back.
    if (save->run()) {
      ++stored;
      if (open) {
        ++in_batch;
        (void)conn->exec("RELEASE member");
      }
    } else if (open) {
      (void)conn->exec("ROLLBACK TO member");
      (void)conn->exec("RELEASE member");
    }
  }
  // Commits the last batch, which has no following member to close it. Leaving this out would lose
  // up to 2000 members while still counting them.
  close_batch();
  return done(stored);
}

}  // namespace svt::store
