// The page's whole-list save of a catalog that holds tracks already: the rows it leaves
// against the record-by-record statements run on the same catalog, and the program's other
// writers beside repeated saves of a large library.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "store/store.hpp"
#include "store/test_util.hpp"
#include "tests/support/fixture.hpp"

namespace svt::store {
namespace {

using namespace svt::store::testing;

// Makes one record as the page sends it. The keys of extra are laid over the defaults, so they can
// add a value, replace one such as sourceRootPath, or set an explicit null. An optional key that
// extra does not name is missing from the record, not null.
Json track(const std::string& uuid, const std::string& path, Json extra = Json::object()) {
  Json t = {{"trackUuid", uuid}, {"title", "T " + uuid}, {"artist", "A"}, {"genres", {"Rock"}},
            {"metadataState", "local_ok"}, {"sourcePath", path}, {"fileName", "f"}, {"extension", "mp3"},
            {"fileSizeBytes", 10}, {"sourceRootPath", "/m"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) t[it.key()] = it.value();
  return t;
}

// A catalog with two roots, tracks with one or two files, kept values, an artifact and a
// playlist; its times set in the past, so that every time a save writes shows.
Json base_list() {
  // The cases below address these records by position: 0 and 1 are the two files of A, 2 is B, 3
  // is C and 4 is D. Only C carries the optional values, and D alone lies under the root /n.
  return Json::array({track("A", "/m/a1"), track("A", "/m/a2"), track("B", "/m/b"),
                      track("C", "/m/c",
                            {{"contentId", "cc"}, {"album", "Al"}, {"year", 1999}, {"durationSeconds", 2.5},
                             {"fingerprint", "fpC"}, {"mbRecordingId", "r"}, {"country", "ES"},
                             {"metadataConfidence", 1}}),
                      track("D", "/n/d", {{"sourceRootPath", "/n"}, {"contentId", "dd"}})});
}

// The roots go in first, so that each track's sourceRootPath has a row to match. The artifact and
// the playlist come after the tracks they name.
void set_up(test::AppFixture& app) {
  ok(app.invoke("catalog_upsert_source_root", {{"path", "/m"}}));
  ok(app.invoke("catalog_upsert_source_root", {{"path", "/n"}}));
  ok(app.invoke("catalog_upsert_tracks", {{"tracks", base_list()}}));
  // B owns a single file and has both an artifact and a playlist entry, so a case that takes the
  // file away shows what goes with the track.
  ok(app.invoke("catalog_upsert_artifact", {{"artifact", {{"id", "B_p"}, {"trackUuid", "B"}, {"presetId", "p"},
                                                          {"outputPath", "/out/b"}, {"sizeBytes", 5},
                                                          {"state", "done"}}}}));
  ok(app.invoke("catalog_replace_playlists", {{"playlists", {{{"id", "pl"}, {"name", "P"}, {"trackIds", {"B", "C"}}}}}}));
  auto c = open_file(app.data_dir());
  // Written past the commands, on a direct connection. A row that still holds 1000 after a save
  // was not given a new time.
  exec(c, "UPDATE catalog_tracks SET created_at = 1000, updated_at = 1000; UPDATE track_sources SET last_seen_at = 1000");
}

// A missing key and an explicit null both give nullopt, which binds as SQL NULL. An empty text
// stays a text.
std::optional<std::string> opt(const Json& t, const char* key) {
  if (!t.contains(key) || t[key].is_null()) return std::nullopt;
  return t[key].get<std::string>();
}

// The save as its statements read, record by record, on the test's own connection.
std::string reference_save(sql::Conn& c, const Json& tracks) {
  // The work sits in a lambda so that a failing statement can return its error at once, while the
  // transaction is still ended in one place below.
  const auto run = [&]() -> Result<std::string> {
    // On a known track_uuid the columns fall into three groups. Those set from excluded take the
    // new value even when it is NULL; the fingerprint and the identification columns keep the old
    // value when the new one is NULL; created_at is not named and stays. The conflict clause
    // covers track_uuid alone, so a clash on another unique column is an error, not an update.
    auto upsert_track = sql::Stmt::prepare(
        c,
        "INSERT INTO catalog_tracks (track_uuid, content_id, title, artist, album, year, genres, duration_seconds, "
        "fingerprint, metadata_state, metadata_confidence, mb_recording_id, mb_artist_id, mb_release_group_id, "
        "country, label, artist_bio, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
        "?14, ?15, ?16, ?17, strftime('%s', 'now')) ON CONFLICT(track_uuid) DO UPDATE SET "
        "content_id = excluded.content_id, title = excluded.title, artist = excluded.artist, album = excluded.album, "
        "year = excluded.year, genres = excluded.genres, duration_seconds = excluded.duration_seconds, "
        "fingerprint = COALESCE(excluded.fingerprint, catalog_tracks.fingerprint), "
        "metadata_state = excluded.metadata_state, metadata_confidence = excluded.metadata_confidence, "
        "mb_recording_id = COALESCE(excluded.mb_recording_id, catalog_tracks.mb_recording_id), "
        "mb_artist_id = COALESCE(excluded.mb_artist_id, catalog_tracks.mb_artist_id), "
        "mb_release_group_id = COALESCE(excluded.mb_release_group_id, catalog_tracks.mb_release_group_id), "
        "country = COALESCE(excluded.country, catalog_tracks.country), "
        "label = COALESCE(excluded.label, catalog_tracks.label), "
        "artist_bio = COALESCE(excluded.artist_bio, catalog_tracks.artist_bio), updated_at = excluded.updated_at");
    // Plain equality with no trimming: "/m/" does not find the root "/m".
    auto find_root = sql::Stmt::prepare(c, "SELECT id FROM source_roots WHERE path = ?1");
    auto owner_of = sql::Stmt::prepare(c, "SELECT track_uuid FROM track_sources WHERE path = ?1");
    // The path identifies the file: a known path is handed to the new track instead of being
    // stored twice. file_identity and modified_at are not named, so an existing row keeps them.
    auto upsert_source = sql::Stmt::prepare(
        c,
        "INSERT INTO track_sources (track_uuid, source_root_id, path, file_name, extension, size_bytes, available, "
        "last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, strftime('%s', 'now')) ON CONFLICT(path) DO UPDATE SET "
        "track_uuid = excluded.track_uuid, source_root_id = excluded.source_root_id, file_name = excluded.file_name, "
        "extension = excluded.extension, size_bytes = excluded.size_bytes, available = 1, "
        "last_seen_at = excluded.last_seen_at");
    auto files_of = sql::Stmt::prepare(c, "SELECT COUNT(*) FROM track_sources WHERE track_uuid = ?1");
    auto remove = sql::Stmt::prepare(c, "DELETE FROM catalog_tracks WHERE track_uuid = ?1");
    // Runs a query that gives at most one row and returns its first column. No row and a failed
    // step both give nullopt, and a value that is not text gives "". The reset makes the statement
    // ready for the next record.
    const auto first = [](sql::Stmt& st) -> std::optional<std::string> {
      std::optional<std::string> out;
      if (st.step().value_or(false)) out = st.text(0).value_or("");
      st.reset();
      return out;
    };
    // Each record sees what the records before it left behind, so the order of the list is part of
    // the result.
    for (const Json& t : tracks) {
      std::optional<std::int64_t> year;
      if (t.contains("year") && !t["year"].is_null()) year = t["year"].get<std::int64_t>();
      std::optional<double> duration, confidence;
      if (t.contains("durationSeconds") && !t["durationSeconds"].is_null()) duration = t["durationSeconds"].get<double>();
      if (t.contains("metadataConfidence") && !t["metadataConfidence"].is_null())
        confidence = t["metadataConfidence"].get<double>();
      // Stmt::bind keeps a pointer to a text and makes no copy, so every text is held in a local
      // until its statement has run.
      const std::string uuid = t["trackUuid"], genres = t["genres"].dump(), path = t["sourcePath"];
      const auto content = opt(t, "contentId"), album = opt(t, "album"), fp = opt(t, "fingerprint");
      const auto rec = opt(t, "mbRecordingId"), art = opt(t, "mbArtistId"), rg = opt(t, "mbReleaseGroupId");
      const auto country = opt(t, "country"), label = opt(t, "label"), bio = opt(t, "artistBio");
      const std::string title = t["title"], artist = t["artist"], state = t["metadataState"];
      upsert_track->bind(1, uuid).bind(2, content).bind(3, title).bind(4, artist).bind(5, album).bind(6, year);
      upsert_track->bind(7, genres).bind(8, duration).bind(9, fp).bind(10, state).bind(11, confidence);
      upsert_track->bind(12, rec).bind(13, art).bind(14, rg).bind(15, country).bind(16, label).bind(17, bio);
      // run() resets the statement and clears its bindings, so the next record starts from unbound
      // parameters.
      if (auto r = upsert_track->run(); !r) return tl::unexpected(r.error());
      // Stays empty both when the record names no root and when no root has that path; the file is
      // then stored with a NULL source_root_id.
      std::optional<std::string> root;
      if (const auto root_path = opt(t, "sourceRootPath")) {
        find_root->bind(1, *root_path);
        root = first(*find_root);
      }
      // Has to be read before the upsert below, which overwrites track_uuid on a known path and
      // with it the only trace of the former owner.
      owner_of->bind(1, path);
      const auto owner = first(*owner_of);
      const std::string name = t["fileName"], ext = t["extension"];
      upsert_source->bind(1, uuid).bind(2, root).bind(3, path).bind(4, name).bind(5, ext);
      upsert_source->bind(6, t["fileSizeBytes"].get<std::int64_t>());
      if (auto r = upsert_source->run(); !r) return tl::unexpected(r.error());
      // A track can lose its last file only when a file changes hands. The count runs after the
      // upsert, so the moved file no longer counts for its old owner: when F takes /m/a1, A still
      // has /m/a2 and stays; when E takes /m/b, B is left with 0 and is deleted.
      if (owner && *owner != uuid) {
        files_of->bind(1, *owner);
        files_of->step();
        // A count that cannot be read becomes -1, which is not 0, so it does not delete the track.
        const std::int64_t left = files_of->int64(0).value_or(-1);
        files_of->reset();
        if (left == 0) {
          remove->bind(1, *owner);
          if (auto r = remove->run(); !r) return tl::unexpected(r.error());
        }
      }
    }
    // Counts the records given, not the rows changed: a record sent twice counts twice, and an
    // empty list answers 0.
    return std::to_string(tracks.size());
  };
  exec(c, "BEGIN DEFERRED");
  auto answer = run();
  // An error in any record undoes the whole list, so the rows compared afterwards are those of
  // set_up.
  exec(c, answer ? "COMMIT" : "ROLLBACK");
  return answer ? *answer : answer.error();
}

// Every row of the tables a save reaches, each value with its kind; a time the save wrote
// reads "now".
std::string rows(sql::Conn& c, std::int64_t since) {
  const std::string t = std::to_string(since);
  // Two saves run at different moments, so their times cannot be compared as numbers. With since
  // at 1700000000, a stored 1700000003 prints as now, while the 1000 from set_up prints as 1000.
  const auto at = [&](const char* col) {
    return std::string("CASE WHEN ") + col + " >= " + t + " THEN 'now' ELSE quote(" + col + ") END";
  };
  // quote() keeps 1, 1.0 and '1' apart and prints NULL as a word; joined with || unquoted, one
  // NULL would turn the whole line into NULL. The row ids and sqlite_sequence are included so that
  // ids used up on the way count as a difference too.
  const std::string queries[] = {
      "SELECT rowid || '|' || quote(track_uuid) || '|' || quote(content_id) || '|' || quote(title) || '|' || "
      "quote(artist) || '|' || quote(album) || '|' || quote(year) || '|' || quote(genres) || '|' || "
      "quote(duration_seconds) || '|' || quote(fingerprint) || '|' || quote(metadata_state) || '|' || "
      "quote(metadata_confidence) || '|' || " + at("created_at") + " || '|' || " + at("updated_at") + " || '|' || "
      "quote(mb_recording_id) || '|' || quote(mb_artist_id) || '|' || quote(mb_release_group_id) || '|' || "
      "quote(country) || '|' || quote(label) || '|' || quote(artist_bio) FROM catalog_tracks ORDER BY rowid",
      "SELECT id || '|' || quote(track_uuid) || '|' || quote(source_root_id) || '|' || quote(path) || '|' || "
      "quote(file_name) || '|' || quote(extension) || '|' || quote(file_identity) || '|' || quote(size_bytes) || "
      "'|' || quote(modified_at) || '|' || quote(available) || '|' || " + at("last_seen_at") +
          " FROM track_sources ORDER BY id",
      "SELECT name || '|' || seq FROM sqlite_sequence ORDER BY name",
      "SELECT playlist_id || '|' || track_uuid || '|' || position FROM playlist_items ORDER BY playlist_id, position",
      "SELECT id || '|' || track_uuid FROM conversion_artifacts ORDER BY id",
  };
  std::string out;
  for (const auto& q : queries) {
    auto st = sql::Stmt::prepare(c, q);
    EXPECT_TRUE(st.has_value()) << q;
    for (;;) {
      // A query that failed to prepare is already reported above and is read here as having no
      // rows.
      auto row = st ? st->step() : Result<bool>(false);
      // The error becomes part of the text, so a read that breaks off does not look like the end
      // of the table.
      if (!row) out += "error: " + row.error() + "\n";
      if (!row || !*row) break;
      out += st->text(0).value_or("?") + "\n";
    }
    // Closes each table, so rows cannot pass from one table's part of the text to the next
    // unnoticed.
    out += "--\n";
  }
  return out;
}

// Saves each list through the command in one app and through reference_save in a second one, then
// compares the answers and the rows as text. The expected rows are not spelled out anywhere, so a
// change to the rules of a save has to be made in reference_save as well.
TEST(StoreSave, AWholeListSaveLeavesTheRowsAndAnswerOfTheRecordByRecordStatements) {
  // Each list is saved over the same catalog (base_list, see set_up).
  const auto with = [](std::function<void(Json&)> change) {
    // Every case changes a fresh copy, so no change carries over to the next.
    Json l = base_list();
    change(l);
    return l;
  };
  struct Case {
    const char* what;
    Json tracks;
  } cases[] = {
      {"unchanged", base_list()},
      {"mixed", with([](Json& l) {
         // C gets a new title, D's file changes its root but not its path, A's second file grows
         // by one byte, E is new and A gains a third file. A's first record and B stay as they
         // were.
         l[3]["title"] = "C2";
         l[4]["sourceRootPath"] = "/m";
         l[1]["fileSizeBytes"] = 11;
         l.push_back(track("E", "/m/e"));
         l.push_back(track("A", "/m/a3"));
       })},
      {"the same record twice, and one track twice with other values", with([](Json& l) {
         // The first addition repeats A with /m/a1 exactly. The second gives B the title B2 after
         // the plain record, so the later values win. The answer counts all 7 records.
         l.push_back(l[0]);
         l.push_back(track("B", "/m/b", {{"title", "B2"}}));
       })},
      {"takeovers: a track left without files goes with its artifact and entry, one with a file left stays",
       with([](Json& l) {
         // E takes B's only file, while F takes one of A's two.
         l.push_back(track("E", "/m/b"));
         l.push_back(track("F", "/m/a1"));
       })},
      {"a file moved away and back in one list", with([](Json& l) {
         // E comes first and takes /m/b, which leaves B without files, so B is deleted. B's own
         // record then inserts B anew and takes the file back, and now E has none and is deleted.
         // B ends as a new row, not as the one set_up made.
         l.insert(l.begin(), track("E", "/m/b"));
       })},
      {"a content id another track holds", with([](Json& l) { l[4]["contentId"] = "cc"; })},
      {"a content id given up earlier in the list", with([](Json& l) {
         // C moves from cc to c2 before the last record asks for cc. D stands in the list twice,
         // first with dd and then with cc.
         l[3]["contentId"] = "c2";
         l.push_back(track("D", "/n/d", {{"sourceRootPath", "/n"}, {"contentId", "cc"}}));
       })},
      {"a content id given up later in the list", with([](Json& l) {
         // The insert shifts every position by one, so l[4] is C here and not D. D asks for cc
         // while C still holds it.
         l.insert(l.begin(), track("D", "/n/d", {{"sourceRootPath", "/n"}, {"contentId", "cc"}}));
         l[4]["contentId"] = "c2";
       })},
      {"kept values given null, cleared values given null", with([](Json& l) {
         // Album, year, duration and country are missing from this record, and two keys are null.
         // Album, year and duration are cleared, while fpC, r and ES stay, because their columns
         // go through COALESCE.
         l[3] = track("C", "/m/c", {{"contentId", "cc"}, {"fingerprint", nullptr}, {"mbRecordingId", nullptr},
                                    {"metadataConfidence", 1}});
       })},
      {"kept values given anew", with([](Json& l) {
         l[3]["fingerprint"] = "fp2";
         l[3]["label"] = "L";
       })},
      {"roots by their exact path", with([](Json& l) {
         // The stored roots are /m and /n. A trailing slash, a null and another letter case are
         // tried on one record each.
         l[0]["sourceRootPath"] = "/m/";
         l[2]["sourceRootPath"] = nullptr;
         l[4]["sourceRootPath"] = "/N";
       })},
      {"a number where a text was", with([](Json& l) {
         // The duration differs from the stored 2.5 only in the tenth decimal, which still counts
         // as a change. D had no confidence before, and the 0 given here is a value, not a NULL.
         l[3]["year"] = nullptr;
         l[3]["durationSeconds"] = 2.5000000001;
         l[4]["metadataConfidence"] = 0;
       })},
      {"part of the list", Json::array({track("C", "/m/c", {{"contentId", "cc"}, {"title", "C3"}}), track("B", "/m/b")})},
      {"nothing", Json::array()},
  };
  for (const auto& c : cases) {
    // Taken before both saves and cut to whole seconds, so a time written by either of them is not
    // below it.
    const std::int64_t since = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count();
    // One store per process at a time: ours first, then the statements on a catalog made
    // the same way.
    std::string answer, ours_rows;
    {
      test::AppFixture ours({&register_store});
      set_up(ours);
      auto a = ours.invoke("catalog_upsert_tracks", {{"tracks", c.tracks}});
      // A refused list is compared by its error text.
      answer = a ? a->dump() : a.error();
      auto mine = open_file(ours.data_dir());
      // Read out as text while the app is still alive, so nothing of its store is needed after the
      // block.
      ours_rows = rows(mine, since);
    }
    test::AppFixture reference({&register_store});
    set_up(reference);
    auto ref = open_file(reference.data_dir());
    // SQLite keeps this setting per connection. With it off, deleting a track here would run none
    // of the ON DELETE actions in the schema.
    exec(ref, "PRAGMA foreign_keys = ON");
    EXPECT_EQ(answer, reference_save(ref, c.tracks)) << c.what;
    EXPECT_EQ(ours_rows, rows(ref, since)) << c.what;
  }
}

// The page's tracks: `n` of them, every field given, each record about 2,300 bytes as a real
// fingerprint makes it.
std::string library(int n, int round) {
  // Only the title of track 7 depends on the round: round 2 makes it "Title 7 r2". All other
  // records come out the same each time, so a repeated save brings one changed record among n.
  std::string body = R"({"tracks":[)";
  const std::string fp(2000, 'F');
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    if (i > 0) body += ',';
    // The number k goes into the id, the path and the end of the fingerprint, so these differ for
    // every track. Artists repeat after 300.
    body += R"({"trackUuid":"track-)" + k + R"(","contentId":"sha-)" + k + R"(","title":"Title )" + k +
            (i == 7 ? " r" + std::to_string(round) : "") + R"(","artist":"Artist )" + std::to_string(i % 300) +
            R"(","album":"Album","year":2001,"genres":["Rock"],"durationSeconds":181.5,"fingerprint":")" + fp + k +
            R"(","metadataState":"local_ok","metadataConfidence":1,"sourcePath":"/music/)" + k +
            R"(.flac","fileName":")" + k + R"(.flac","extension":"flac","fileSizeBytes":)" + k +
            R"(,"sourceRootPath":"/music"})";
  }
  return body + "]}";
}

// Four threads write through the app while this one saves the whole library twice. A writer kept
// from the lock for too long gets an error back, and one such error fails the test.
TEST(StoreSave, WritersOfEveryKindBesideRepeatedSavesOfALargeLibraryAllSucceed) {
  // Large enough that writing every record again holds the lock past the busy time-out in
  // a debug build.
  constexpr int kTracks = 150000;
  test::AppFixture app({&register_store});
  ok(app.invoke("catalog_upsert_source_root", {{"path", "/music"}}));
  // Round 0 inserts every row. At about 2,300 bytes a record, the request is some 345 million
  // bytes of text.
  ASSERT_EQ(ok(app.invoke_text("catalog_upsert_tracks", library(kTracks, 0))), kTracks);
  // Two of the writers refer to rows made here, one by the job's id and one by the fingerprint fp,
  // so both exist before the threads start.
  const std::string job = ok(app.invoke("enqueue_job", {{"request", {{"jobType", "convert"}}}}))["id"];
  ok(app.invoke("db_save_enriched_track",
                {{"track", {{"fingerprint", "fp"}, {"sha256", "s"}, {"title", "T"}, {"artist", "A"},
                            {"genres", Json::array()}, {"source_path", "/s"}, {"file_name", "s"},
                            {"extension", "flac"}}}}));
  // Each entry pairs a command with a function that makes its request number i. Since i goes into
  // the request, every write brings a new value.
  const std::vector<std::pair<const char*, std::function<Json(int)>>> writers = {
      {"set_app_setting", [](int i) { return Json{{"key", "k"}, {"value", std::to_string(i)}}; }},
      {"update_job", [&](int i) { return Json{{"request", {{"id", job}, {"currentCount", i}}}}; }},
      {"db_save_fingerprint_cache", [](int i) { return Json{{"cache", {{"fingerprint", "fp"}, {"last_lookup_at", i}}}}; }},
      {"catalog_replace_playlists",
       [](int i) { return Json{{"playlists", {{{"id", "p"}, {"name", std::to_string(i)}, {"trackIds", {"track-1"}}}}}}; }},
  };
  std::atomic<bool> saving{true};
  std::vector<std::thread> threads;
  // Both vectors get their full size before the first thread starts, and each thread touches only
  // its own index, so they need no lock. This thread reads them after the join.
  std::vector<std::vector<std::string>> failures(writers.size());
  std::vector<int> writes(writers.size());
  // The thread gets its own copy of w, since the loop moves on while it runs.
  for (std::size_t w = 0; w < writers.size(); ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; saving; ++i) {
        auto a = app.invoke(writers[w].first, writers[w].second(i));
        ++writes[w];
        if (!a) failures[w].push_back(a.error());
        // Holds each thread to at most about 50 writes a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  for (int round = 1; round <= 2; ++round)
    EXPECT_EQ(ok(app.invoke_text("catalog_upsert_tracks", library(kTracks, round))), kTracks);
  // Cleared only after the last save, so the writers run beside both of them.
  saving = false;
  for (auto& t : threads) t.join();
  for (std::size_t w = 0; w < writers.size(); ++w) {
    // Without a single write, the check for failures below would pass with nothing tried.
    EXPECT_GT(writes[w], 0) << writers[w].first;
    EXPECT_EQ(failures[w], std::vector<std::string>()) << writers[w].first;
  }
  auto c = open_file(app.data_dir());
  // Shows that the last round reached the table, beyond the count the command answered.
  EXPECT_EQ(text(c, "SELECT title FROM catalog_tracks WHERE track_uuid = 'track-7'"), "Title 7 r2");
}

}  // namespace
}  // namespace svt::store
