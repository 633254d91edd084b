// The store under load and under a hard kill: many async commands at once, and a crash in
// the middle of a big catalog write.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/process.hpp"
#include "store/store.hpp"
#include "store/test_util.hpp"
#include "tests/support/bridge_process.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/json_spacing.hpp"

namespace svt::store {
namespace {

using namespace svt::store::testing;
namespace fs = std::filesystem;

Json tracks(int from, int count, const std::string& title) {
  Json out = Json::array();
  for (int i = from; i < from + count; ++i) {
    const std::string n = std::to_string(i);
    out.push_back({{"trackUuid", "track-" + n}, {"contentId", "content-" + n}, {"title", title + " " + n},
                   {"artist", "Artist " + std::to_string(i % 97)}, {"album", "Album " + std::to_string(i % 13)},
                   {"year", 1990 + i % 30}, {"genres", {"Rock", "Pop"}}, {"durationSeconds", 180.5},
                   {"metadataState", "local_ok"}, {"metadataConfidence", 1},
                   {"sourcePath", "/music/" + n + ".mp3"}, {"fileName", n + ".mp3"}, {"extension", "mp3"},
                   {"fileSizeBytes", 4000000 + i}, {"sourceRootPath", "/music"}});
  }
  return out;
}

TEST(StoreLoad, TwoHundredConcurrentAsyncCommandsEachAnsweredOnce) {
  test::AppFixture app({&register_store});
  ok(app.invoke("catalog_upsert_source_root", {{"path", "/music"}}));
  ok(app.invoke("catalog_upsert_tracks", {{"tracks", tracks(0, 200, "base")}}));
  const std::string job = ok(app.invoke("enqueue_job", {{"request", {{"jobType", "scan"}}}}))["id"];

  constexpr int kCalls = 200;
  // Shared with the replies: a reply that comes after the test has given up lands here.
  struct Replies {
    std::mutex m;
    std::condition_variable cv;
    std::map<int, std::vector<platform::Answer>> answers;
    int answered = 0;
  };
  auto replies = std::make_shared<Replies>();
  for (int i = 0; i < kCalls; ++i) {
    std::string name;
    Json args = Json::object();
    switch (i % 8) {
      case 0: name = "catalog_upsert_tracks"; args = {{"tracks", tracks(i * 10, 50, "t")}}; break;
      case 1: name = "catalog_list_tracks"; break;
      case 2: name = "enqueue_job"; args = {{"request", {{"jobType", "convert"}}}}; break;
      case 3: name = "update_job"; args = {{"request", {{"id", job}, {"currentCount", i}}}}; break;
      case 4: name = "catalog_replace_playlists";
        args = {{"playlists", {{{"id", "p"}, {"name", std::to_string(i)}, {"trackIds", {"track-1", "track-2"}}}}}};
        break;
      case 5: name = "catalog_upsert_artifact";
        args = {{"artifact", {{"id", "a" + std::to_string(i)}, {"trackUuid", "track-3"}, {"presetId", "p"},
                              {"outputPath", "/out/" + std::to_string(i)}, {"sizeBytes", 1}, {"state", "done"}}}};
        break;
      case 6: name = "catalog_delete_artifacts"; args = {{"paths", {"/out/" + std::to_string(i - 1)}}}; break;
      default: name = "list_jobs"; break;
    }
    app.invoke_async(name, args, [replies, i](platform::Answer a) {
      std::lock_guard lock(replies->m);
      replies->answers[i].push_back(std::move(a));
      ++replies->answered;
      replies->cv.notify_all();
    });
  }
  std::unique_lock lock(replies->m);
  ASSERT_TRUE(replies->cv.wait_for(lock, std::chrono::seconds(60), [&] { return replies->answered >= kCalls; }))
      << replies->answered << " of " << kCalls << " calls answered";
  lock.unlock();
  // Late duplicates would land here.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  lock.lock();
  ASSERT_EQ(replies->answers.size(), static_cast<std::size_t>(kCalls));
  for (const auto& [i, got] : replies->answers) {
    ASSERT_EQ(got.size(), 1u) << "call " << i;
    EXPECT_TRUE(got[0].has_value()) << "call " << i << ": " << got[0].error();
  }
}

TEST(StoreProcess, AWholeLibraryWrittenIsInTheDatabaseFileOnceTheProgramHasEnded) {
  // A write far past the log's checkpoint size answers before its pages are copied into
  // the database file; the copy still ends before the program does, whether the input
  // ends right after the request or other commands read and write meanwhile. The file
  // alone, read without its log, then holds every row as written.
  test::TempDir home;
  const fs::path data = home.path() / "com.sorvanta.desktop";
  constexpr int kTracks = 20000;
  auto library = [](const std::string& title) {
    Json out = tracks(0, kTracks, title);
    for (auto& t : out) t["fingerprint"] = std::string(2000, 'f') + t["trackUuid"].get<std::string>();
    return out;
  };
  auto file_holds = [&](const std::string& title) {
    test::TempDir copy;
    fs::copy_file(data / "sorvanta_metadata.db", copy.path() / "sorvanta_metadata.db");
    auto c = open_file(copy.path());
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM catalog_tracks WHERE title LIKE '" + title + " %'"), kTracks) << title;
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM track_sources"), kTracks) << title;
    EXPECT_EQ(text(c, "PRAGMA integrity_check"), "ok") << title;
  };

  // The input ends with the request: the program ends as soon as it has answered.
  platform::ProcessSpec spec{(test::bin_dir() / "sorvanta-bridge").string()};
  spec.env = {{"XDG_DATA_HOME", home.path().string()}, {"SVT_BRIDGE_STDIO", "1"}};
  spec.input = Json{{"id", 1}, {"cmd", "catalog_upsert_source_root"}, {"args", {{"path", "/music"}}}}.dump() + "\n" +
               Json{{"id", 2}, {"cmd", "catalog_upsert_tracks"}, {"args", {{"tracks", library("first")}}}}.dump() +
               "\n";
  auto run = platform::run_process(spec);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->success()) << run->err;
  EXPECT_NE(run->out.find(R"({"id":2,"ok":)" + std::to_string(kTracks) + "}"), std::string::npos) << run->out;
  file_holds("first");

  // Commands right after the write, while its copy may still run.
  {
    test::BridgeProcess bridge(home.path());
    ASSERT_EQ(ok(bridge.invoke("catalog_upsert_tracks", {{"tracks", library("second")}})), kTracks);
    EXPECT_EQ(ok(bridge.invoke("catalog_list_tracks")).size(), static_cast<std::size_t>(kTracks));
    ok(bridge.invoke("set_app_setting", {{"key", "after"}, {"value", "1"}}));
    EXPECT_EQ(bridge.close_and_wait(), 0) << bridge.stderr_text();
  }
  file_holds("second");
}

TEST(StoreProcess, ACleanExitLeavesEverySavedChangeInTheDatabaseFileAlone) {
  // Many small writes, each far below the log's checkpoint size: without a checkpoint at
  // the end they would all stay in the log, and a copy of the database file alone would
  // hold no catalog. The program ends cleanly at the end of its input, and on SIGTERM and
  // SIGINT with its input still open, as a script or a terminal stops it.
  struct Ending {
    const char* how;
    std::function<int(test::BridgeProcess&)> end;
  };
  const Ending endings[] = {
      {"its input ends", [](test::BridgeProcess& b) { return b.close_and_wait(); }},
      {"SIGTERM", [](test::BridgeProcess& b) { return b.signal_and_wait(SIGTERM); }},
      {"SIGINT", [](test::BridgeProcess& b) { return b.signal_and_wait(SIGINT); }},
  };
  constexpr int kTracks = 3000, kPerCall = 100;
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.how);
    test::TempDir home;
    const fs::path data = home.path() / "com.sorvanta.desktop";
    {
      test::BridgeProcess bridge(home.path());
      ok(bridge.invoke("catalog_upsert_source_root", {{"path", "/music"}}));
      for (int from = 0; from < kTracks; from += kPerCall)
        ASSERT_EQ(ok(bridge.invoke("catalog_upsert_tracks", {{"tracks", tracks(from, kPerCall, "small")}})), kPerCall);
      ok(bridge.invoke("set_app_setting", {{"key", "last"}, {"value", "kept"}}));
      ok(bridge.invoke("enqueue_job", {{"request", {{"jobType", "scan"}}}}));
      EXPECT_EQ(ending.end(bridge), 0) << bridge.stderr_text();
    }
    std::error_code ec;
    const auto wal = data / "sorvanta_metadata.db-wal";
    EXPECT_EQ(fs::exists(wal) ? fs::file_size(wal, ec) : 0u, 0u) << "the log is empty after a clean exit";
    test::TempDir copy;
    fs::copy_file(data / "sorvanta_metadata.db", copy.path() / "sorvanta_metadata.db");
    {
      auto c = open_file(copy.path());
      EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM catalog_tracks WHERE title LIKE 'small %'"), kTracks);
      EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM track_sources"), kTracks);
      EXPECT_EQ(text(c, "SELECT value FROM app_settings WHERE key = 'last'"), "kept");
      EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM jobs"), 1);
      EXPECT_EQ(text(c, "PRAGMA integrity_check"), "ok");
    }
    // Read by another reader too: the sqlite3 shell, on a second copy of the file alone.
    test::TempDir second;
    fs::copy_file(data / "sorvanta_metadata.db", second.path() / "alone.db");
    auto shell = platform::run_process(
        {"sqlite3", {(second.path() / "alone.db").string(), "SELECT COUNT(*) FROM catalog_tracks WHERE title LIKE 'small %';"}});
    ASSERT_TRUE(shell.has_value()) << shell.error();
    EXPECT_EQ(shell->out, std::to_string(kTracks) + "\n") << shell->err;
  }
}

// What the catalog holds, timestamps aside: every row and the file counter, in row order.
std::string catalog_dump(const fs::path& data) {
  auto c = open_file(data);
  return text(c,
              "SELECT group_concat(r, char(10)) FROM ("
              "SELECT rowid || quote(track_uuid) || quote(content_id) || quote(title) || quote(artist) || "
              "quote(album) || quote(year) || quote(genres) || quote(duration_seconds) || quote(fingerprint) || "
              "quote(metadata_state) || quote(metadata_confidence) AS r FROM catalog_tracks "
              "UNION ALL SELECT id || quote(track_uuid) || quote(source_root_id) || quote(path) || "
              "quote(file_name) || quote(extension) || quote(size_bytes) || quote(available) FROM track_sources "
              "UNION ALL SELECT name || seq FROM sqlite_sequence)");
}

// A library whose request line is large enough to be written while it arrives, with texts
// that a reader cutting the line must not misread: quotes, backslashes, brackets and commas
// inside strings, non-ASCII text and escapes.
Json large_library(int from, int count, const std::string& title) {
  Json out = tracks(from, count, title);
  const std::string tricky[] = {"q\"uo\"te", "back\\slash\\", "],{\"tracks\":[", "}}]},", "日本語 ✓ 🎵",
                                "tab\tnew\nline", "\\\"", ""};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i]["fingerprint"] = std::string(2000, 'f') + out[i]["trackUuid"].get<std::string>();
    out[i]["album"] = tricky[i % std::size(tricky)];
  }
  return out;
}

std::string upsert_line(long id, const Json& tracks) {
  return Json{{"id", id}, {"cmd", "catalog_upsert_tracks"}, {"args", {{"tracks", tracks}}}}.dump();
}

// The same input given to two fresh programs, once as it is and once with a member of no
// meaning first in every line (a form that is never streamed): the answers, in order, and
// the catalog after.
struct TwoRuns {
  std::vector<std::string> streamed, ordinary;
  std::string streamed_catalog, ordinary_catalog;
};
// With `early`, the first line goes in two parts, and its writes must have begun before the
// second part is sent.
TwoRuns run_twice(const std::vector<std::string>& lines, bool end_without_newline = false, bool early = false) {
  TwoRuns out;
  for (bool plain : {false, true}) {
    test::TempDir home;
    const fs::path wal = home.path() / "com.sorvanta.desktop" / "sorvanta_metadata.db-wal";
    // The answers come in the order of the lines: each line waits for the one before.
    std::vector<std::string> answers;
    {
      test::BridgeProcess bridge(home.path());
      bridge.keep_raw_lines();
      bridge.send_line(R"({"id":0,"cmd":"catalog_upsert_source_root","args":{"path":"/music"}})");
      // Not kept: it carries the time of the call.
      (void)bridge.wait_raw_line();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string line = plain ? R"({"unused":0,)" + lines[i].substr(lines[i].find('{') + 1) : lines[i];
        if (early && i == 0 && !plain) {
          const std::size_t part = line.size() - (1u << 20);
          std::error_code ec;
          const auto before = fs::exists(wal, ec) ? fs::file_size(wal, ec) : 0;
          bridge.send_text(line.substr(0, part));
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (fs::file_size(wal, ec) < before + (1u << 20) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          EXPECT_GE(fs::file_size(wal, ec), before + (1u << 20)) << "no write before the line's end";
          bridge.send_line(line.substr(part));
        } else if (end_without_newline && i + 1 == lines.size()) {
          bridge.send_text(line);
          EXPECT_EQ(bridge.close_and_wait(), 0) << bridge.stderr_text();
        } else {
          bridge.send_line(line);
        }
        answers.push_back(bridge.wait_raw_line().value_or("<none>"));
      }
      EXPECT_EQ(bridge.close_and_wait(), 0) << bridge.stderr_text();
    }
    (plain ? out.ordinary : out.streamed) = answers;
    (plain ? out.ordinary_catalog : out.streamed_catalog) = catalog_dump(home.path() / "com.sorvanta.desktop");
  }
  return out;
}

TEST(StoreProcess, ALibraryWrittenWhileItsLineArrivesIsStoredAsTheWholeLineWouldBe) {
  // A first library, then a second call in which files move between tracks (their old
  // owners going), one path comes twice far apart, and a file has no root: the answers and
  // every stored row, ids and the file counter included, are those of the line read whole.
  Json first = large_library(0, 2600, "first");
  Json second = large_library(1000, 2600, "second");
  for (int i = 0; i < 300; ++i) second[i]["sourcePath"] = first[i]["sourcePath"];
  second[2500]["sourcePath"] = second[10]["sourcePath"];
  second[2501].erase("sourceRootPath");
  auto runs = run_twice({upsert_line(1, first), upsert_line(2, second),
                         R"({"id":3,"cmd":"catalog_list_tracks","args":{}})"},
                        false, true);
  ASSERT_EQ(runs.streamed.size(), 3u);
  EXPECT_EQ(runs.streamed[0], R"({"id":1,"ok":2600})");
  EXPECT_EQ(runs.streamed[1], R"({"id":2,"ok":2600})");
  EXPECT_TRUE(runs.streamed == runs.ordinary);
  EXPECT_GT(runs.streamed[2].size(), 4u << 20);
  EXPECT_FALSE(runs.streamed_catalog.empty());
  EXPECT_TRUE(runs.streamed_catalog == runs.ordinary_catalog);
}

TEST(StoreProcess, ALibraryLaidOutWithWhiteSpaceIsWrittenAsItArrivesAndStoredAsTheCompactOne) {
  // The same calls with white space between every token (as other writers lay JSON out;
  // none inside the strings, whose texts carry blanks, brackets and commas of their own):
  // each written while its line arrives, answered and stored as the compact lines are.
  const std::vector<std::string> compact{upsert_line(1, large_library(0, 2600, "first")),
                                         upsert_line(2, large_library(1000, 2600, "second")),
                                         R"({"id":3,"cmd":"catalog_list_tracks","args":{}})"};
  const auto reference = run_twice(compact, false, true);
  ASSERT_EQ(reference.streamed.size(), compact.size());
  EXPECT_EQ(reference.streamed[0], R"({"id":1,"ok":2600})");
  struct Case {
    const char* what;
    test::WhiteSpace layout;
    std::string lead, trail;
  };
  const Case cases[] = {
      {"a space after each comma and colon", {" ", " ", "", ""}, "", ""},
      {"tabs around every token", {"\t", "\t", "\t", "\t"}, "\t", "\t"},
      {"runs of blanks and returns", {" \t ", "  ", " \r ", "\r\t"}, "  ", " \r"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    for (const auto& l : compact) lines.push_back(c.lead + test::spaced_json(l, c.layout) + c.trail);
    ASSERT_NE(lines[0], compact[0]);
    auto runs = run_twice(lines, false, true);
    EXPECT_TRUE(runs.streamed == reference.streamed) << c.what << ": " << runs.streamed[0].substr(0, 300);
    EXPECT_TRUE(runs.ordinary == reference.streamed) << c.what;
    EXPECT_TRUE(runs.streamed_catalog == reference.streamed_catalog) << c.what;
    EXPECT_TRUE(runs.ordinary_catalog == reference.streamed_catalog) << c.what;
  }
}

TEST(StoreProcess, ALineThatCannotBeWrittenAsItArrivesIsAnsweredAsTheWholeLineWould) {
  // Each case: a large upsert line that goes wrong somewhere past its start. The answer
  // and the catalog after it are those of the same line read whole: an error leaves
  // nothing written, a line that is sound in another form is written once.
  const Json base = large_library(0, 2600, "t");
  const std::string line = upsert_line(7, base);
  const std::string without_end = line.substr(0, line.size() - 3);
  Json bad_item = base;
  bad_item[2400]["year"] = "nineteen";
  Json taken = base;
  taken[2500]["contentId"] = taken[3]["contentId"];
  Json deep = base;
  Json nested = Json::array();
  for (int i = 0; i < 100; ++i) nested = Json::array({nested});
  deep[2000]["extra"] = nested;
  struct Case {
    const char* what;
    std::string line;
    bool end_without_newline = false;
  };
  const Case cases[] = {
      {"an item the records cannot read, late in the list", upsert_line(7, bad_item)},
      {"a content id that another track holds, late in the list", upsert_line(7, taken)},
      {"another argument after the list", without_end + R"(],"more":1}})"},
      {"the list given twice", without_end + R"(],"tracks":[]}})"},
      {"a comma after the last item", without_end + ",]}}"},
      {"the line ends before the list does", without_end},
      {"text after the line's end", line + " "},
      {"an item nested deeper than the cutter follows", upsert_line(7, deep)},
      {"the input ends inside the line", without_end, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines{c.line};
    if (!c.end_without_newline) lines.push_back(R"({"id":8,"cmd":"catalog_list_tracks","args":{}})");
    auto runs = run_twice(lines, c.end_without_newline);
    ASSERT_EQ(runs.streamed.size(), lines.size()) << c.what;
    EXPECT_TRUE(runs.streamed == runs.ordinary) << c.what << ": " << runs.streamed[0].substr(0, 300) << " / "
                                                << runs.ordinary[0].substr(0, 300);
    EXPECT_TRUE(runs.streamed_catalog == runs.ordinary_catalog) << c.what;
  }
}

TEST(StoreProcess, ASenderThatStallsInsideItsLineDoesNotKeepTheCatalogLocked) {
  // The line stops arriving once its writes have begun: within about a second they are
  // given up, so that another writer gets through, and the line is written whole once it
  // has all come.
  test::TempDir home;
  const fs::path data = home.path() / "com.sorvanta.desktop";
  test::BridgeProcess bridge(home.path());
  bridge.keep_raw_lines();
  bridge.send_line(R"({"id":0,"cmd":"catalog_upsert_source_root","args":{"path":"/music"}})");
  ASSERT_TRUE(bridge.wait_raw_line());
  const std::string line = upsert_line(1, large_library(0, 2600, "t"));
  const std::size_t part = line.size() - (1u << 20);
  const auto before = fs::file_size(data / "sorvanta_metadata.db-wal");
  bridge.send_text(line.substr(0, part));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code ec;
  while (fs::file_size(data / "sorvanta_metadata.db-wal", ec) < before + (1u << 20) &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto other = open_file(data);
  const auto t0 = std::chrono::steady_clock::now();
  exec(other, "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('other', 'writer')");
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(waited, 4.0);

  bridge.send_line(line.substr(part));
  EXPECT_EQ(bridge.wait_raw_line().value_or("<none>"), R"({"id":1,"ok":2600})");
  EXPECT_EQ(scalar(other, "SELECT COUNT(*) FROM catalog_tracks"), 2600);
  EXPECT_EQ(bridge.close_and_wait(), 0) << bridge.stderr_text();
}

TEST(StoreProcess, LargeLinesBackToBackAreEachWrittenAndAnsweredOnce) {
  // One line streams while the next ones are read whole: each answered once, all written.
  test::TempDir home;
  test::BridgeProcess bridge(home.path());
  bridge.keep_raw_lines();
  bridge.send_line(R"({"id":0,"cmd":"catalog_upsert_source_root","args":{"path":"/music"}})");
  ASSERT_TRUE(bridge.wait_raw_line());
  for (int i = 0; i < 3; ++i) bridge.send_line(upsert_line(i + 1, large_library(i * 2600, 2600, "t")));
  std::set<std::string> answers;
  for (int i = 0; i < 3; ++i) answers.insert(bridge.wait_raw_line().value_or("<none>"));
  EXPECT_EQ(answers, (std::set<std::string>{R"({"id":1,"ok":2600})", R"({"id":2,"ok":2600})", R"({"id":3,"ok":2600})"}));
  EXPECT_EQ(bridge.close_and_wait(), 0) << bridge.stderr_text();
  auto c = open_file(home.path() / "com.sorvanta.desktop");
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM catalog_tracks"), 3 * 2600);
}

TEST(StoreCrash, KillDuringBigUpsertLeavesOldOrNewCatalogAndAnOpenableFile) {
  test::TempDir home;
  const fs::path data = home.path() / "com.sorvanta.desktop";
  const fs::path wal = data / "sorvanta_metadata.db-wal";
  constexpr int kOld = 1000, kNew = 50000;
  bool answered_before_kill = false;
  {
    test::BridgeProcess bridge(home.path());
    ok(bridge.invoke("catalog_upsert_source_root", {{"path", "/music"}}));
    ASSERT_EQ(ok(bridge.invoke("catalog_upsert_tracks", {{"tracks", tracks(0, kOld, "old")}})), kOld);
    const auto wal_before = fs::exists(wal) ? fs::file_size(wal) : 0;
    long id = bridge.send("catalog_upsert_tracks", {{"tracks", tracks(0, kNew, "new")}});
    // Kill once the write is under way (its pages reach the log before the commit), or at
    // the latest when it has been answered.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < give_up) {
      std::error_code ec;
      auto size = fs::file_size(wal, ec);
      if (!ec && size > wal_before + (4u << 20)) break;
      auto a = bridge.wait_answer(id, std::chrono::milliseconds(1));
      if (a.has_value() || a.error().find("no answer in time") == std::string::npos) {
        answered_before_kill = a.has_value();
        break;
      }
    }
    bridge.kill_hard();
  }
  RecordProperty("answered_before_kill", answered_before_kill ? "yes" : "no");

  test::BridgeProcess again(home.path());
  Json listed = ok(again.invoke("catalog_list_tracks"));
  ASSERT_TRUE(listed.size() == kOld || listed.size() == kNew) << listed.size();
  const std::string prefix = listed.size() == kOld ? "old " : "new ";
  if (answered_before_kill) {
    EXPECT_EQ(listed.size(), static_cast<std::size_t>(kNew));
  }
  for (const auto& t : listed) ASSERT_EQ(t["title"].get<std::string>().rfind(prefix, 0), 0u) << t.dump();
  ok(again.invoke("catalog_upsert_tracks", {{"tracks", tracks(0, 1, "after")}}));
  auto c = open_file(data);
  EXPECT_EQ(text(c, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace svt::store
