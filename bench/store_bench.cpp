// The library store's figures, each beside a baseline measured in the same run:
//   store_bench run        upsert and list of 50,000 catalog tracks through the router
//                          against the sqlite3 shell, writers during the upsert, and the
//                          legacy import of 50,000 entries (first and repeat run); then
//                          the upsert and the list end to end through the JSON-lines host
//                          (the bridge), against the shell's own JSON output
//   store_bench phases     where the in-process time of the upsert and the list goes
//   store_bench list-memory DIR
//                          peak memory of one 50,000-track list in a fresh process,
//                          against the size of its JSON answer
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/build_kind.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "store/internal.hpp"
#include "tests/support/bridge_process.hpp"
#include "tests/support/fixture.hpp"

using namespace svt;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// SVT_BENCH_TRACKS makes a quicker run for working on the store.
const int kTracks = [] {
  const char* n = std::getenv("SVT_BENCH_TRACKS");
  return n ? std::atoi(n) : 50000;
}();

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string fingerprint_for(int i) {
  // About the length of a real compressed fingerprint of a few minutes of audio.
  std::string fp = "AQADtEmUaEmSJEmS" + std::to_string(i);
  while (fp.size() < 2000) fp += "kVWUhEmSQAh4I1EyRHmSHz8u9DlefHmRhwea";
  return fp;
}

Json make_tracks(const std::string& title) {
  Json out = Json::array();
  for (int i = 0; i < kTracks; ++i) {
    const std::string n = std::to_string(i);
    out.push_back({{"trackUuid", "3f6c2a8e-1b7d-4c55-9e0a-" + std::string(12 - std::min<std::size_t>(12, n.size()), '0') + n},
                   {"contentId", std::string(58, 'a') + n},
                   {"title", title + " " + n},
                   {"artist", "Artist " + std::to_string(i % 500)},
                   {"album", "Album " + std::to_string(i % 4000)},
                   {"year", 1970 + i % 50},
                   {"genres", {"Rock", "Alternative"}},
                   {"durationSeconds", 180.0 + i % 120},
                   {"fingerprint", fingerprint_for(i)},
                   {"metadataState", "local_ok"},
                   {"metadataConfidence", 1},
                   {"sourcePath", "/home/user/Music/Artist " + std::to_string(i % 500) + "/Album/" + n + " Track.flac"},
                   {"fileName", n + " Track.flac"},
                   {"extension", "flac"},
                   {"fileSizeBytes", 30000000 + i},
                   {"sourceRootPath", "/home/user/Music"}});
  }
  return out;
}

std::string sql_text(const Json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_string()) {
    std::string s = "'";
    for (char c : v.get<std::string>()) {
      if (c == '\'') s += '\'';
      s += c;
    }
    return s + "'";
  }
  return v.dump();
}

// The same inserts as the store's upsert, as one script for the sqlite3 shell.
std::string shell_upsert_script(const Json& tracks) {
  std::string sql = "PRAGMA foreign_keys = ON;\nBEGIN DEFERRED;\n";
  for (const auto& t : tracks) {
    sql += "INSERT INTO catalog_tracks (track_uuid, content_id, title, artist, album, year, genres, duration_seconds, "
           "fingerprint, metadata_state, metadata_confidence, updated_at) VALUES (" +
           sql_text(t["trackUuid"]) + "," + sql_text(t["contentId"]) + "," + sql_text(t["title"]) + "," +
           sql_text(t["artist"]) + "," + sql_text(t["album"]) + "," + sql_text(t["year"]) + "," +
           sql_text(t["genres"].dump()) + "," + sql_text(t["durationSeconds"]) + "," + sql_text(t["fingerprint"]) +
           "," + sql_text(t["metadataState"]) + "," + sql_text(t["metadataConfidence"]) +
           ",strftime('%s','now')) ON CONFLICT(track_uuid) DO UPDATE SET content_id = excluded.content_id, "
           "title = excluded.title, artist = excluded.artist, album = excluded.album, year = excluded.year, "
           "genres = excluded.genres, duration_seconds = excluded.duration_seconds, "
           "fingerprint = COALESCE(excluded.fingerprint, catalog_tracks.fingerprint), "
           "metadata_state = excluded.metadata_state, metadata_confidence = excluded.metadata_confidence, "
           "updated_at = excluded.updated_at;\n";
    sql += "INSERT INTO track_sources (track_uuid, source_root_id, path, file_name, extension, size_bytes, available, "
           "last_seen_at) VALUES (" +
           sql_text(t["trackUuid"]) + ",(SELECT id FROM source_roots WHERE path = " + sql_text(t["sourceRootPath"]) +
           ")," + sql_text(t["sourcePath"]) + "," + sql_text(t["fileName"]) + "," + sql_text(t["extension"]) + "," +
           sql_text(t["fileSizeBytes"]) +
           ",1,strftime('%s','now')) ON CONFLICT(path) DO UPDATE SET track_uuid = excluded.track_uuid, "
           "source_root_id = excluded.source_root_id, file_name = excluded.file_name, extension = excluded.extension, "
           "size_bytes = excluded.size_bytes, available = 1, last_seen_at = excluded.last_seen_at;\n";
  }
  return sql + "COMMIT;\n";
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

void ratio_line(const char* what, double ours, double base, const char* base_name) {
  std::printf("%-34s ours %8.3f s   %-22s %8.3f s   ratio %.2f\n", what, ours, base_name, base, ours / base);
}

void bar_line(const char* what, bool met, const char* bar) {
  std::printf("  %-32s %s (bar: %s)\n", what, met ? "within the bar" : "OUTSIDE THE BAR", bar);
}

int run_all() {
  bench::print_build_kind("store_bench");
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  test::AppFixture app({&store::register_store}, dir);
  if (!app.invoke("catalog_upsert_source_root", {{"path", "/home/user/Music"}})) return 1;

  // The shell's database: the same schema and root, empty.
  const fs::path base_db = tmp.path() / "baseline.db";
  {
    auto c = store::sql::Conn::open((dir / "sorvanta_metadata.db").string());
    auto r = c->exec(("VACUUM INTO '" + base_db.string() + "'").c_str());
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
  }
  run_shell(base_db, "PRAGMA journal_mode = WAL;\n");

  const Json tracks = make_tracks("Title");
  const std::string body = Json{{"tracks", tracks}}.dump();
  const std::string script = shell_upsert_script(tracks);
  std::printf("catalog: %d tracks, each with a 2,000-character fingerprint, request %.1f MB\n", kTracks,
              body.size() / 1e6);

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

  // The request as a host hands it over: its own buffer, with room for the reader's
  // padding, read in place.
  std::string request;
  platform::reserve_large(request, body.size() + ParsedJson::padding());
  request = body;
  auto t0 = Clock::now();
  auto answer = app.invoke_text("catalog_upsert_tracks", std::move(request));
  const double ours_upsert = seconds_since(t0);
  writing = false;
  writers.join();
  if (!answer || *answer != kTracks) {
    std::fprintf(stderr, "upsert failed: %s\n", answer ? answer->dump().c_str() : answer.error().c_str());
    return 1;
  }
  const double base_upsert = run_shell(base_db, script);
  ratio_line("catalog_upsert_tracks", ours_upsert, base_upsert, "sqlite3 shell");
  std::printf("%-34s %.3f s\n", "  upsert wall time", ours_upsert);
  bar_line("upsert", ours_upsert < 1.6 && ours_upsert / base_upsert < 0.6, "under 1.6 s and under 0.6x the shell");
  std::printf("%-34s %d writes, %d \"database is locked\", %d other errors, worst sync stall %.3f s (goal under 0.2 s)\n",
              "  writers during the upsert", writes.load(), locked.load(), other_errors.load(), worst_sync);

  t0 = Clock::now();
  auto listed = app.invoke_raw("catalog_list_tracks", "{}");
  const double ours_list = seconds_since(t0);
  // The answer is its text already: what a host sends.
  const std::string_view text = listed ? platform::ready_text(*listed) : std::string_view();
  const double ours_list_text = seconds_since(t0);
  if (!listed || text.empty()) {
    std::fprintf(stderr, "list failed\n");
    return 1;
  }
  const double base_list = run_shell(base_db, std::string(".output /dev/null\n") + kListQuery);
  ratio_line("catalog_list_tracks", ours_list, base_list, "sqlite3 shell");
  ratio_line("  with the answer written as text", ours_list_text, base_list, "sqlite3 shell");
  std::printf("%-34s %.1f MB\n", "  answer", text.size() / 1e6);
  bar_line("list as text", ours_list_text / base_list <= 1.3, "at most 1.3x the shell");

  // The legacy fingerprint map: first run stores every entry, a repeat run none.
  {
    std::ofstream out(dir / "fingerprints.json");
    Json map = Json::object();
    for (int i = 0; i < kTracks; ++i) map["legacy-track-" + std::to_string(i)] = fingerprint_for(i);
    out << map.dump();
  }
  std::string legacy_sql = "BEGIN;\n";
  for (int i = 0; i < kTracks; ++i)
    legacy_sql += "INSERT OR IGNORE INTO enriched_tracks (fingerprint, sha256, track_id, title, artist, genres, "
                  "source_path, file_name, extension, enriched_at, updated_at) VALUES (" +
                  sql_text(fingerprint_for(i)) + ",'','legacy-track-" + std::to_string(i) +
                  "','','','[]','','','',strftime('%s','now'),strftime('%s','now'));\n";
  legacy_sql += "COMMIT;\n";
  t0 = Clock::now();
  auto first = app.invoke("db_migrate_from_legacy");
  const double ours_first = seconds_since(t0);
  t0 = Clock::now();
  auto repeat = app.invoke("db_migrate_from_legacy");
  const double ours_repeat = seconds_since(t0);
  if (!first || *first != kTracks || !repeat || *repeat != 0) {
    std::fprintf(stderr, "legacy import failed\n");
    return 1;
  }
  const double base_first = run_shell(base_db, legacy_sql);
  const double base_repeat = run_shell(base_db, legacy_sql);
  ratio_line("db_migrate_from_legacy first run", ours_first, base_first, "sqlite3 shell");
  ratio_line("db_migrate_from_legacy repeat run", ours_repeat, base_repeat, "sqlite3 shell");
  std::printf("%-34s %.3f s\n", "  repeat wall time", ours_repeat);
  bar_line("legacy repeat run", ours_repeat < 0.5, "under 0.5 s");

  // End to end through the JSON-lines host, as a script or the page reaches the store:
  // the request line in, the answer line out (to its last byte).
  {
    test::TempDir home;
    test::BridgeProcess bridge(home.path());
    bridge.keep_raw_lines();
    bridge.send_line(R"({"id":1,"cmd":"catalog_upsert_source_root","args":{"path":"/home/user/Music"}})");
    if (!bridge.wait_raw_line()) return 1;
    const std::string line = R"({"id":2,"cmd":"catalog_upsert_tracks","args":)" + body + "}";
    t0 = Clock::now();
    bridge.send_line(line);
    auto up = bridge.wait_raw_line();
    const double bridge_upsert = seconds_since(t0);
    if (!up || up->find("\"ok\":" + std::to_string(kTracks)) == std::string::npos) {
      std::fprintf(stderr, "upsert through the bridge failed: %s\n", up ? up->substr(0, 300).c_str() : "no answer");
      return 1;
    }
    t0 = Clock::now();
    bridge.send_line(R"({"id":3,"cmd":"catalog_list_tracks","args":{}})");
    auto down = bridge.wait_raw_line();
    const double bridge_list = seconds_since(t0);
    if (!down || down->size() < text.size()) {
      std::fprintf(stderr, "list through the bridge failed\n");
      return 1;
    }
    std::size_t shell_bytes = 0;
    const double shell_json = run_shell(base_db, std::string(".mode json\n") + kListQuery, &shell_bytes);
    std::printf("through the JSON-lines host (sorvanta-bridge):\n");
    ratio_line("  catalog_upsert_tracks", bridge_upsert, base_upsert, "sqlite3 shell");
    bar_line("upsert through the host", bridge_upsert < 1.6 && bridge_upsert / base_upsert < 0.6,
             "under 1.6 s and under 0.6x the shell");
    ratio_line("  catalog_list_tracks, last byte", bridge_list, shell_json, "sqlite3 shell -json");
    std::printf("%-34s %.1f MB, the shell's JSON %.1f MB\n", "  answer line", down->size() / 1e6, shell_bytes / 1e6);
    bar_line("list through the host", bridge_list / shell_json <= 1.3, "at most 1.3x the shell");
    bridge.close_and_wait();
  }

  // The list's memory, in a fresh process on this data.
  std::fflush(stdout);
  platform::ProcessSpec child{"/proc/self/exe", {"list-memory", dir.string()}};
  child.inherit_output = true;
  auto r = platform::run_process(child);
  return r && r->success() ? 0 : 1;
}

long rss_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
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
  if (!listed) return 1;
  const std::string_view text = platform::ready_text(*listed);
  const double peak_bytes = (peak - before) * 1024.0;
  std::printf("%-34s %.3f s, peak %.1f MB for a %.1f MB answer: %.2fx\n", "catalog_list_tracks memory", took,
              peak_bytes / 1e6, text.size() / 1e6, peak_bytes / text.size());
  bar_line("list peak memory", peak_bytes / text.size() <= 1.3, "at most 1.3x the answer");
  if (std::getenv("SVT_BENCH_DETAIL")) {
    auto c = store::sql::Conn::open((dir / "sorvanta_metadata.db").string());
    auto st = store::sql::Stmt::prepare(*c, kListQuery);
    t0 = Clock::now();
    std::size_t rows = 0;
    while (st->step().value_or(false)) ++rows;
    std::printf("  detail: bare query %.3f s (%zu rows)\n", seconds_since(t0), rows);
    t0 = Clock::now();
    auto records = store::list_catalog_tracks();
    std::printf("  detail: records %.3f s\n", seconds_since(t0));
    t0 = Clock::now();
    auto again = app.invoke("catalog_list_tracks");
    std::printf("  detail: command %.3f s\n", seconds_since(t0));
    (void)again;
  }
  return 0;
}

// Where the in-process time of the two large paths goes: the request read, the records,
// the statements; the list as text, as records and as the bare query.
int phases() {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  test::AppFixture app({&store::register_store}, dir);
  if (!app.invoke("catalog_upsert_source_root", {{"path", "/home/user/Music"}})) return 1;
  const Json tracks = make_tracks("Title");
  const std::string body = Json{{"tracks", tracks}}.dump();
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

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "run";
  if (mode == "phases") return phases();
  if (mode == "list-memory" && argc > 2) return list_memory(argv[2]);
  return run_all();
}
