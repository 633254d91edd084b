// The library store's figures, each beside a baseline measured in the same run:
//   store_bench run        upsert and list of 50,000 catalog tracks through the router
//                          against prepared statements and the sqlite3 shell, writers
//                          during the upsert, and the legacy import of 50,000 entries
//                          (its first run, and its repeat run against the statements'
//                          repeat, the best of five turns of each); the list's memory in a
//                          fresh process;
//                          then through the JSON-lines host (the bridge): the upsert and the
//                          list end to end, the upsert of 200,000 tracks (its growth from
//                          50,000 against the growth of bare statements writing the same
//                          rows, the best of five fresh runs of each, and the host's peak
//                          memory), and the covers of 200,000
//                          tracks with a command sent right behind them (both against the
//                          bare statement's read, taking turns with it); an upsert of
//                          100,000 posted over HTTP as the page does, with the host's peak
//                          memory; the host's peak for the large requests laid out as
//                          Python's json.dumps writes them, on a line and over HTTP
//   store_bench growth     the upsert's growth alone, ours against the bare statements
//   store_bench legacy     the legacy import alone, on a store holding nothing else
//   store_bench save       the page's whole-list save of 200,000 tracks: the write lock's
//                          hold when it changes nothing or a few tracks, against the first
//                          save of the list, and the other writers' worst wait beside it
//   store_bench covers     the covers of 200,000 tracks alone, through the host
//   store_bench http       the upsert posted over HTTP alone (compact and spaced)
//   store_bench spaced     the host's peak for the spaced requests alone
//   store_bench phases     where the in-process time of the upsert and the list goes
//   store_bench list-memory DIR
//                          peak memory of one 50,000-track list in a fresh process,
//                          against the size of its JSON answer
// Every run exits non-zero when a figure misses its bar or an answer is not the work asked.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "bench/build_kind.hpp"
#include "platform/json_writer.hpp"
#include "platform/process.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "store/internal.hpp"
#include "tests/support/bridge_process.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/http_bridge.hpp"
#include "tests/support/loopback_client.hpp"

using namespace svt;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// SVT_BENCH_TRACKS makes a quicker run for working on the store (the large steps shrink
// with it).
const int kTracks = [] {
  const char* n = std::getenv("SVT_BENCH_TRACKS");
  return n ? std::atoi(n) : 50000;
}();
const int kLarge = 4 * kTracks;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool all_met = true;

void ratio_line(const char* what, double ours, double base, const char* base_name) {
  std::printf("%-34s ours %8.3f s   %-22s %8.3f s   ratio %.2f\n", what, ours, base_name, base, ours / base);
}

// Each run's time, as "0.123/0.456".
std::string runs_text(const std::vector<double>& v) {
  std::string out;
  for (double t : v) {
    char one[32];
    std::snprintf(one, sizeof one, "%s%.3f", out.empty() ? "" : "/", t);
    out += one;
  }
  return out;
}

void bar_line(const char* what, bool met, const char* bar) {
  all_met = all_met && met;
  std::printf("  %-32s %s (bar: %s)\n", what, met ? "within the bar" : "OUTSIDE THE BAR", bar);
}

// Ours did not do the work: the run ends here, failed.
int wrong(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  return 1;
}

std::string fingerprint_for(int i) {
  // About the length of a real compressed fingerprint of a few minutes of audio.
  std::string fp = "AQADtEmUaEmSJEmS" + std::to_string(i);
  while (fp.size() < 2000) fp += "kVWUhEmSQAh4I1EyRHmSHz8u9DlefHmRhwea";
  return fp;
}

// One catalog track of the benchmark's library (every text plain ASCII: no escapes).
struct Row {
  std::string uuid, content_id, title, artist, album, genres, fingerprint, source_path, file_name;
  std::int64_t year, size;
  double duration;
};

Row row_at(int i) {
  const std::string n = std::to_string(i);
  return {"3f6c2a8e-1b7d-4c55-9e0a-" + std::string(12 - std::min<std::size_t>(12, n.size()), '0') + n,
          std::string(58, 'a') + n,
          "Title " + n,
          "Artist " + std::to_string(i % 500),
          "Album " + std::to_string(i % 4000),
          R"(["Rock","Alternative"])",
          fingerprint_for(i),
          "/home/user/Music/Artist " + std::to_string(i % 500) + "/Album/" + n + " Track.flac",
          n + " Track.flac",
          1970 + i % 50,
          30000000 + i,
          180.0 + i % 120};
}

constexpr const char* kRoot = "/home/user/Music";

// The upsert's request body for `count` tracks, as the page writes it or, `spaced`, as
// Python's json.dumps does (a space after each comma and colon), with room for the reader's
// padding (a host hands the request over that way).
std::string request_body(int count, bool spaced = false, const std::function<void(int, Row&)>& change = nullptr) {
  const char* comma = spaced ? ", " : ",";
  const char* colon = spaced ? ": " : ":";
  std::string out;
  platform::reserve_large(out, static_cast<std::size_t>(count) * 2600 + ParsedJson::padding());
  const auto key = [&](const char* k) {
    out += '"';
    out += k;
    out += '"';
    out += colon;
  };
  const auto text = [&](const char* k, const std::string& v, bool last = false) {
    key(k);
    out += '"';
    out += v;
    out += '"';
    if (!last) out += comma;
  };
  const auto number = [&](const char* k, const std::string& v) {
    key(k);
    out += v;
    out += comma;
  };
  out += '{';
  key("tracks");
  out += '[';
  for (int i = 0; i < count; ++i) {
    Row r = row_at(i);
    if (change) change(i, r);
    if (i > 0) out += comma;
    out += '{';
    text("trackUuid", r.uuid);
    text("contentId", r.content_id);
    text("title", r.title);
    text("artist", r.artist);
    text("album", r.album);
    number("year", std::to_string(r.year));
    number("genres", spaced ? R"(["Rock", "Alternative"])" : r.genres);
    number("durationSeconds", std::to_string(r.duration));
    text("fingerprint", r.fingerprint);
    text("metadataState", "local_ok");
    number("metadataConfidence", "1");
    text("sourcePath", r.source_path);
    text("fileName", r.file_name);
    text("extension", "flac");
    number("fileSizeBytes", std::to_string(r.size));
    text("sourceRootPath", kRoot, true);
    out += '}';
  }
  out += "]}";
  return out;
}

// A connection of the baseline's own, with the store's settings for an operation.
store::sql::Conn open_plain(const fs::path& db) {
  auto c = store::sql::Conn::open(db.string());
  if (!c || !c->exec("PRAGMA foreign_keys = ON;")) {
    std::fprintf(stderr, "cannot open %s\n", db.c_str());
    std::exit(1);
  }
  return std::move(*c);
}

void must(const store::sql::Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "baseline: %s\n", r.error().c_str());
    std::exit(1);
  }
}

store::sql::Stmt prepared(const store::sql::Conn& c, const char* text) {
  auto st = store::sql::Stmt::prepare(c, text);
  if (!st) {
    std::fprintf(stderr, "baseline: %s\n", st.error().c_str());
    std::exit(1);
  }
  return std::move(*st);
}

// The row's track fields, in the order both baselines' track statements take them (1-9).
store::sql::Stmt& bind_track(store::sql::Stmt& st, const Row& r) {
  return st.bind(1, r.uuid)
      .bind(2, r.content_id)
      .bind(3, r.title)
      .bind(4, r.artist)
      .bind(5, r.album)
      .bind(6, r.year)
      .bind(7, r.genres)
      .bind(8, r.duration)
      .bind(9, r.fingerprint);
}

// The cheapest fair form of the upsert: the same rows already in memory, two prepared
// upserts per track in one transaction, as any program writing these tables would.
double prepared_upsert(const fs::path& db, const std::vector<Row>& rows) {
  auto c = open_plain(db);
  auto track = prepared(
      c,
      "INSERT INTO catalog_tracks (track_uuid, content_id, title, artist, album, year, genres, duration_seconds, "
      "fingerprint, metadata_state, metadata_confidence, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "'local_ok', 1, strftime('%s','now')) ON CONFLICT(track_uuid) DO UPDATE SET content_id = excluded.content_id, "
      "title = excluded.title, artist = excluded.artist, album = excluded.album, year = excluded.year, "
      "genres = excluded.genres, duration_seconds = excluded.duration_seconds, "
      "fingerprint = COALESCE(excluded.fingerprint, catalog_tracks.fingerprint), "
      "metadata_state = excluded.metadata_state, metadata_confidence = excluded.metadata_confidence, "
      "updated_at = excluded.updated_at");
  auto source = prepared(
      c,
      "INSERT INTO track_sources (track_uuid, source_root_id, path, file_name, extension, size_bytes, available, "
      "last_seen_at) VALUES (?1, (SELECT id FROM source_roots WHERE path = ?2), ?3, ?4, 'flac', ?5, 1, "
      "strftime('%s','now')) ON CONFLICT(path) DO UPDATE SET track_uuid = excluded.track_uuid, "
      "source_root_id = excluded.source_root_id, file_name = excluded.file_name, extension = excluded.extension, "
      "size_bytes = excluded.size_bytes, available = 1, last_seen_at = excluded.last_seen_at");
  auto t0 = Clock::now();
  must(c.exec("BEGIN DEFERRED"));
  for (const Row& r : rows) {
    bind_track(track, r);
    must(track.run());
    source.bind(1, r.uuid).bind(2, kRoot).bind(3, r.source_path).bind(4, r.file_name).bind(5, r.size);
    must(source.run());
  }
  must(c.exec("COMMIT"));
  return seconds_since(t0);
}

const char* kListQuery =
    "SELECT t.track_uuid, t.content_id, t.title, t.artist, t.album, t.year, t.genres, t.duration_seconds, "
    "t.fingerprint, t.metadata_state, t.metadata_confidence, s.path, s.file_name, s.extension, s.size_bytes, "
    "r.path, t.mb_recording_id, t.mb_artist_id, t.mb_release_group_id, t.country, t.label, t.artist_bio "
    "FROM catalog_tracks t JOIN track_sources s ON s.id = (SELECT s2.id FROM track_sources s2 "
    "WHERE s2.track_uuid = t.track_uuid ORDER BY s2.available DESC, s2.last_seen_at DESC LIMIT 1) "
    "LEFT JOIN source_roots r ON r.id = s.source_root_id "
    "ORDER BY t.artist COLLATE NOCASE, t.album COLLATE NOCASE, t.title COLLATE NOCASE;\n";

double run_shell(const fs::path& db, const std::string& script, std::size_t* out_bytes = nullptr) {
  platform::ProcessSpec spec{"sqlite3", {"-batch", db.string()}};
  spec.input = script;
  auto t0 = Clock::now();
  auto r = platform::run_process(spec);
  double s = seconds_since(t0);
  if (!r || !r->success()) {
    std::fprintf(stderr, "sqlite3 failed: %s\n", r ? r->err.c_str() : r.error().c_str());
    std::exit(1);
  }
  if (out_bytes) *out_bytes = r->out.size();
  return s;
}

long status_kib(const std::string& status_file, const char* field) {
  std::ifstream in(status_file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

long rss_kib(const char* field) { return status_kib("/proc/self/status", field); }

// The baseline's database: a copy of the store's as it is (the schema and the root, empty
// until the store writes more), in the same journal mode.
int baseline_database(const fs::path& dir, const fs::path& base_db) {
  {
    auto c = store::sql::Conn::open((dir / "sorvanta_metadata.db").string());
    auto r = c->exec(("VACUUM INTO '" + base_db.string() + "'").c_str());
    if (!r) return wrong(r.error());
  }
  run_shell(base_db, "PRAGMA journal_mode = WAL;\n");
  return 0;
}

// The legacy fingerprint map of `kTracks` entries: the first run stores every entry, a
// repeat run none. The baseline: the same entries already in memory, one prepared INSERT OR
// IGNORE each in one transaction on the baseline's database (on a repeat run every entry is
// there already, as ours finds each one known). The repeat runs of the two take turns, the
// best of five of each compared: one run takes a few tenths of a second, and a stall only adds.
int legacy_import(test::AppFixture& app, const fs::path& dir, const fs::path& base_db) {
  {
    std::ofstream file(dir / "fingerprints.json");
    Json map = Json::object();
    for (int i = 0; i < kTracks; ++i) map["legacy-track-" + std::to_string(i)] = fingerprint_for(i);
    file << map.dump();
  }
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < kTracks; ++i) entries.emplace_back(fingerprint_for(i), "legacy-track-" + std::to_string(i));
  auto c = open_plain(base_db);
  auto st = prepared(c,
                     "INSERT OR IGNORE INTO enriched_tracks (fingerprint, sha256, track_id, title, artist, genres, "
                     "source_path, file_name, extension, enriched_at, updated_at) VALUES (?1, '', ?2, '', '', '[]', "
                     "'', '', '', strftime('%s','now'), strftime('%s','now'))");
  const auto legacy_baseline = [&] {
    auto t = Clock::now();
    must(c.exec("BEGIN"));
    for (const auto& [fp, id] : entries) {
      st.bind(1, fp).bind(2, id);
      must(st.run());
    }
    must(c.exec("COMMIT"));
    return seconds_since(t);
  };
  const auto ours_run = [&](std::uint64_t expected) -> std::optional<double> {
    auto t0 = Clock::now();
    auto stored = app.invoke("db_migrate_from_legacy");
    const double took = seconds_since(t0);
    if (!stored || *stored != expected) return std::nullopt;
    return took;
  };
  const auto first = ours_run(static_cast<std::uint64_t>(kTracks));
  if (!first) return wrong("legacy import failed");
  const double ours_first = *first;
  const double base_first = legacy_baseline();
  constexpr int kRepeatRuns = 5;
  std::vector<double> ours_repeats, base_repeats;
  for (int run = 0; run < kRepeatRuns; ++run) {
    const auto repeat = ours_run(0);
    if (!repeat) return wrong("legacy import's repeat run stored entries or failed");
    ours_repeats.push_back(*repeat);
    base_repeats.push_back(legacy_baseline());
  }
  const double ours_repeat = *std::min_element(ours_repeats.begin(), ours_repeats.end());
  const double base_repeat = *std::min_element(base_repeats.begin(), base_repeats.end());
  ratio_line("db_migrate_from_legacy first run", ours_first, base_first, "prepared statements");
  ratio_line("db_migrate_from_legacy repeat run", ours_repeat, base_repeat, "prepared statements");
  std::printf("%-34s ours %s s, prepared statements %s s\n", "  repeat runs", runs_text(ours_repeats).c_str(),
              runs_text(base_repeats).c_str());
  bar_line("legacy repeat run", ours_repeat / base_repeat <= 1.0, "at most 1.0x prepared statements");
  return 0;
}

struct InProcess {
  double upsert = 0;  // ours, 50,000 tracks through the router
  double base_upsert = 0;
  double list_text = 0;
  std::size_t list_bytes = 0;
  fs::path base_db;
};

// The store in this process: the upsert with writers beside it, the list, the legacy
// import. The program's hold on the data folder ends with this function.
int in_process(const fs::path& dir, const fs::path& base_db, InProcess& out) {
  test::AppFixture app({&store::register_store}, dir);
  if (!app.invoke("catalog_upsert_source_root", {{"path", kRoot}})) return wrong("no source root");

  if (int r = baseline_database(dir, base_db)) return r;

  std::vector<Row> rows;
  rows.reserve(kTracks);
  for (int i = 0; i < kTracks; ++i) rows.push_back(row_at(i));
  std::string request = request_body(kTracks);
  std::printf("catalog: %d tracks, each with a 2,000-character fingerprint, request %.1f MB\n", kTracks,
              request.size() / 1e6);

  // Writers beside the upsert: a sync command (settings) and async job changes in a loop.
  std::atomic<bool> writing{true};
  std::atomic<int> locked{0}, other_errors{0}, writes{0};
  double worst_sync = 0;
  std::thread writers([&] {
    auto job = app.invoke("enqueue_job", {{"request", {{"jobType", "bench"}}}});
    const std::string id = job ? (*job)["id"].get<std::string>() : "";
    for (int i = 0; writing; ++i) {
      auto t0 = Clock::now();
      auto a = app.invoke("set_app_setting", {{"key", "bench"}, {"value", std::to_string(i)}});
      worst_sync = std::max(worst_sync, seconds_since(t0));
      auto b = app.invoke("update_job", {{"request", {{"id", id}, {"currentCount", i}}}});
      for (const auto* x : {&a, &b}) {
        if (!*x && x->error().find("locked") != std::string::npos) ++locked;
        else if (!*x) ++other_errors;
      }
      writes += 2;
    }
  });
  auto t0 = Clock::now();
  auto answer = app.invoke_text("catalog_upsert_tracks", std::move(request));
  out.upsert = seconds_since(t0);
  writing = false;
  writers.join();
  if (!answer || *answer != kTracks)
    return wrong("upsert failed: " + (answer ? answer->dump() : answer.error()));
  out.base_upsert = prepared_upsert(base_db, rows);
  ratio_line("catalog_upsert_tracks", out.upsert, out.base_upsert, "prepared statements");
  bar_line("upsert", out.upsert / out.base_upsert <= 1.0, "at most 1.0x prepared statements");
  std::printf("%-34s %d writes, %d \"database is locked\", %d other errors, worst sync stall %.3f s (goal under 0.2 s)\n",
              "  writers during the upsert", writes.load(), locked.load(), other_errors.load(), worst_sync);
  bar_line("writers beside the upsert", locked == 0 && other_errors == 0, "none of their writes fails");

  t0 = Clock::now();
  auto listed = app.invoke_raw("catalog_list_tracks", "{}");
  const double ours_list = seconds_since(t0);
  // The answer is its text already: what a host sends.
  const std::string_view text = listed ? platform::ready_text(*listed) : std::string_view();
  out.list_text = seconds_since(t0);
  out.list_bytes = text.size();
  if (!listed || text.empty() || std::count(text.begin(), text.end(), '{') < kTracks) return wrong("list failed");
  const double base_list = run_shell(base_db, std::string(".output /dev/null\n") + kListQuery);
  ratio_line("catalog_list_tracks", ours_list, base_list, "sqlite3 shell");
  ratio_line("  with the answer written as text", out.list_text, base_list, "sqlite3 shell");
  std::printf("%-34s %.1f MB\n", "  answer", text.size() / 1e6);
  bar_line("list as text", out.list_text / base_list <= 1.3, "at most 1.3x the shell");

  return legacy_import(app, dir, base_db);
}

// Peak memory of the bridge process so far, in bytes.
double peak_bytes(const test::BridgeProcess& bridge) {
  return status_kib("/proc/" + std::to_string(bridge.pid()) + "/status", "VmHWM:") * 1024.0;
}

// The middle one of an odd number of runs.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One upsert of `count` tracks through a fresh bridge: its time to the answer, and the
// bridge's peak memory against the request's size. The bridge is left running, for more.
struct BridgeUpsert {
  double seconds = 0, peak = 0, request = 0;
};
std::optional<BridgeUpsert> bridge_upsert(test::BridgeProcess& bridge, int count, bool spaced = false) {
  bridge.send_line(R"({"id":1,"cmd":"catalog_upsert_source_root","args":{"path":"/home/user/Music"}})");
  if (!bridge.wait_raw_line()) return std::nullopt;
  BridgeUpsert out;
  std::string line;
  {
    std::string body = request_body(count, spaced);
    out.request = static_cast<double>(body.size());
    line = (spaced ? R"({"id": 2, "cmd": "catalog_upsert_tracks", "args": )" : R"({"id":2,"cmd":"catalog_upsert_tracks","args":)") + body + "}";
  }
  auto t0 = Clock::now();
  bridge.send_line(line);
  line = std::string();
  auto up = bridge.wait_raw_line(std::chrono::seconds(600));
  out.seconds = seconds_since(t0);
  out.peak = peak_bytes(bridge);
  if (!up || up->find("\"ok\":" + std::to_string(count)) == std::string::npos) {
    std::fprintf(stderr, "upsert through the bridge failed: %s\n", up ? up->substr(0, 300).c_str() : "no answer");
    return std::nullopt;
  }
  return out;
}

// The processor time a process has had so far (user and system), in seconds: beside the
// wall time on a busy machine, what the work itself cost.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A SHA-256 text for track i: 64 hex digits that look like one (keys that differ early,
// as real digests do).
std::string sha256_for(int i) {
  std::uint64_t x = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  std::string out;
  for (int part = 0; part < 4; ++part) {
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(z));
    out += hex;
  }
  return out;
}

// Enriched tracks for the first `to` of the library (those from `from` on are added), a cover
// known for every third one (500 distinct thumbnails of about a kilobyte, as albums share
// them), left in the database file as at start-up.
void store_enriched(const fs::path& db, const std::vector<std::string>& sha256s, int from, int to) {
  auto c = open_plain(db);
  must(c.exec("BEGIN"));
  if (from == 0) {
    auto cover = prepared(c, "INSERT INTO cover_hashes (cover_hash, cover_data, cover_size) VALUES (?1, ?2, 750)");
    for (int k = 0; k < 500; ++k) {
      std::string data = "data:image/jpeg;base64,/9j/" + std::to_string(k);
      while (data.size() < 1000) data += "4AAQSkZJRgABAQAAAQABAAD";
      const std::string key = "cover-" + std::to_string(k);
      cover.bind(1, key).bind(2, data);
      must(cover.run());
    }
  }
  auto track = prepared(c, "INSERT INTO enriched_tracks (fingerprint, sha256, source_path, file_name, extension) "
                           "VALUES ('fp-' || ?1, ?2, '/m/' || ?1, ?1, 'flac')");
  for (int i = from; i < to; ++i) {
    track.bind(1, static_cast<std::int64_t>(i)).bind(2, sha256s[static_cast<std::size_t>(i)]);
    must(track.run());
  }
  must(c.exec(("INSERT INTO track_cover_map (fingerprint, cover_hash) SELECT fingerprint, 'cover-' || (rowid % 500) "
               "FROM enriched_tracks WHERE rowid % 3 = 0 AND rowid > " + std::to_string(from))
                  .c_str()));
  must(c.exec("COMMIT"));
  must(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
}

int covers_asked(test::BridgeProcess& bridge, const fs::path& db, const std::vector<std::string>& sha256s,
                 int stored, bool all);

// The page's start-up call for the covers of every library track, and a quick command sent
// right behind it on the same serial thread: first with a few of the tracks identified (a
// library just imported), where the answer and the command behind it are held to the bare
// form's time, then with all of them, where the answer is.
int covers(test::BridgeProcess& bridge, const fs::path& db, int count) {
  std::vector<std::string> sha256s;
  for (int i = 0; i < count; ++i) sha256s.push_back(sha256_for(i));
  const int few = count / 100;
  store_enriched(db, sha256s, 0, few);
  if (int r = covers_asked(bridge, db, sha256s, few, false)) return r;
  store_enriched(db, sha256s, few, count);
  return covers_asked(bridge, db, sha256s, count, true);
}
// One start-up call for the covers of all `sha256s`, of which the first `stored` are enriched.
int covers_asked(test::BridgeProcess& bridge, const fs::path& db, const std::vector<std::string>& sha256s,
                 int stored, bool all) {
  std::string line = R"({"id":10,"cmd":"db_batch_get_covers_by_sha256","args":{"sha256s":[)";
  for (std::size_t i = 0; i < sha256s.size(); ++i) line += (i > 0 ? ",\"" : "\"") + sha256s[i] + "\"";
  line += "]}}";
  const std::size_t expected = static_cast<std::size_t>(stored / 3);

  // The cheapest fair form, run first (its reads warm the file's pages for both): the same
  // statement over plain placeholders in chunks, prepared once, the rows gathered into a map.
  auto c = open_plain(db);
  std::string in;
  for (int i = 0; i < 999; ++i) in += i > 0 ? ",?" : "?";
  auto st = prepared(c, ("SELECT t.sha256, ch.cover_data FROM enriched_tracks t "
                         "LEFT JOIN track_cover_map tcm ON tcm.fingerprint = t.fingerprint "
                         "LEFT JOIN cover_hashes ch ON ch.cover_hash = tcm.cover_hash WHERE t.sha256 IN (" +
                         in + ") AND ch.cover_data IS NOT NULL AND ch.cover_data != ''")
                            .c_str());
  // Three take turns, five times, each one's median taken (one run of any swings by a third
  // here, more on a busy machine): the bare form, ours with the quick command sent right
  // behind it, and the quick command alone on the same host. The command behind cannot be
  // answered before the covers in front of it on the serial thread, so its baseline is the
  // bare form's time and then the command's own.
  constexpr int kRuns = 5;
  std::vector<double> bases, ourses, behinds, alones, cpus;
  std::map<std::string, std::string> found;
  std::optional<std::string> answer;
  for (int run = 0; run < kRuns; ++run) {
    found.clear();
    auto b0 = Clock::now();
    for (std::size_t start = 0; start < sha256s.size(); start += 999) {
      for (std::size_t i = 0; i < 999; ++i)
        st.bind(static_cast<int>(i + 1), sha256s[std::min(start + i, sha256s.size() - 1)]);
      while (st.step().value_or(false)) found[*st.text(0)] = *st.text(1);
      st.reset();
    }
    bases.push_back(seconds_since(b0));

    const double cpu_before = cpu_seconds(bridge.pid());
    auto t0 = Clock::now();
    bridge.send_line(line);
    const auto behind_sent = Clock::now();
    bridge.send_line(R"({"id":11,"cmd":"get_build_info","args":{}})");
    answer.reset();
    for (int got = 0; got < 2; ++got) {
      auto l = bridge.wait_raw_line(std::chrono::seconds(300));
      if (!l) return wrong("no answer from the bridge");
      if (l->rfind(R"({"id":10,)", 0) == 0) {
        ourses.push_back(seconds_since(t0));
        answer = std::move(*l);
      } else if (l->rfind(R"({"id":11,)", 0) == 0) {
        behinds.push_back(seconds_since(behind_sent));
      }
    }
    cpus.push_back(cpu_seconds(bridge.pid()) - cpu_before);

    t0 = Clock::now();
    bridge.send_line(R"({"id":12,"cmd":"get_build_info","args":{}})");
    auto alone = bridge.wait_raw_line(std::chrono::seconds(300));
    if (!alone || alone->rfind(R"({"id":12,"ok":)", 0) != 0) return wrong("the quick command alone got no answer");
    alones.push_back(seconds_since(t0));
  }
  if (ourses.size() != kRuns || behinds.size() != kRuns) return wrong("an answer is missing");
  const double base = median(bases), ours = median(ourses), behind = median(behinds), alone = median(alones);
  const double cpu = median(cpus);
  const std::size_t members = answer ? static_cast<std::size_t>(std::count(answer->begin(), answer->end(), ':')) : 0;
  // Each member has one colon after its key and one in its cover text ("data:"); the line's
  // own two follow "id" and "ok".
  if (!answer || members != 2 * expected + 2) return wrong("the covers' answer is not the covers asked for");

  if (found.size() != expected) return wrong("the covers' baseline found another set");
  std::printf("covers of %zu tracks, %d of them identified (%zu found, answer %.1f MB; medians of %d runs):\n",
              sha256s.size(), stored, expected, answer->size() / 1e6, kRuns);
  ratio_line("  db_batch_get_covers_by_sha256", ours, base, "prepared, no JSON");
  ratio_line("  get_build_info sent behind it", behind, base + alone, "bare form, then alone");
  std::printf("%-34s %.5f s\n", "  get_build_info alone", alone);
  std::printf("%-34s %.3f s of processor time for the two\n", "  the host", cpu);
  if (all) {
    bar_line("covers answer", ours / base <= 1.5, "at most 1.5x the bare form");
  } else {
    bar_line("covers answer", ours / base <= 1.5, "at most 1.5x the bare form");
    bar_line("command behind the covers", behind / (base + alone) <= 1.5, "at most 1.5x the bare form, then alone");
  }
  return 0;
}

// The page's own way in (the bridge's HTTP route, as a browser posts it): a library twice
// the size posted at once (near the largest body the route takes), in a fresh program, as
// the page writes it and as Python's json.dumps does.
int http_upsert(int count, bool spaced) {
  test::TempDir root;
  test::HttpBridge http(root.path());
  const auto post = [&](const std::string& name, const std::string& body) {
    test::LoopbackClient client(http.port(), std::chrono::seconds(600));
    client.send(http.request("POST /ipc/" + name + " HTTP/1.1", "Content-Type: application/json\r\nContent-Length: " +
                                                                   std::to_string(body.size()) + "\r\n\r\n"));
    client.send(body);
    return client.read_response();
  };
  if (post("catalog_upsert_source_root", R"({"path":"/home/user/Music"})").rfind("HTTP/1.1 200 OK", 0) != 0)
    return wrong("no source root through HTTP");
  std::string body = request_body(count, spaced);
  const double request = static_cast<double>(body.size());
  auto t0 = Clock::now();
  const std::string response = post("catalog_upsert_tracks", body);
  const double took = seconds_since(t0);
  body = std::string();
  const double peak = status_kib("/proc/" + std::to_string(http.pid()) + "/status", "VmHWM:") * 1024.0;
  const auto at = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.1 200 OK", 0) != 0 || at == std::string::npos ||
      response.substr(at + 4) != std::to_string(count))
    return wrong("upsert through HTTP failed: " + response.substr(0, 300));
  if (!spaced) {
    std::printf("upsert of %d tracks posted at once over HTTP (the page's way, request %.0f MB):\n", count,
                request / 1e6);
    std::printf("%-34s %.3f s\n", "  time", took);
    std::printf("%-34s %.0f MB, %.2fx the request\n", "  host's peak memory", peak / 1e6, peak / request);
    bar_line("host's peak memory over HTTP", peak / request <= 1.6, "at most 1.6x the request");
  } else {
    std::printf("%-34s %.3f s, peak %.0f MB, %.2fx the request (%.0f MB)\n", "  written as json.dumps does", took,
                peak / 1e6, peak / request, request / 1e6);
    bar_line("peak over HTTP, spaced request", peak / request <= 1.6, "at most 1.6x the request");
  }
  return 0;
}

int through_http() {
  if (int r = http_upsert(2 * kTracks, false)) return r;
  return http_upsert(2 * kTracks, true);
}

// The large upsert's request laid out as Python's json.dumps writes it, in a fresh program:
// the host's peak memory against the request, as for the compact request.
int spaced_on_a_line() {
  test::TempDir fresh;
  test::BridgeProcess bridge(fresh.path());
  bridge.keep_raw_lines();
  auto done = bridge_upsert(bridge, kLarge, true);
  bridge.close_and_wait();
  if (!done) return 1;
  std::printf("%-34s %.3f s, peak %.0f MB, %.2fx the request (%.0f MB)\n", "  written as json.dumps does",
              done->seconds, done->peak / 1e6, done->peak / done->request, done->request / 1e6);
  bar_line("host's peak memory, spaced", done->peak / done->request <= 1.6, "at most 1.6x the request");
  return 0;
}

// The store's database as a fresh host leaves it once the library's root is registered
// (the schema, its indexes, the root's row), checkpointed into the file: each bare run of
// the growth starts from a copy of it, as each of ours starts from a fresh host.
std::optional<fs::path> empty_catalog(const fs::path& home) {
  test::BridgeProcess bridge(home);
  bridge.keep_raw_lines();
  bridge.send_line(R"({"id":1,"cmd":"catalog_upsert_source_root","args":{"path":"/home/user/Music"}})");
  const auto root = bridge.wait_raw_line();
  if (bridge.close_and_wait() != 0 || !root || root->find("\"ok\"") == std::string::npos) return std::nullopt;
  return home / "com.sorvanta.desktop" / "sorvanta_metadata.db";
}

// The engine alone writing the same `count` rows into a copy of that database: the rows
// already in memory, per track the track's upsert as the store writes it and a plain insert
// of its file (the table starts empty, so nothing can conflict), in one transaction on a
// connection with the store's settings and the page cache the store's upsert reaches for
// that many tracks, given from the start; timed to the end of the commit. The log is not
// copied into the file at that commit: ours leaves that to after its answer too.
double bare_upsert(const fs::path& empty_db, int count) {
  test::TempDir fresh;
  const fs::path db = fresh.path() / "catalog.db";
  fs::copy_file(empty_db, db);
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) rows.push_back(row_at(i));
  auto c = open_plain(db);
  must(c.exec("PRAGMA busy_timeout = 5000; PRAGMA wal_autocheckpoint = 0;"));
  if (const auto kib = store::catalog_upsert_cache_kib(static_cast<std::size_t>(count)))
    must(c.exec(("PRAGMA cache_size = -" + std::to_string(*kib)).c_str()));
  auto track = prepared(
      c,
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
      "updated_at = excluded.updated_at");
  auto source = prepared(
      c,
      "INSERT INTO track_sources (track_uuid, source_root_id, path, file_name, extension, size_bytes, available, "
      "last_seen_at) VALUES (?1, ?2, ?3, ?4, 'flac', ?5, 1, strftime('%s', 'now'))");
  std::string root_id;
  {
    auto root = prepared(c, "SELECT id FROM source_roots WHERE path = ?1");
    root.bind(1, kRoot);
    if (!root.step().value_or(false)) {
      std::fprintf(stderr, "baseline: the library's root is not in %s\n", empty_db.c_str());
      std::exit(1);
    }
    root_id = *root.text(0);
  }
  auto t0 = Clock::now();
  must(c.exec("BEGIN DEFERRED"));
  for (const Row& r : rows) {
    bind_track(track, r)
        .bind(10, std::string_view("local_ok"))
        .bind(11, 1.0)
        .bind_null(12)
        .bind_null(13)
        .bind_null(14)
        .bind_null(15)
        .bind_null(16)
        .bind_null(17);
    must(track.run());
    source.bind(1, r.uuid).bind(2, root_id).bind(3, r.source_path).bind(4, r.file_name).bind(5, r.size);
    must(source.run());
  }
  must(c.exec("COMMIT"));
  return seconds_since(t0);
}

// The upsert's growth from `kTracks` to `kLarge` tracks: ours, each run through a fresh
// host, against the bare statements, each run on a fresh copy of the empty database, the
// two taking turns so that the machine's load falls on both alike. One upsert of either
// size can meet a disk stall of a second or more, and two of three runs can (a median then
// keeps one): a stall only adds, so each growth compares the best of five.
struct Growth {
  std::vector<double> ours_small, ours_large, bare_small, bare_large;
  double large_peak = 0, large_request = 0;
};

void growth_lines(const Growth& g) {
  const auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  const double ours_small = best(g.ours_small), ours_large = best(g.ours_large);
  const double bare_small = best(g.bare_small), bare_large = best(g.bare_large);
  const double ours = ours_large / ours_small, bare = bare_large / bare_small;
  std::printf("upsert of %d tracks against %d (best of %zu runs each):\n", kLarge, kTracks, g.ours_large.size());
  std::printf("%-34s %.3f s / %.3f s = %.2fx   (runs %s s, of %d tracks %s s)\n", "  ours through the host",
              ours_large, ours_small, ours, runs_text(g.ours_large).c_str(), kTracks, runs_text(g.ours_small).c_str());
  std::printf("%-34s %.3f s / %.3f s = %.2fx   (runs %s s, of %d tracks %s s)\n", "  bare statements", bare_large,
              bare_small, bare, runs_text(g.bare_large).c_str(), kTracks, runs_text(g.bare_small).c_str());
  std::printf("%-34s ours %.2fx   %-22s %.2fx   ratio %.2f\n", "  growth", ours, "bare statements", bare, ours / bare);
  bar_line("upsert growth", ours / bare <= 1.2, "at most 1.2x the bare statements' growth");
}

// Fills `g` to five runs of each: ours in fresh hosts (the last large one in `last`, left
// running, when one is given), the bare statements in between.
int upsert_growth(const fs::path& empty_db, Growth& g, test::BridgeProcess* last) {
  constexpr int kGrowthRuns = 5;
  const auto ours_afresh = [&](int count, std::vector<double>& times) -> bool {
    test::TempDir fresh;
    test::BridgeProcess again(fresh.path());
    again.keep_raw_lines();
    auto done = bridge_upsert(again, count);
    again.close_and_wait();
    if (!done) return false;
    times.push_back(done->seconds);
    if (count == kLarge) {
      g.large_peak = std::max(g.large_peak, done->peak);
      g.large_request = done->request;
    }
    return true;
  };
  while (g.ours_small.size() < kGrowthRuns)
    if (!ours_afresh(kTracks, g.ours_small)) return 1;
  for (int run = 0; run < kGrowthRuns; ++run) {
    g.bare_small.push_back(bare_upsert(empty_db, kTracks));
    g.bare_large.push_back(bare_upsert(empty_db, kLarge));
    if (run + 1 < kGrowthRuns || last == nullptr) {
      if (!ours_afresh(kLarge, g.ours_large)) return 1;
      continue;
    }
    auto done = bridge_upsert(*last, kLarge);
    if (!done) return 1;
    g.ours_large.push_back(done->seconds);
    g.large_peak = std::max(g.large_peak, done->peak);
    g.large_request = done->request;
  }
  return 0;
}

// The growth alone (for working on the upsert).
int growth_only() {
  bench::print_build_kind("store_bench");
  test::TempDir empty_home;
  const auto empty_db = empty_catalog(empty_home.path());
  if (!empty_db) return wrong("no empty catalog for the bare statements");
  Growth g;
  if (int r = upsert_growth(*empty_db, g, nullptr)) return r;
  growth_lines(g);
  return all_met ? 0 : 1;
}

int through_bridge(const InProcess& ip) {
  std::optional<BridgeUpsert> small;
  // The upsert and the list end to end, as a script or the page reaches the store: the
  // request line in, the answer line out (to its last byte).
  {
    test::TempDir home;
    test::BridgeProcess bridge(home.path());
    bridge.keep_raw_lines();
    small = bridge_upsert(bridge, kTracks);
    if (!small) return 1;
    auto t0 = Clock::now();
    bridge.send_line(R"({"id":3,"cmd":"catalog_list_tracks","args":{}})");
    auto down = bridge.wait_raw_line();
    const double bridge_list = seconds_since(t0);
    if (!down || down->size() < ip.list_bytes) return wrong("list through the bridge failed");
    std::size_t shell_bytes = 0;
    const double shell_json = run_shell(ip.base_db, std::string(".mode json\n") + kListQuery, &shell_bytes);
    std::printf("through the JSON-lines host (sorvanta-bridge):\n");
    ratio_line("  catalog_upsert_tracks", small->seconds, ip.base_upsert, "prepared statements");
    bar_line("upsert through the host", small->seconds / ip.base_upsert <= 1.0, "at most 1.0x prepared statements");
    ratio_line("  catalog_list_tracks, last byte", bridge_list, shell_json, "sqlite3 shell -json");
    std::printf("%-34s %.1f MB, the shell's JSON %.1f MB\n", "  answer line", down->size() / 1e6, shell_bytes / 1e6);
    bar_line("list through the host", bridge_list / shell_json <= 1.3, "at most 1.3x the shell");
    bridge.close_and_wait();
  }
  // A library four times as large: the upsert grows with its rows and the host's memory
  // with the request; then the covers of all its tracks.
  test::TempDir empty_home;
  const auto empty_db = empty_catalog(empty_home.path());
  if (!empty_db) return wrong("no empty catalog for the bare statements");
  Growth g;
  g.ours_small.push_back(small->seconds);
  // The last large one stays running for the covers.
  test::TempDir home;
  test::BridgeProcess bridge(home.path());
  bridge.keep_raw_lines();
  if (int r = upsert_growth(*empty_db, g, &bridge)) return r;
  growth_lines(g);
  std::printf("%-34s %.0f MB, %.2fx the request of %.0f MB\n", "  host's peak memory", g.large_peak / 1e6,
              g.large_peak / g.large_request, g.large_request / 1e6);
  bar_line("host's peak memory", g.large_peak / g.large_request <= 1.6, "at most 1.6x the request");
  if (int r = spaced_on_a_line()) return r;
  if (int r = covers(bridge, home.path() / "com.sorvanta.desktop" / "sorvanta_metadata.db", kLarge)) return r;
  bridge.close_and_wait();
  return through_http();
}

int run_all() {
  bench::print_build_kind("store_bench");
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  InProcess ip;
  ip.base_db = tmp.path() / "baseline.db";
  if (int r = in_process(dir, ip.base_db, ip)) return r;

  // The list's memory, in a fresh process on this data (this one holds it no longer).
  std::fflush(stdout);
  platform::ProcessSpec child{"/proc/self/exe", {"list-memory", dir.string()}};
  child.inherit_output = true;
  auto r = platform::run_process(child);
  if (!r || !r->success()) all_met = false;

  if (int b = through_bridge(ip)) return b;
  return all_met ? 0 : 1;
}

// The legacy import alone, on a store with nothing else in it (for working on the import).
int legacy_only() {
  bench::print_build_kind("store_bench");
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  test::AppFixture app({&store::register_store}, dir);
  if (!app.invoke("catalog_upsert_source_root", {{"path", kRoot}})) return wrong("no source root");
  const fs::path base_db = tmp.path() / "baseline.db";
  if (int r = baseline_database(dir, base_db)) return r;
  if (int r = legacy_import(app, dir, base_db)) return r;
  return all_met ? 0 : 1;
}

int list_memory(const fs::path& dir) {
  test::AppFixture app({&store::register_store}, dir);
  // Start the peak count here: what came before is not the list's.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = rss_kib("VmRSS:");
  auto t0 = Clock::now();
  // As a host receives it: ready text, sent as it is.
  auto listed = app.invoke_raw("catalog_list_tracks", "{}");
  const double took = seconds_since(t0);
  const long peak = rss_kib("VmHWM:");
  if (!listed) return wrong("list failed");
  const std::string_view text = platform::ready_text(*listed);
  if (std::count(text.begin(), text.end(), '{') < kTracks) return wrong("the list lacks tracks");
  const double peak_bytes = (peak - before) * 1024.0;
  std::printf("%-34s %.3f s, peak %.1f MB for a %.1f MB answer: %.2fx\n", "catalog_list_tracks memory", took,
              peak_bytes / 1e6, text.size() / 1e6, peak_bytes / text.size());
  bar_line("list peak memory", peak_bytes / text.size() <= 1.3, "at most 1.3x the answer");
  return all_met ? 0 : 1;
}

// Where the in-process time of the two large paths goes: the request read, the records,
// the statements; the list as text, as records and as the bare query.
int phases() {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  test::AppFixture app({&store::register_store}, dir);
  if (!app.invoke("catalog_upsert_source_root", {{"path", kRoot}})) return 1;
  const std::string body = request_body(kTracks);
  for (int round = 0; round < 2; ++round) {
    std::string request;
    platform::reserve_large(request, body.size() + ParsedJson::padding());
    request = body;
    auto t0 = Clock::now();
    auto payload = platform::CallPayload::from_body(std::move(request));
    double a = seconds_since(t0);
    t0 = Clock::now();
    std::vector<store::CatalogTrackView> recs;
    for (auto m : payload.args()->members())
      if (m.key == "tracks") recs = JsonCodec<std::vector<store::CatalogTrackView>>::read(m.value);
    double b = seconds_since(t0);
    t0 = Clock::now();
    auto n = store::upsert_catalog_tracks(recs);
    double c = seconds_since(t0);
    std::printf("upsert %d: read %.3f s, records %.3f s, statements %.3f s (%s)\n", round + 1, a, b, c,
                n ? "ok" : n.error().c_str());
  }
  auto t0 = Clock::now();
  auto listed = store::list_catalog_tracks_text();
  std::printf("list as text %.3f s\n", seconds_since(t0));
  t0 = Clock::now();
  auto recs = store::list_catalog_tracks();
  std::printf("list as records %.3f s\n", seconds_since(t0));
  {
    auto c = store::sql::Conn::open((dir / "sorvanta_metadata.db").string());
    auto st = store::sql::Stmt::prepare(*c, kListQuery);
    t0 = Clock::now();
    std::size_t rows = 0;
    while (st->step().value_or(false)) ++rows;
    std::printf("bare query %.3f s (%zu rows)\n", seconds_since(t0), rows);
  }
  (void)listed;
  (void)recs;
  return 0;
}

// The longest time the database's write lock is held while it runs: a connection of its
// own tries to take the lock, without waiting, again and again; the longest stretch in which
// it cannot is the longest hold (to within one try).
class LockWatch {
 public:
  explicit LockWatch(const fs::path& db) : conn_(open_plain(db)) {
    sqlite3_busy_timeout(conn_.get(), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~LockWatch() { stop(); }
  // The longest hold since the last call.
  double take() {
    std::lock_guard lock(mutex_);
    return std::exchange(longest_, 0.0);
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    auto free_at = Clock::now();
    bool held = false;
    while (running_) {
      const bool got = static_cast<bool>(conn_.exec("BEGIN IMMEDIATE"));
      const auto now = Clock::now();
      if (got) {
        (void)conn_.exec("ROLLBACK");
        if (held) {
          std::lock_guard lock(mutex_);
          longest_ = std::max(longest_, std::chrono::duration<double>(now - free_at).count());
        }
        held = false;
        free_at = Clock::now();
      } else {
        held = true;
      }
      // Room for the others to take the lock between two tries.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  store::sql::Conn conn_;
  std::thread thread_;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  double longest_ = 0;
};

// The program's other writers, each kind in a loop of its own: each write's wait (its
// time to the answer) and its failures.
class Writers {
 public:
  explicit Writers(test::AppFixture& app) : app_(app) {
    auto job = app.invoke("enqueue_job", {{"request", {{"jobType", "bench"}}}});
    job_ = job ? (*job)["id"].get<std::string>() : "";
    (void)app.invoke("db_save_enriched_track",
                     {{"track", {{"fingerprint", "bench-fp"}, {"sha256", "s"}, {"title", "T"}, {"artist", "A"},
                                 {"genres", Json::array()}, {"source_path", "/s"}, {"file_name", "s"},
                                 {"extension", "flac"}}}});
    const std::vector<std::function<platform::Answer(int)>> kinds = {
        [this](int i) { return app_.invoke("set_app_setting", {{"key", "bench"}, {"value", std::to_string(i)}}); },
        [this](int i) { return app_.invoke("update_job", {{"request", {{"id", job_}, {"currentCount", i}}}}); },
        [this](int i) {
          return app_.invoke("db_save_fingerprint_cache",
                             {{"cache", {{"fingerprint", "bench-fp"}, {"last_lookup_at", i}, {"lookup_score", 1}}}});
        },
        [this](int i) {
          return app_.invoke("catalog_replace_playlists",
                             {{"playlists", {{{"id", "p"}, {"name", std::to_string(i)}, {"trackIds", {row_at(1).uuid}}}}}});
        },
    };
    for (const auto& kind : kinds)
      threads_.emplace_back([this, kind] {
        for (int i = 0; running_; ++i) {
          const auto t0 = Clock::now();
          auto a = kind(i);
          const double waited = seconds_since(t0);
          std::lock_guard lock(mutex_);
          worst_ = std::max(worst_, waited);
          ++writes_;
          if (!a) ++failed_, last_error_ = a.error();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
  }
  ~Writers() { stop(); }
  void stop() {
    running_ = false;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  double worst() const { return worst_; }
  int writes() const { return writes_; }
  int failed() const { return failed_; }
  const std::string& last_error() const { return last_error_; }

 private:
  test::AppFixture& app_;
  std::string job_;
  std::vector<std::thread> threads_;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  double worst_ = 0;
  int writes_ = 0, failed_ = 0;
  std::string last_error_;
};

// The page's save of a large library (its whole list, after every change): the write lock's
// longest hold in a save that changes nothing and in one that changes a few tracks, against
// the first save of the same list; and the worst wait of the program's other writers beside
// repeated saves, against that first save's hold (what each save would hold them for if it
// wrote every record again).
int save_lock() {
  bench::print_build_kind("store_bench");
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  test::AppFixture app({&store::register_store}, dir);
  if (!app.invoke("catalog_upsert_source_root", {{"path", kRoot}})) return wrong("no source root");
  const int count = kLarge;
  LockWatch watch(dir / "sorvanta_metadata.db");
  const auto save = [&](std::string body, int expected) -> std::optional<double> {
    (void)watch.take();
    auto answer = app.invoke_text("catalog_upsert_tracks", std::move(body));
    if (!answer || *answer != expected) {
      std::fprintf(stderr, "save failed: %s\n", answer ? answer->dump().c_str() : answer.error().c_str());
      return std::nullopt;
    }
    return watch.take();
  };
  // A few tracks changed from one round to the next: titles, and the last file moved to a
  // track new in that round (its previous track, left without files, goes).
  int round = 0;
  const auto few_changed = [&](int i, Row& r) {
    if (i % (count / 8) == 3) r.title += " (edit " + std::to_string(round) + ")";
    if (i == count - 1) r.uuid = row_at(count + round).uuid, r.content_id += "-" + std::to_string(round);
  };
  const auto body = [&] { return request_body(count, false, few_changed); };
  std::printf("whole-list saves of %d tracks:\n", count);
  const auto first = save(body(), count);
  if (!first) return wrong("the first save failed");
  constexpr int kRuns = 3;
  std::vector<double> unchanged, changed;
  for (int run = 0; run < kRuns; ++run) {
    const auto u = save(body(), count);
    if (!u) return wrong("a repeat save failed");
    unchanged.push_back(*u);
    ++round;
    const auto c = save(body(), count);
    if (!c) return wrong("a save with a few changes failed");
    changed.push_back(*c);
  }
  // Each moved file's previous track went: the catalog holds as many tracks as the list.
  {
    auto c = open_plain(dir / "sorvanta_metadata.db");
    auto st = prepared(c, "SELECT count(*) FROM catalog_tracks");
    if (!st.step().value_or(false) || st.int64(0).value_or(0) != count) return wrong("the saves left other tracks");
  }
  const auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  const auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  // A stall of the disk only adds: the best of the runs is compared. Every row's time is
  // written again whatever changed, so a repeat save still writes every page of the two
  // tables (the first save writes those and the indexes' pages besides).
  ratio_line("lock held, save unchanged", best(unchanged), *first, "first save's hold");
  std::printf("%-34s %s s (worst %.3f)\n", "  runs", runs_text(unchanged).c_str(), worst(unchanged));
  bar_line("lock held, save unchanged", best(unchanged) / *first <= 0.7, "at most 0.7x the first save's hold");
  ratio_line("lock held, a few tracks changed", best(changed), *first, "first save's hold");
  std::printf("%-34s %s s (worst %.3f)\n", "  runs", runs_text(changed).c_str(), worst(changed));
  bar_line("lock held, a few changed", best(changed) / *first <= 0.7, "at most 0.7x the first save's hold");

  // Repeated saves back to back, the writers of every kind beside them.
  Writers writers(app);
  for (int run = 0; run < kRuns; ++run) {
    ++round;
    if (!save(body(), count)) return wrong("a save beside the writers failed");
  }
  writers.stop();
  ratio_line("writers' worst wait beside saves", writers.worst(), *first, "first save's hold");
  std::printf("%-34s %d writes, %d failed%s%s\n", "  writers", writers.writes(), writers.failed(),
              writers.failed() ? ", the last: " : "", writers.last_error().c_str());
  if (writers.writes() == 0) return wrong("no writer wrote");
  // A writer's worst wait is a save's hold and then its own commit's sync, which waits for
  // the disk to take the pages the save has just put in the log (most of a gigabyte here):
  // that flush is no part of any hold of the lock, and seconds long when the disk is slow.
  bar_line("writers beside the saves", writers.failed() == 0 && writers.worst() / *first <= 1.25,
           "none fails, the worst wait at most 1.25x the first save's hold");
  return all_met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "run";
  if (mode == "phases") return phases();
  if (mode == "growth") return growth_only();
  if (mode == "legacy") return legacy_only();
  if (mode == "save") return save_lock();
  if (mode == "http") return through_http() != 0 || !all_met;
  if (mode == "spaced") return spaced_on_a_line() != 0 || http_upsert(2 * kTracks, true) != 0 || !all_met;
  if (mode == "covers") {
    test::TempDir home;
    test::BridgeProcess bridge(home.path());
    bridge.keep_raw_lines();
    bridge.send_line(R"({"id":1,"cmd":"get_build_info","args":{}})");
    if (!bridge.wait_raw_line()) return 1;
    if (int r = covers(bridge, home.path() / "com.sorvanta.desktop" / "sorvanta_metadata.db", kLarge)) return r;
    bridge.close_and_wait();
    return all_met ? 0 : 1;
  }
  if (mode == "list-memory" && argc > 2) return list_memory(argv[2]);
  return run_all();
}
