// The database file, its schema, settings and jobs, driven through the real start-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "store/store.hpp"
#include "store/test_util.hpp"
#include "tests/support/fixture.hpp"

namespace svt::store {
namespace {

using namespace svt::store::testing;
namespace fs = std::filesystem;

// Collects the first column of the rows in the order the query gives them. A step that fails ends
// the loop just as the last row does, so an error midway shows up as a list that is too short. A
// column that cannot be read as text becomes "?".
std::vector<std::string> names(sql::Conn& c, const std::string& query) {
  std::vector<std::string> out;
  auto st = sql::Stmt::prepare(c, query);
  // A query that does not prepare is recorded as a failure here, and the caller then compares
  // against an empty list.
  EXPECT_TRUE(st.has_value());
  while (st && st->step().value_or(false)) out.push_back(st->text(0).value_or("?"));
  return out;
}

TEST(StoreSchema, FreshFolderGetsEveryTableIndexAndSeedAndRestartChangesNothing) {
  test::TempDir tmp;
  // Neither folder level has been made by the test, so the path must come into being during
  // start-up, before the file is opened below.
  const fs::path dir = tmp.path() / "deep" / "com.sorvanta.desktop";
  // Declared outside the block so that the count taken in the first run can be compared after the
  // restart.
  std::int64_t objects = 0;
  {
    // The block is the first run: at its end the connection and then the app are destroyed, and
    // the app built after it on the same folder acts as the restart.
    test::AppFixture app({&register_store}, dir);
    auto c = open_file(dir);
    // SQLite creates sqlite_sequence by itself for AUTOINCREMENT tables, so it is left out of the
    // expected list.
    EXPECT_EQ(names(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY name"),
              (std::vector<std::string>{"app_settings", "artist_cache", "catalog_tracks", "conversion_artifacts",
                                        "cover_hashes", "device_snapshots", "enriched_tracks",
                                        "fingerprint_lookup_cache", "job_items", "jobs", "playlist_items",
                                        "playlists", "source_roots", "track_cover_map", "track_sources"}));
    // The name filter drops the automatic indexes SQLite makes for PRIMARY KEY and UNIQUE, which
    // leaves the indexes that were created by name.
    EXPECT_EQ(names(c, "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              (std::vector<std::string>{"idx_artifacts_track", "idx_catalog_tracks_artist",
                                        "idx_catalog_tracks_content", "idx_job_items_job", "idx_jobs_state",
                                        "idx_lookup_score", "idx_track_cover_map_hash", "idx_track_sources_root",
                                        "idx_track_sources_track", "idx_tracks_album", "idx_tracks_artist",
                                        "idx_tracks_enriched", "idx_tracks_folder", "idx_tracks_sha256",
                                        "idx_tracks_year"}));
    // Ordered by cid, the column's position in the table, because the next checks are about where
    // the columns stand and not only which ones exist.
    auto columns = names(c, "SELECT name FROM pragma_table_info('catalog_tracks') ORDER BY cid");
    // An ASSERT, because the iterator six places before the end would be invalid on a shorter
    // list.
    ASSERT_EQ(columns.size(), 19u);
    EXPECT_EQ(std::vector<std::string>(columns.end() - 6, columns.end()),
              (std::vector<std::string>{"mb_recording_id", "mb_artist_id", "mb_release_group_id", "country", "label",
                                        "artist_bio"}));
    // WAL mode is kept in the database file, so a connection opened separately reports it too.
    EXPECT_EQ(text(c, "PRAGMA journal_mode"), "wal");
    // Counts every schema object, the automatic ones included, so anything added or lost by a
    // second start changes the number.
    objects = scalar(c, "SELECT COUNT(*) FROM sqlite_master");
    // An empty text means the row was seeded. A key without a row answers null, as `language` does
    // in the settings test.
    EXPECT_EQ(ok(app.invoke("get_app_setting", {{"key", "ffmpeg_path"}})), "");
    EXPECT_EQ(ok(app.invoke("get_app_setting", {{"key", "ffprobe_path"}})), "");
    // Changes a seeded value before the restart: a second start that wrote its seeds over existing
    // rows would bring back the empty text and fail the last check.
    EXPECT_EQ(ok(app.invoke("set_app_setting", {{"key", "ffmpeg_path"}, {"value", "/opt/ff"}})), nullptr);
  }
  test::AppFixture again({&register_store}, dir);
  auto c = open_file(dir);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master"), objects);
  EXPECT_EQ(names(c, "SELECT name FROM pragma_table_info('catalog_tracks')").size(), 19u);
  EXPECT_EQ(ok(again.invoke("get_app_setting", {{"key", "ffmpeg_path"}})), "/opt/ff");
}

TEST(StoreSchema, OlderCatalogGetsOnlyTheMissingColumnsInOrder) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  // The file is opened here before an app has run, so the folder has to exist first.
  fs::create_directories(dir);
  {
    // Closed at the end of the block, so start-up finds the old table in a file that this test no
    // longer holds open.
    auto c = open_file(dir);
    // Two of the later columns, label and mb_artist_id, are already there, and in an order a fresh
    // table does not have. Start-up must go by column name and not by position or number.
    exec(c, "CREATE TABLE catalog_tracks (track_uuid TEXT PRIMARY KEY NOT NULL, content_id TEXT UNIQUE, "
            "title TEXT NOT NULL DEFAULT '', artist TEXT NOT NULL DEFAULT '', label TEXT, mb_artist_id TEXT)");
  }
  test::AppFixture app({&register_store}, dir);
  auto c = open_file(dir);
  // Six columns were there and four are appended, which gives ten. The existing ones keep their
  // places, and the four follow in the relative order they have in a fresh table. The other
  // columns of a fresh table are not added.
  EXPECT_EQ(names(c, "SELECT name FROM pragma_table_info('catalog_tracks') ORDER BY cid"),
            (std::vector<std::string>{"track_uuid", "content_id", "title", "artist", "label", "mb_artist_id", "mb_recording_id",
                                      "mb_release_group_id", "country", "artist_bio"}));
}

TEST(StoreSettings, ReadsAndWrites) {
  test::AppFixture app({&register_store});
  // The cases run in order on one app, so a read sees what the cases before it wrote. They show
  // that a key never written answers null while a stored empty text answers "", that a second
  // write replaces the first, and that quotes in a key or value come back unchanged.
  struct Case {
    Json args;
    Json expected;
  } cases[] = {
      {{{"key", "language"}}, nullptr},
      {{{"key", "output_structure"}, {"value", "flat"}}, nullptr},
      {{{"key", "output_structure"}}, "flat"},
      {{{"key", "output_structure"}, {"value", "artist-album"}}, nullptr},
      {{{"key", "output_structure"}}, "artist-album"},
      {{{"key", "phone_ip"}, {"value", ""}}, nullptr},
      {{{"key", "phone_ip"}}, ""},
      {{{"key", "some key ' no part uses"}, {"value", "x\"y"}}, nullptr},
      {{{"key", "some key ' no part uses"}}, "x\"y"},
  };
  for (const auto& c : cases) {
    // A case with a value is a write and expects null; one without is a read and expects the
    // stored text.
    const char* name = c.args.contains("value") ? "set_app_setting" : "get_app_setting";
    EXPECT_EQ(ok(app.invoke(name, c.args)), c.expected) << c.args.dump();
  }
  // A number is refused and not turned into text: settings are strings only.
  EXPECT_EQ(err(app.invoke("set_app_setting", {{"key", "conversion_concurrency"}, {"value", 4}})),
            "invalid args `value` for command `set_app_setting`: invalid type: integer `4`, expected a string");
  // The shell's access is the store's own.
  EXPECT_EQ(shell::settings().get("output_structure").value(), std::optional<std::string>("artist-album"));
}

// ---- jobs ---------------------------------------------------------------------------------

std::vector<Json> job_events(test::AppFixture& app) {
  // Payloads in the order the host recorded them, so tests can compare the order of announcements
  // as well as their content.
  std::vector<Json> out;
  for (auto& e : app.host().events())
    if (e.name == "job://changed") out.push_back(e.payload);
  return out;
}

TEST(StoreJobs, EnqueueFillsDefaultsAnnouncesAndNumbersInOrder) {
  test::AppFixture app({&register_store});
  // Only the job type is given, so each other field checked below shows its default.
  Json first = ok(app.invoke("enqueue_job", {{"request", {{"jobType", "scan"}}}}));
  const std::vector<std::string> keys = {"id", "jobType", "state", "currentCount", "totalCount", "bytesDone",
                                         "bytesTotal", "currentItem", "message", "error", "cancellable", "pausable",
                                         "retryPolicy", "createdAt", "updatedAt", "finishedAt"};
  // Compared as a list, so a key in another position fails the test as much as a missing one.
  std::vector<std::string> got;
  for (auto it = first.begin(); it != first.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(first["state"], "queued");
  EXPECT_EQ(first["currentCount"], 0);
  EXPECT_EQ(first["totalCount"], 0);
  EXPECT_EQ(first["message"], "");
  EXPECT_EQ(first["cancellable"], true);
  EXPECT_EQ(first["pausable"], false);
  EXPECT_EQ(first["retryPolicy"], "manual");
  EXPECT_TRUE(first["currentItem"].is_null() && first["error"].is_null() && first["finishedAt"].is_null());
  // A new job carries one time in both stamps; they part only when it is updated.
  EXPECT_EQ(first["createdAt"], first["updatedAt"]);
  const std::string id = first["id"];
  // Searching backwards from position 0 can only match at the start, so this is a prefix test: the
  // result is 0 or npos.
  EXPECT_EQ(id.rfind("job_scan_", 0), 0u);
  // The same request in its positional form: job type, total count, total bytes, message,
  // cancellable, pausable.
  Json second = ok(app.invoke("enqueue_job", {{"request", Json::array({"a_b", 7, 9, "m", false, true})}}));
  const std::string id2 = second["id"];
  // The counter is whatever follows the last underscore. It has to be sought from the end because
  // the job type may hold underscores itself, as "a_b" does.
  EXPECT_EQ(id.substr(id.rfind('_') + 1), "1");
  EXPECT_EQ(id2.substr(id2.rfind('_') + 1), "2");
  EXPECT_EQ(id2.rfind("job_a_b_", 0), 0u);
  EXPECT_EQ(second["totalCount"], 7);
  EXPECT_EQ(second["bytesTotal"], 9);
  EXPECT_EQ(second["pausable"], true);
  // One event per enqueue, and its payload is the same whole job the command answered.
  EXPECT_EQ(job_events(app), (std::vector<Json>{first, second}));
  Json listed = ok(app.invoke("list_jobs"));
  ASSERT_EQ(listed.size(), 2u);
}

TEST(StoreJobs, RequestsThatDoNotReadAreRefusedAndStoreNothing) {
  test::AppFixture app({&register_store});
  // An explicit null is not the same as an absent field: totalCount, cancellable and message may
  // be left out, but null is refused with the type that was expected. A positional request must
  // have exactly the full number of elements.
  struct Case {
    const char* command;
    Json request;
    std::string reason;
  } cases[] = {
      {"enqueue_job", Json::object({{"totalCount", 3}}), "missing field `jobType`"},
      {"enqueue_job", {{"jobType", "scan"}, {"totalCount", nullptr}}, "invalid type: null, expected i64"},
      {"enqueue_job", {{"jobType", "scan"}, {"cancellable", nullptr}}, "invalid type: null, expected a boolean"},
      {"enqueue_job", {{"jobType", "scan"}, {"message", nullptr}}, "invalid type: null, expected a string"},
      {"enqueue_job", Json::array({"scan", 0, 0, "", true, false, 1}),
       "invalid length 7, expected struct EnqueueJobRequest with 6 elements"},
      {"update_job", Json::object({{"state", "done"}}), "missing field `id`"},
      {"update_job", Json::array({"job_x", "done"}), "invalid length 2, expected struct UpdateJobRequest with 9 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(app.invoke(c.command, {{"request", c.request}})),
              std::string("invalid args `request` for command `") + c.command + "`: " + c.reason)
        << c.request.dump();
  }
  // Checked once after the whole table: no refused request left a row, and none was announced.
  EXPECT_EQ(ok(app.invoke("list_jobs")), Json::array());
  EXPECT_TRUE(job_events(app).empty());
}

TEST(StoreJobs, UpdatesAndStateCommands) {
  test::AppFixture app({&register_store});
  // Made not cancellable on purpose: cancel_job still succeeds below, so the flag is only carried
  // along and does not block the command.
  Json job = ok(app.invoke("enqueue_job", {{"request", {{"jobType", "convert"}, {"cancellable", false}}}}));
  const std::string id = job["id"];
  // An id alone is a valid update. It leaves the state as it was, but it still counts as one of
  // the announced changes.
  Json r = ok(app.invoke("update_job", {{"request", {{"id", id}}}}));
  EXPECT_EQ(r["state"], "queued");
  EXPECT_TRUE(r["finishedAt"].is_null());

  // Entering a final state stamps the finish with the same time as the update.
  r = ok(app.invoke("update_job", {{"request", {{"id", id}, {"state", "failed"}, {"error", "boom"}, {"currentCount", 3}}}}));
  EXPECT_EQ(r["state"], "failed");
  EXPECT_EQ(r["error"], "boom");
  EXPECT_EQ(r["finishedAt"], r["updatedAt"]);
  // Positional form: the 5 stands in the bytesDone place and "item" in the currentItem place, with
  // nulls for what stays unchanged. This answer is also the reference for finishedAt in the loop
  // below.
  r = ok(app.invoke("update_job", {{"request", Json::array({id, nullptr, nullptr, nullptr, 5, nullptr, "item", nullptr, nullptr})}}));
  EXPECT_EQ(r["error"], "boom") << "null leaves the error";
  EXPECT_EQ(r["bytesDone"], 5);
  EXPECT_EQ(r["currentItem"], "item");

  // The commands run one after another on the same job, which starts out failed. Each just sets
  // its state: paused follows queued, running follows paused, with no check of the state before.
  struct Case {
    const char* command;
    const char* state;
  } cases[] = {{"retry_job", "queued"}, {"pause_job", "paused"}, {"resume_job", "running"}, {"cancel_job", "cancelling"}};
  for (const auto& c : cases) {
    Json t = ok(app.invoke(c.command, {{"id", id}}));
    EXPECT_EQ(t["state"], c.state) << c.command;
    EXPECT_EQ(t["error"], "boom");
    EXPECT_EQ(t["currentCount"], 3);
    EXPECT_EQ(t["finishedAt"], r["finishedAt"]) << "leaving a final state keeps finishedAt";
    EXPECT_EQ(t["cancellable"], false);
  }
  EXPECT_EQ(ok(app.invoke("update_job", {{"request", {{"id", id}, {"state", "pausing"}}}}))["state"], "pausing");
  // The same id with its prefix in capitals is not found, so ids are matched with regard to case.
  for (const char* command : {"pause_job", "resume_job", "cancel_job", "retry_job"})
    EXPECT_EQ(err(app.invoke(command, {{"id", "JOB_" + id.substr(4)}})), "Trabajo no encontrado") << command;
  EXPECT_EQ(err(app.invoke("update_job", {{"request", {{"id", "nope"}}}})), "Trabajo no encontrado");
  auto events = job_events(app);
  // One enqueue, three updates, four state commands and the last update make nine. The refused
  // commands announce nothing.
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events.back()["state"], "pausing");
}

TEST(StoreJobs, FinishedAtFollowsTheFinalStatesExactly) {
  test::AppFixture app({&register_store});
  // A second connection to the same file, used to plant an old stamp and to read what was really
  // stored.
  auto c = open_file(app.data_dir());
  // Exactly done, failed and cancelled are final. The near misses (other case, trailing space,
  // other spelling, empty) are stored as given and count as not final.
  struct Case {
    const char* state;
    bool final;
  } cases[] = {
      {"done", true},      {"failed", true},   {"cancelled", true}, {"queued", false},
      {"running", false},  {"paused", false},  {"pausing", false},  {"cancelling", false},
      {"Done", false},     {"cancelled ", false}, {"canceled", false}, {"", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string("state '") + k.state + "'");
    // A new job for each state, so no stamp is left over from the case before.
    const std::string id = ok(app.invoke("enqueue_job", {{"request", {{"jobType", "scan"}}}}))["id"];
    Json set = ok(app.invoke("update_job", {{"request", {{"id", id}, {"state", k.state}}}}));
    EXPECT_EQ(set["state"], k.state);
    EXPECT_EQ(set["finishedAt"], k.final ? set["updatedAt"] : Json(nullptr));
    // An older stamp: a change without a state moves it in a final state and keeps it
    // in any other.
    exec(c, "UPDATE jobs SET finished_at = 7 WHERE id = '" + id + "'");
    Json touched = ok(app.invoke("update_job", {{"request", {{"id", id}, {"message", "m"}}}}));
    // The planted 7 is far older than the clock, so a moved stamp cannot be mistaken for a kept
    // one.
    EXPECT_EQ(touched["finishedAt"], k.final ? touched["updatedAt"] : Json(7));
    // Read from the table as well, so the answer cannot differ from what was saved.
    EXPECT_EQ(scalar(c, "SELECT finished_at FROM jobs WHERE id = '" + id + "'"),
              k.final ? touched["updatedAt"].get<std::int64_t>() : 7);
  }
}

TEST(StoreJobs, OnlyThe500MostRecentlyUpdatedCanChange) {
  test::AppFixture app({&register_store});
  auto c = open_file(app.data_dir());
  // Makes job_1 to job_501 with update times 1001 to 1501. That is one more than the window holds,
  // and job_1 is the oldest.
  exec(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
          "INSERT INTO jobs (id, job_type, state, created_at, updated_at) "
          "SELECT 'job_' || i, 'scan', 'queued', 1000 + i, 1000 + i FROM n");
  // The row exists but ranks 501st by update time, so it is reported as not found. The unchanged
  // stamp in the next check shows that nothing was written.
  EXPECT_EQ(err(app.invoke("retry_job", {{"id", "job_1"}})), "Trabajo no encontrado");
  EXPECT_EQ(scalar(c, "SELECT updated_at FROM jobs WHERE id = 'job_1'"), 1001);
  // job_2 ranks 500th, the last place inside the window. Its update gives it the current time,
  // which moves it to the head of the list.
  EXPECT_EQ(ok(app.invoke("retry_job", {{"id", "job_2"}}))["id"], "job_2");
  Json listed = ok(app.invoke("list_jobs"));
  // The listing is shorter than the window for changes: 100 jobs, most recently updated first.
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed[0]["id"], "job_2");
  EXPECT_EQ(listed[1]["id"], "job_501");
}

TEST(StoreJobs, InterruptedJobsGoBackToTheQueueAtStartWithoutEvents) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  {
    // The first start creates the tables. The rows are then written straight to the file, as if
    // the program had ended while the jobs were under way.
    test::AppFixture app({&register_store}, dir);
    auto c = open_file(dir);
    // Job a carries progress, an error and a finish stamp, to show what requeueing keeps. Jobs c
    // and d are in states that a restart must leave alone.
    exec(c, "INSERT INTO jobs (id, job_type, state, current_count, error, finished_at, created_at, updated_at) VALUES "
            "('a', 'scan', 'running', 4, 'e', 77, 1, 1), ('b', 'scan', 'cancelling', 0, NULL, NULL, 1, 1), "
            "('c', 'scan', 'paused', 0, NULL, NULL, 1, 1), ('d', 'scan', 'done', 0, NULL, 5, 1, 1), "
            "('e', 'scan', 'pausing', 0, NULL, NULL, 1, 1)");
  }
  test::AppFixture app({&register_store}, dir);
  auto c = open_file(dir);
  // Running, cancelling and pausing jobs go back to queued, while paused and done stay. The inner
  // query sorts by id so that the joined text has a known order.
  EXPECT_EQ(text(c, "SELECT group_concat(id || ':' || state, ',') FROM (SELECT * FROM jobs ORDER BY id)"),
            "a:queued,b:queued,c:paused,d:done,e:queued");
  EXPECT_EQ(text(c, "SELECT message FROM jobs WHERE id = 'a'"), "Pendiente tras reiniciar la aplicación");
  EXPECT_EQ(text(c, "SELECT message FROM jobs WHERE id = 'c'"), "");
  // Requeueing changes state, message and update time; the progress and the old finish stamp stay.
  EXPECT_EQ(scalar(c, "SELECT current_count FROM jobs WHERE id = 'a'"), 4);
  EXPECT_EQ(scalar(c, "SELECT finished_at FROM jobs WHERE id = 'a'"), 77);
  EXPECT_GT(scalar(c, "SELECT updated_at FROM jobs WHERE id = 'a'"), 1);
  EXPECT_EQ(scalar(c, "SELECT updated_at FROM jobs WHERE id = 'c'"), 1);
  // This host belongs to the second app, so an event sent during its start-up would be in the
  // list.
  EXPECT_TRUE(job_events(app).empty());
}

TEST(StoreJobs, ConcurrentUpdatesOfOneJobAreSerialised) {
  test::AppFixture app({&register_store});
  const std::string id = ok(app.invoke("enqueue_job", {{"request", {{"jobType", "import"}}}}))["id"];
  ok(app.invoke("update_job", {{"request", {{"id", id}, {"state", "running"}}}}));
  // Drops the events of the two preparing calls, so the count below covers the racing updates
  // alone.
  app.host().clear_events();
  constexpr int kUpdates = 40;
  // Shared with the replies: one that comes after the test has given up lands here.
  auto answers = std::make_shared<std::vector<std::promise<platform::Answer>>>(kUpdates + 1);
  std::vector<std::future<platform::Answer>> answered;
  // The futures are taken before the first request goes out, so each reply has a receiver however
  // early it comes.
  for (auto& p : *answers) answered.push_back(p.get_future());
  // Progress reports (no state) race the finishing update: none may turn the job back.
  for (int i = 0; i <= kUpdates; ++i) {
    // Of the 41 requests, number 20 finishes the job and the other 40 report progress without a
    // state.
    Json request = i == kUpdates / 2 ? Json{{"id", id}, {"state", "done"}} : Json{{"id", id}, {"currentCount", i}};
    app.invoke_async("update_job", {{"request", request}},
                     [answers, i](platform::Answer a) { (*answers)[i].set_value(std::move(a)); });
  }
  for (auto& f : answered) {
    // A bounded wait turns a lost reply into a failure and not a hang.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "an update was never answered";
    ok(f.get());
  }
  auto events = job_events(app);
  // One event for each request: updates that race are not merged or dropped.
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kUpdates + 1));
  Json stored = ok(app.invoke("list_jobs"))[0];
  EXPECT_EQ(stored["state"], "done");
  EXPECT_EQ(stored, events.back()) << "events leave in the order of the saves";
  // Once an event says done, each later one must say it too. A progress report saved from a copy
  // read before the finish would show up here as a return to running.
  bool finished = false;
  for (const auto& e : events) {
    if (finished) {
      EXPECT_EQ(e["state"], "done");
    }
    finished = finished || e["state"] == "done";
  }
}

}  // namespace
}  // namespace svt::store
