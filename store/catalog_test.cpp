// Catalog tracks, source roots, playlists and conversion artifacts through the router.
#include <gtest/gtest.h>

#include <fstream>

#include "store/store.hpp"
#include "store/test_util.hpp"
#include "tests/support/fixture.hpp"

namespace svt::store {
namespace {

using namespace svt::store::testing;
namespace fs = std::filesystem;

// Builds the smallest record an upsert accepts in these tests, with `extra` laid over it.
// track("u1", "/a.mp3") gives the title "T u1", the file name "a.mp3" and ten bytes. The extension
// stays "mp3" whatever the path ends in, and contentId and sourceRootPath are absent unless
// `extra` brings them.
Json track(const std::string& uuid, const std::string& path, Json extra = Json::object()) {
  Json t = {{"trackUuid", uuid},       {"title", "T " + uuid},  {"artist", "A"},
            {"genres", {"Rock"}},      {"metadataState", "local_ok"}, {"sourcePath", path},
            {"fileName", fs::path(path).filename().string()},     {"extension", "mp3"},
            {"fileSizeBytes", 10}};
  // Copied key by key, so an entry replaces a default of the same name. That also lets a case put
  // a wrong type in place of a good one, such as the text "10" for fileSizeBytes.
  for (auto it = extra.begin(); it != extra.end(); ++it) t[it.key()] = it.value();
  return t;
}

// Goes through the router, so tests compare the JSON a caller of the command gets and not the
// store's own records.
Json list(test::AppFixture& app) { return ok(app.invoke("catalog_list_tracks")); }

// Keeps the listing's order, so comparing with a vector checks the sorting as well as which tracks
// are present.
std::vector<std::string> uuids(const Json& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) out.push_back(t["trackUuid"]);
  return out;
}

// The keys of `full` stand in the record's own order, and two checks rest on that: the comparison
// of dumps, and the array form built further down by walking the object.
TEST(StoreCatalog, RoundTripsEveryFieldInOrder) {
  test::AppFixture app({&register_store});
  // The root has to exist before the tracks are written. A sourceRootPath that matches no stored
  // root lists as null, and the comparison below would fail.
  ok(app.invoke("catalog_upsert_source_root", {{"path", "/music"}}));
  Json full = {{"trackUuid", "u1"},       {"contentId", "c1"},        {"title", "Title"},
               {"artist", "Artist"},      {"album", "Album"},         {"year", 1999},
               {"genres", {"a", "b c"}},  {"durationSeconds", 12.5},  {"fingerprint", "fp"},
               {"metadataState", "needs_identification"},             {"metadataConfidence", 0},
               {"sourcePath", "/music/x.mp3"}, {"fileName", "x.mp3"}, {"extension", "mp3"},
               {"fileSizeBytes", 1234},   {"sourceRootPath", "/music"}, {"mbRecordingId", "r"},
               {"mbArtistId", "ar"},      {"mbReleaseGroupId", "rg"}, {"country", "ES"},
               {"label", "L"},            {"artistBio", "bio"}};
  EXPECT_EQ(ok(app.invoke("catalog_upsert_tracks", {{"tracks", {full}}})), 1);
  Json listed = list(app);
  ASSERT_EQ(listed.size(), 1u);
  Json expected = full;
  // The confidence is sent as the integer 0 but comes back as a floating-point number. The dumps
  // would show that as 0 against 0.0, so the expected record is adjusted first.
  expected["metadataConfidence"] = 0.0;
  // Comparing the text, not the values, also pins the order of the keys and the form of the
  // numbers.
  EXPECT_EQ(listed[0].dump(), expected.dump());
  auto c = open_file(app.data_dir());
  // Genres share one column, stored as compact JSON text.
  EXPECT_EQ(text(c, "SELECT genres FROM catalog_tracks"), "[\"a\",\"b c\"]");

  // The array form carries the same record; a missing optional reads as null.
  Json as_array = Json::array();
  // Position takes the place of the key here: index 0 is trackUuid, 1 is contentId and 11 is
  // sourcePath, out of 22 elements.
  for (auto it = full.begin(); it != full.end(); ++it) as_array.push_back(it.value());
  // Besides testing a null optional, this avoids a clash: u1 already holds the content id "c1",
  // and two tracks can't share one.
  as_array[1] = nullptr;
  as_array[0] = "u2";
  // A path of its own keeps u1 in the list. With the path left as it was, the file would move to
  // u2, u1 would be left with no file and be removed, and the list would hold one track.
  as_array[11] = "/music/y.mp3";
  EXPECT_EQ(ok(app.invoke("catalog_upsert_tracks", {{"tracks", {as_array}}})), 1);
  EXPECT_EQ(list(app).size(), 2u);
}

// Covers two kinds of failure. Records that can't be read are refused with a message about the
// argument, while a record that reads well but breaks a table constraint is answered with the
// database's own message. Neither may leave a row behind.
TEST(StoreCatalog, BadRecordsFailTheWholeCallAndWriteNothing) {
  test::AppFixture app({&register_store});
  Json no_genres = track("u2", "/b.mp3");
  no_genres.erase("genres");
  // Has 21 elements, one short of the record's 22, so the length is what gets reported.
  Json short_array = Json::array({"u3", nullptr, "t", "a", nullptr, nullptr, Json::array(), nullptr, nullptr, "s",
                                  nullptr, "/c", "c", "mp3", 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  // `reason` is only the tail of the message; the loop puts the common prefix with the argument
  // and command names before it.
  struct Case {
    Json tracks;
    std::string reason;
  } cases[] = {
      {{track("u1", "/a.mp3"), no_genres}, "missing field `genres`"},
      {{short_array}, "invalid length 21, expected struct CatalogTrackRecord with 22 elements"},
      {{track("u1", "/a.mp3", {{"year", 2001.5}})}, "invalid type: floating point `2001.5`, expected i64"},
      {{track("u1", "/a.mp3", {{"fileSizeBytes", "10"}})}, "invalid type: string \"10\", expected i64"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(err(app.invoke("catalog_upsert_tracks", {{"tracks", c.tracks}})),
              "invalid args `tracks` for command `catalog_upsert_tracks`: " + c.reason);
  // In the first case a good record for u1 stands before the bad one. The empty list shows that it
  // was not written either.
  EXPECT_EQ(list(app), Json::array());

  // A failing row (a content id another track holds) rolls the whole call back.
  ok(app.invoke("catalog_upsert_tracks", {{"tracks", {track("u1", "/a.mp3", {{"contentId", "same"}})}}}));
  // The first record alone would succeed, since u1 may keep its own content id. Only u9, claiming
  // the same id, fails, and by then u1's new title has been handled. Finding "T u1" afterwards
  // proves that the title was rolled back too.
  std::string e = err(app.invoke("catalog_upsert_tracks",
                                 {{"tracks", {track("u1", "/a.mp3", {{"title", "changed"}, {"contentId", "same"}}),
                                              track("u9", "/z.mp3", {{"contentId", "same"}})}}}));
  EXPECT_EQ(e, "UNIQUE constraint failed: catalog_tracks.content_id");
  Json listed = list(app);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "T u1");
  // An empty list is a valid request that writes nothing and answers 0.
  EXPECT_EQ(ok(app.invoke("catalog_upsert_tracks", {{"tracks", Json::array()}})), 0);
}

// Writes u1 in full and then again with the optional fields left out. What a missing value does
// depends on the column: some keep what is stored, others are set to null.
TEST(StoreCatalog, UpdateKeepsOrClearsAsEachColumnSays) {
  test::AppFixture app({&register_store});
  Json first = track("u1", "/a.mp3",
                     {{"album", "Al"}, {"year", 2000}, {"durationSeconds", 3.0}, {"fingerprint", "fp"},
                      {"mbRecordingId", "r"}, {"mbArtistId", "a"}, {"mbReleaseGroupId", "g"}, {"country", "c"},
                      {"label", "l"}, {"artistBio", "b"}});
  ok(app.invoke("catalog_upsert_tracks", {{"tracks", {first}}}));
  ok(app.invoke("catalog_upsert_tracks", {{"tracks", {track("u1", "/a.mp3")}}}));
  Json t = list(app)[0];
  // For these columns a missing value leaves the stored one alone, so a plain rewrite of a track
  // doesn't lose its fingerprint, identifiers, label or biography.
  for (const char* kept : {"fingerprint", "mbRecordingId", "mbArtistId", "mbReleaseGroupId", "country", "label",
                           "artistBio"})
    EXPECT_EQ(t[kept], first[kept]) << kept;
  // Here the record is taken at its word: an absent album, year or duration overwrites the stored
  // value with null.
  for (const char* cleared : {"album", "year", "durationSeconds"}) EXPECT_TRUE(t[cleared].is_null()) << cleared;
}

// A path belongs to one track at a time. Writing it under another track moves the file, and a
// track that loses its last file this way is deleted together with whatever refers to it.
TEST(StoreCatalog, FileTakeoverRemovesTheEmptiedTrackWithItsArtifactsAndEntries) {
  test::AppFixture app({&register_store});
  ok(app.invoke("catalog_upsert_tracks",
                {{"tracks", {track("A", "/a1.mp3"), track("A", "/a2.mp3"), track("B", "/b.mp3")}}}));
  ok(app.invoke("catalog_upsert_artifact", {{"artifact", {{"id", "B_p"}, {"trackUuid", "B"}, {"presetId", "p"},
                                                          {"outputPath", "/out/b.m4a"}, {"sizeBytes", 5},
                                                          {"state", "done"}}}}));
  // B is put before A, so the later answer shows both that B's entry is gone and that A's entry
  // outlives it.
  ok(app.invoke("catalog_replace_playlists", {{"playlists", {{{"id", "pl"}, {"name", "P"}, {"trackIds", {"B", "A"}}}}}}));
  // B's only file and one of A's two files move to C: B goes, A stays with its other file.
  EXPECT_EQ(ok(app.invoke("catalog_upsert_tracks", {{"tracks", {track("C", "/b.mp3"), track("C", "/a1.mp3")}}})), 2);
  Json listed = list(app);
  EXPECT_EQ(uuids(listed), (std::vector<std::string>{"A", "C"}));
  // A lost /a1.mp3 to C, so its listing falls back to the one file it still has.
  EXPECT_EQ(listed[0]["sourcePath"], "/a2.mp3");
  auto c = open_file(app.data_dir());
  // The only artifact belonged to B and went with it.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM conversion_artifacts"), 0);
  EXPECT_EQ(ok(app.invoke("catalog_list_playlists")),
            Json::parse(R"([{"id":"pl","name":"P","trackIds":["A"]}])"));
  // Two records for one path in one call: the path ends with the second.
  EXPECT_EQ(ok(app.invoke("catalog_upsert_tracks", {{"tracks", {track("D", "/d.mp3"), track("E", "/d.mp3")}}})), 2);
  // D is created by the first record and loses its only file to E in the same call, so it is gone
  // at the end. The call still answers 2, because it counts records handled and not tracks left.
  EXPECT_EQ(uuids(list(app)), (std::vector<std::string>{"A", "C", "E"}));
}

// Every file a call writes draws the next id of track_sources' AUTOINCREMENT counter, a new
// file or one seen before: the ids of later files and the stored counter show it. A failed
// call draws none. Each step's rows are "id path track root" in id order.
TEST(StoreCatalog, FileIdsAndTheCounterAdvanceForEveryFileWritten) {
  test::AppFixture app({&register_store});
  ok(app.invoke("catalog_upsert_source_root", {{"path", "/m"}}));
  ok(app.invoke("catalog_upsert_source_root", {{"path", "/n"}}));
  const Json in_m = {{"sourceRootPath", "/m"}}, in_n = {{"sourceRootPath", "/n"}};
  // A connection of its own, kept open over all steps, so `rows` reads what each call has
  // committed to the file.
  auto c = open_file(app.data_dir());
  // Writes the whole table as one string, with "-" for a file without a root. The last line comes
  // from sqlite_sequence, the table where SQLite keeps the highest id given out for each
  // AUTOINCREMENT table.
  auto rows = [&] {
    std::string out;
    auto st = sql::Stmt::prepare(
        c, "SELECT id || ' ' || path || ' ' || track_uuid || ' ' || COALESCE(source_root_id, '-') FROM track_sources "
           "ORDER BY id");
    while (st->step().value_or(false)) out += st->text(0).value_or("?") + "\n";
    return out + "counter " + std::to_string(scalar(c, "SELECT seq FROM sqlite_sequence WHERE name = 'track_sources'"));
  };
  // The roots' ids are made by the store, so they are read back here and not written into the
  // expected text.
  const std::string m = text(c, "SELECT id FROM source_roots WHERE path = '/m'");
  const std::string n = text(c, "SELECT id FROM source_roots WHERE path = '/n'");
  // The steps run in order on one library, and each expects the full table as it stands after all
  // the steps before it. An empty `error` means the call must succeed.
  struct Step {
    Json tracks;
    std::string error;
    std::string rows;
  } steps[] = {
      {{track("a", "/a", in_m), track("b", "/b"), track("c", "/c1", in_m), track("c", "/c2", in_m)}, "",
       "1 /a a " + m + "\n2 /b b -\n3 /c1 c " + m + "\n4 /c2 c " + m + "\ncounter 4"},
      // All seen before: no new row, but four ids drawn.
      {{track("a", "/a", in_m), track("b", "/b"), track("c", "/c1", in_m), track("c", "/c2", in_m)}, "",
       "1 /a a " + m + "\n2 /b b -\n3 /c1 c " + m + "\n4 /c2 c " + m + "\ncounter 8"},
      {{track("d", "/d", in_m)}, "", "1 /a a " + m + "\n2 /b b -\n3 /c1 c " + m + "\n4 /c2 c " + m + "\n9 /d d " + m +
                                         "\ncounter 9"},
      // A file moves to another track, another to another root, and a new one comes after them.
      {{track("e", "/a", in_n), track("b", "/b", in_n), track("f", "/f")}, "",
       "1 /a e " + n + "\n2 /b b " + n + "\n3 /c1 c " + m + "\n4 /c2 c " + m + "\n9 /d d " + m + "\n12 /f f -\ncounter 12"},
      // One path twice in one call, and a last file seen before.
      {{track("g", "/g"), track("h", "/g", in_m), track("d", "/d", in_m)}, "",
       "1 /a e " + n + "\n2 /b b " + n + "\n3 /c1 c " + m + "\n4 /c2 c " + m + "\n9 /d d " + m + "\n12 /f f -\n13 /g h " +
           m + "\ncounter 15"},
      // A failing call leaves rows and counter as they were.
      {{track("i", "/i"), track("j", "/j", {{"contentId", "x"}}), track("k", "/k", {{"contentId", "x"}})},
       "UNIQUE constraint failed: catalog_tracks.content_id",
       "1 /a e " + n + "\n2 /b b " + n + "\n3 /c1 c " + m + "\n4 /c2 c " + m + "\n9 /d d " + m + "\n12 /f f -\n13 /g h " +
           m + "\ncounter 15"},
      {{track("l", "/l")}, "", "1 /a e " + n + "\n2 /b b " + n + "\n3 /c1 c " + m + "\n4 /c2 c " + m + "\n9 /d d " + m +
                                   "\n12 /f f -\n13 /g h " + m + "\n16 /l l -\ncounter 16"},
  };
  int i = 0;
  // Take the fourth step: the counter stands at 9, /a and /b draw 10 and 11 but keep rows 1 and 2,
  // and the new /f gets 12. In the fifth, /g takes 13, its second record draws 14 and /d draws 15,
  // so row 13 ends under h with the counter at 15. The failing step draws nothing that lasts,
  // which is why /l then gets 16.
  for (const auto& step : steps) {
    auto answer = app.invoke("catalog_upsert_tracks", {{"tracks", step.tracks}});
    // Success answers the number of records sent, so the step that names /g twice still expects 3.
    if (step.error.empty())
      EXPECT_EQ(ok(answer), step.tracks.size()) << "step " << i;
    else
      EXPECT_EQ(err(answer), step.error) << "step " << i;
    EXPECT_EQ(rows(), step.rows) << "step " << i;
    ++i;
  }
  // Tracks a and g are missing because e and h took their only files, and i, j and k because their
  // call was rolled back. Track c has two files but is listed once.
  EXPECT_EQ(uuids(list(app)), (std::vector<std::string>{"b", "c", "d", "e", "f", "h", "l"}));
}

// Sets up rows that a normal upsert wouldn't leave, by editing the file directly, and checks how
// the listing sorts them, picks their file and reads damaged columns.
TEST(StoreCatalog, ListingOrderBestSourceRootsAndBadGenres) {
  test::AppFixture app({&register_store});
  ok(app.invoke("catalog_upsert_source_root", {{"path", "/Music"}}));
  ok(app.invoke("catalog_upsert_tracks",
                {{"tracks",
                  {track("t1", "/1.mp3", {{"artist", "beta"}, {"album", "x"}}),
                   track("t2", "/2.mp3", {{"artist", "Beta"}}),
                   track("t3", "/3.mp3", {{"artist", "alpha"}, {"sourceRootPath", "/Music"}}),
                   track("t4", "/4.mp3", {{"artist", "Gamma"}, {"sourceRootPath", "/music"}}),
                   track("t5", "/5.mp3", {{"artist", "Gamma"}, {"sourceRootPath", "/Music/"}}),
                   track("t6", "/6a.mp3", {{"artist", "zeta"}}), track("t6", "/6b.mp3", {{"artist", "zeta"}})}}}));
  auto c = open_file(app.data_dir());
  // Puts /6b.mp3 ten behind /6a.mp3, so t6 must be listed with the file seen later.
  exec(c, "UPDATE track_sources SET last_seen_at = last_seen_at - 10 WHERE path = '/6b.mp3'");
  // Both this text and '[1]' below are valid JSON without being a list of strings. The listing
  // reads them as no genres and doesn't fail.
  exec(c, "UPDATE catalog_tracks SET genres = 'null' WHERE track_uuid = 't1'");
  exec(c, "UPDATE catalog_tracks SET genres = '[1]' WHERE track_uuid = 't2'");
  // A track without any file; it must not show up in the listing.
  exec(c, "INSERT INTO catalog_tracks (track_uuid, title, artist) VALUES ('nofile', 'n', 'a')");
  Json listed = list(app);
  // Artists are compared without regard to case, so "beta" and "Beta" tie and the album decides:
  // t2 has none, and null sorts before "x". t4 and t5 tie on artist and album and fall back to
  // their titles.
  EXPECT_EQ(uuids(listed), (std::vector<std::string>{"t3", "t2", "t1", "t4", "t5", "t6"}));
  EXPECT_EQ(listed[0]["sourceRootPath"], "/Music");
  // Roots are matched by their exact path. "/music" differs from the stored "/Music" in case and
  // "/Music/" by its final slash, so neither finds a root, and the track is still written.
  EXPECT_TRUE(listed[3]["sourceRootPath"].is_null());
  EXPECT_TRUE(listed[4]["sourceRootPath"].is_null());
  EXPECT_EQ(listed[5]["sourcePath"], "/6a.mp3");
  EXPECT_EQ(listed[1]["genres"], Json::array());
  EXPECT_EQ(listed[2]["genres"], Json::array());

  // The first bad row in the listing's order is the one reported, though another one comes
  // first in the table.
  exec(c, "UPDATE catalog_tracks SET metadata_confidence = 'high' WHERE track_uuid = 't1'");
  exec(c, "UPDATE catalog_tracks SET year = 'soon' WHERE track_uuid = 't3'");
  // One unreadable value fails the whole listing; the row isn't skipped.
  EXPECT_EQ(err(app.invoke("catalog_list_tracks")), "Invalid column type Text at index: 5, name: year");
}

TEST(StoreCatalog, BestFileTiesGoToTheFirstFileWritten) {
  // The state of the two files, /a.mp3 and /b.mp3, of a single track, and the path the listing
  // must choose.
  struct Case {
    int available_a;
    int seen_a;
    int available_b;
    int seen_b;
    const char* best;
  };
  // An available file beats a missing one, however recently that was seen: with a at 0 and 300
  // against b at 1 and 100, b wins. Between equals the later last_seen_at wins, and on a full tie
  // it is the file written first.
  for (const Case& k : {Case{1, 100, 1, 100, "/a.mp3"}, Case{0, 100, 0, 100, "/a.mp3"}, Case{1, 100, 1, 200, "/b.mp3"},
                        Case{1, 200, 1, 100, "/a.mp3"}, Case{0, 300, 1, 100, "/b.mp3"}, Case{1, 100, 0, 300, "/a.mp3"}}) {
    test::AppFixture app({&register_store});
    // Two separate calls, so /a.mp3 is certainly written first. The second call adds a file to the
    // track and leaves the first one in place.
    ok(app.invoke("catalog_upsert_tracks", {{"tracks", {track("t", "/a.mp3")}}}));
    ok(app.invoke("catalog_upsert_tracks", {{"tracks", {track("t", "/b.mp3")}}}));
    auto c = open_file(app.data_dir());
    exec(c, "UPDATE track_sources SET available = " + std::to_string(k.available_a) +
                ", last_seen_at = " + std::to_string(k.seen_a) + " WHERE path = '/a.mp3'");
    exec(c, "UPDATE track_sources SET available = " + std::to_string(k.available_b) +
                ", last_seen_at = " + std::to_string(k.seen_b) + " WHERE path = '/b.mp3'");
    Json listed = list(app);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["sourcePath"], k.best) << k.available_a << " " << k.seen_a << " " << k.available_b << " "
                                               << k.seen_b;
  }
}

// The listing as one sorted statement, as the catalog has always answered it: the track and
// the file of each row, in its order.
std::vector<std::pair<std::string, std::string>> sorted_statement_rows(sql::Conn& c) {
  // The subquery picks one file for each track, and the inner join drops tracks that have none.
  // SQL itself leaves the order of ties open, so what counts as right here is the order the engine
  // really gives for this statement.
  auto st = sql::Stmt::prepare(
      c,
      "SELECT t.track_uuid, s.path FROM catalog_tracks t "
      "JOIN track_sources s ON s.id = (SELECT s2.id FROM track_sources s2 WHERE s2.track_uuid = t.track_uuid "
      "ORDER BY s2.available DESC, s2.last_seen_at DESC LIMIT 1) "
      "LEFT JOIN source_roots r ON r.id = s.source_root_id "
      "ORDER BY t.artist COLLATE NOCASE, t.album COLLATE NOCASE, t.title COLLATE NOCASE");
  // An EXPECT, because ASSERT macros can't be used in a function that returns a value. The loop
  // tests `st` again, so a failed prepare yields an empty list, which the caller's size check then
  // rejects.
  EXPECT_TRUE(st.has_value());
  std::vector<std::pair<std::string, std::string>> out;
  while (st && st->step().value_or(false)) out.emplace_back(st->text(0).value_or("?"), st->text(1).value_or("?"));
  return out;
}

TEST(StoreCatalog, ListingMatchesTheSortedStatementOnTiesFilesAndTexts) {
  // Texts that tie when case is folded (ASCII only), that differ only past a NUL byte, that
  // are empty or missing, and that are not ASCII; tracks with up to three files whose order
  // keys tie; rows out of key order in the table, with gaps. The larger library holds more
  // sort data than the engine keeps in memory, so that it sorts in runs.
  const std::vector<std::string> artists = {"abc", "ABC", "Abc", "\\u00e1bc", "\\u00c1BC", "abc ", "", "zed", "Zed",
                                            "stra\\u00dfe", "\\u65e5\\u672c", "a\\u0000x", "A\\u0000y"};
  // Entries are JSON escapes, decoded by `pick`. In each of the three pools the two texts with a
  // NUL byte have to stay last; a plain text added after them would be left out in their place.
  const std::vector<std::string> albums = {"", "x", "X", "X ", "\\u00e9", "\\u00c9", "x\\u0000a", "x\\u0000b"};
  const std::vector<std::string> titles = {"t", "T", "t2", "", "\\u00dc", "\\u00fc", "T2", "T\\u0000", "t\\u0000b"};
  struct Library {
    int size;
    bool nul;   // texts with NUL bytes
    bool blob;  // a track without files whose album is a blob
  };
  for (const Library& library : {Library{80, true, false}, Library{3000, false, false}, Library{3000, true, false},
                                 Library{80, true, true}}) {
    const auto [size, nul, blob] = library;
    // Any number will do as `i`, since it is wrapped to the pool's length. Picks repeat often in a
    // large library, and that is where the ties come from.
    const auto pick = [nul](const std::vector<std::string>& pool, std::uint32_t i) {
      // Without NUL bytes, the texts that hold one are left out (they sit at the pools' ends).
      const std::size_t n = nul ? pool.size() : pool.size() - 2;
      return parse_json("\"" + pool[i % n] + "\"")->get<std::string>();
    };
    test::AppFixture app({&register_store});
    ok(app.invoke("catalog_upsert_source_root", {{"path", "/m"}}));
    // A fixed seed builds the same libraries on every run, so a mismatch can be reproduced.
    std::uint32_t seed = 12345;
    // A linear congruential generator; the unsigned arithmetic wraps by definition. The low eight
    // bits are shifted away because they repeat after short periods. The result lies between 0 and
    // n - 1.
    auto next = [&seed](std::uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % n;
    };
    std::vector<int> ids(size);
    for (int i = 0; i < size; ++i) ids[i] = i;
    // A Fisher-Yates shuffle, so the order in which tracks enter the table says nothing about
    // their names.
    for (int i = size - 1; i > 0; --i) std::swap(ids[i], ids[next(i + 1)]);
    // The first pass writes every track with one file. The second and third each add a file to
    // about a third of the tracks, so a track ends with one to three.
    for (int file = 0; file < 3; ++file) {
      Json tracks = Json::array();
      for (int i : ids) {
        if (file > 0 && next(3) != 0) continue;
        const std::string uuid = "u" + std::to_string(i);
        // The same values on every write of a track: only its files are added.
        std::uint32_t keep = seed;
        // Seeding from the track's index alone makes the draws below come out the same in each
        // pass; otherwise a later pass would change the artist or title. `keep` then puts the main
        // sequence back, so the choice of tracks that get another file isn't tied to the index.
        seed = static_cast<std::uint32_t>(i) * 2654435761u;
        std::string artist = pick(artists, next(1000));
        // Lengthens the sort keys of the large libraries: 3000 tracks at 1200 bytes make over 3.6
        // MB of artist text. "q" and "Q" fold to the same letter, so names that tied still tie.
        if (size > 100) artist += std::string(1200, next(2) ? 'q' : 'Q');
        Json extra = {{"artist", artist}, {"title", pick(titles, next(1000))}, {"artistBio", std::string(600, 'b')}};
        // About one track in five gets no album, which puts null keys among the texts.
        if (next(5) != 0) extra["album"] = pick(albums, next(1000));
        if (next(2) != 0) extra["sourceRootPath"] = "/m";
        seed = keep;
        tracks.push_back(track(uuid, "/m/" + uuid + "/" + std::to_string(file) + ".mp3", extra));
      }
      ok(app.invoke("catalog_upsert_tracks", {{"tracks", tracks}}));
    }
    auto c = open_file(app.data_dir());
    // Spreads the files over the four combinations of the two keys, so that ties are common. Id 3
    // becomes missing and seen at 200, as 21 % 3 is 0 and 39 is odd; id 4 becomes available and
    // seen at 100.
    exec(c, "UPDATE track_sources SET available = (id * 7) % 3 != 0, last_seen_at = 100 + ((id * 13) % 2) * 100");
    // Leaves gaps in the table's row numbers.
    exec(c, "DELETE FROM catalog_tracks WHERE rowid % 17 = 0");
    // These tracks stay but lose all their files, so the listing has to leave them out.
    exec(c, "DELETE FROM track_sources WHERE track_uuid IN (SELECT track_uuid FROM catalog_tracks WHERE rowid % 19 = 0)");
    // A sort key that isn't text, on a track without files: it must neither be listed nor upset
    // the order of the others.
    if (blob) exec(c, "INSERT INTO catalog_tracks (track_uuid, title, artist, album) VALUES ('blob', 't', 'abc', X'00')");

    auto expected = sorted_statement_rows(c);
    // Without this, two empty lists would agree and the test would pass having compared nothing.
    ASSERT_GT(expected.size(), static_cast<std::size_t>(size) / 2);
    auto raw = app.invoke_raw("catalog_list_tracks", "{}");
    ASSERT_TRUE(raw.has_value()) << raw.error();
    Json listed = platform::answer_value(*raw);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& t : listed) got.emplace_back(t["trackUuid"], t["sourcePath"]);
    const std::string what = "library of " + std::to_string(size) + (nul ? " with NUL bytes" : "") +
                             (blob ? " with a blob key" : "");
    EXPECT_TRUE(got == expected) << what;
    // Checks the remaining fields as well: the answer's text must equal what the records give when
    // written out, while `got` compared only track and file.
    auto records = list_catalog_tracks();
    ASSERT_TRUE(records.has_value());
    // Compared whole, but not printed: the texts are large.
    EXPECT_TRUE(platform::ready_text(*raw) == write_json(to_json(*records))) << what;
  }
}

// Writing a root that is already stored refreshes it and keeps its id, and the path is taken
// exactly as given.
TEST(StoreCatalog, SourceRoots) {
  test::AppFixture app({&register_store});
  Json a = ok(app.invoke("catalog_upsert_source_root", {{"path", "/music"}}));
  // SHA-256 of "/music".
  EXPECT_EQ(a["id"].get<std::string>().size(), 25u);
  // rfind with position 0 can match only at the start, so this checks the prefix. The 25
  // characters are the five of "root_" and twenty more.
  EXPECT_EQ(a["id"].get<std::string>().rfind("root_", 0), 0u);
  // The request carries only a path; the platform is filled in by the command.
  EXPECT_EQ(a["platform"], "macos");
  EXPECT_EQ(a["state"], "active");
  EXPECT_TRUE(a["lastScanAt"].is_number_integer());
  auto c = open_file(app.data_dir());
  // Makes the root look old and inactive, so the next upsert has something to bring back: the
  // state returns to active and the scan time moves past 5.
  exec(c, "UPDATE source_roots SET last_scan_at = 5, state = 'gone'");
  Json again = ok(app.invoke("catalog_upsert_source_root", {{"path", "/music"}}));
  EXPECT_EQ(again["id"], a["id"]);
  EXPECT_EQ(again["state"], "active");
  EXPECT_GT(again["lastScanAt"].get<std::int64_t>(), 5);
  // With a slash at the end it is another path, and so another root with its own id.
  Json slash = ok(app.invoke("catalog_upsert_source_root", {{"path", "/music/"}}));
  EXPECT_NE(slash["id"], a["id"]);
  ok(app.invoke("catalog_upsert_source_root", {{"path", "/Zed"}}));
  std::vector<std::string> paths;
  for (const auto& r : ok(app.invoke("catalog_list_source_roots"))) paths.push_back(r["path"]);
  // Sorted by plain byte order: capital Z comes before small m. The tracks' listing, by contrast,
  // ignores case.
  EXPECT_EQ(paths, (std::vector<std::string>{"/Zed", "/music", "/music/"}));
}

TEST(StorePlaylists, ReplaceAndList) {
  test::AppFixture app({&register_store});
  ok(app.invoke("catalog_upsert_tracks",
                {{"tracks", {track("t1", "/1"), track("t2", "/2"), track("a1", "/3"), track("a2", "/4"),
                             track("b1", "/5")}}}));
  // The second playlist uses the array form. "gap" names a track that doesn't exist and "rep"
  // names t1 twice; both are accepted and only the entries in question are dropped.
  Json playlists = Json::parse(R"([
    {"id":"A","name":"a","trackIds":["a1","a2"]},
    ["B","b",["b1"]],
    {"id":"gap","name":"g","trackIds":["t1","x","t2"]},
    {"id":"rep","name":"r","trackIds":["t1","t2","t1"]},
    {"id":"empty","name":"e","trackIds":[]}])");
  EXPECT_EQ(ok(app.invoke("catalog_replace_playlists", {{"playlists", playlists}})), nullptr);
  // Collected by id, so the checks don't depend on the order in which playlists are listed.
  std::map<std::string, Json> by_id;
  for (const auto& p : ok(app.invoke("catalog_list_playlists"))) by_id[p["id"]] = p["trackIds"];
  EXPECT_EQ(by_id.size(), 5u);
  EXPECT_EQ(by_id["A"], Json({"a1", "a2"}));
  EXPECT_EQ(by_id["B"], Json({"b1"}));
  EXPECT_EQ(by_id["gap"], Json({"t1", "t2"}));
  // A repeated track keeps its first place, and the later mention is ignored.
  EXPECT_EQ(by_id["rep"], Json({"t1", "t2"}));
  EXPECT_EQ(by_id["empty"], Json::array());
  auto c = open_file(app.data_dir());
  // Positions are the indexes in the list as sent: t1 is 0, the unknown x would be 1 and t2 is 2.
  // Dropping x doesn't close the gap.
  EXPECT_EQ(scalar(c, "SELECT position FROM playlist_items WHERE playlist_id = 'gap' AND track_uuid = 't2'"), 2);

  Json before = ok(app.invoke("catalog_list_playlists"));
  // The second X breaks the unique id after the replacement has begun. The earlier playlists must
  // all be there afterwards, so clearing them and writing the new ones form one transaction.
  EXPECT_EQ(err(app.invoke("catalog_replace_playlists",
                           {{"playlists", Json::parse(R"([{"id":"X","name":"1","trackIds":[]},
                                                          {"id":"X","name":"2","trackIds":[]}])")}})),
            "UNIQUE constraint failed: playlists.id");
  EXPECT_EQ(ok(app.invoke("catalog_list_playlists")), before);
  EXPECT_EQ(err(app.invoke("catalog_replace_playlists", {{"playlists", Json::parse(R"([["X","1"]])")}})),
            "invalid args `playlists` for command `catalog_replace_playlists`: invalid length 2, expected struct "
            "PlaylistRecord with 3 elements");
  // Replacing with an empty list is how all playlists are removed.
  ok(app.invoke("catalog_replace_playlists", {{"playlists", Json::array()}}));
  EXPECT_EQ(ok(app.invoke("catalog_list_playlists")), Json::array());
}

TEST(StoreArtifacts, UpsertDeleteAndExistingPaths) {
  test::AppFixture app({&register_store});
  ok(app.invoke("catalog_upsert_tracks", {{"tracks", {track("t1", "/1"), track("t2", "/2")}}}));
  Json art = {{"id", "t1_p"}, {"trackUuid", "t1"}, {"presetId", "p"}, {"outputPath", "/o/1.m4a"},
              {"contentHash", nullptr}, {"sizeBytes", 5}, {"state", "done"}};
  EXPECT_EQ(ok(app.invoke("catalog_upsert_artifact", {{"artifact", art}})), nullptr);
  // Same id, so this updates the stored artifact. The path and the hash follow the new record, but
  // the track doesn't: the row still says t1 although t2 was sent.
  Json moved = art;
  moved["outputPath"] = "/o/2.m4a";
  moved["trackUuid"] = "t2";
  moved["contentHash"] = "h";
  ok(app.invoke("catalog_upsert_artifact", {{"artifact", moved}}));
  auto c = open_file(app.data_dir());
  EXPECT_EQ(text(c, "SELECT output_path || ' ' || track_uuid || ' ' || content_hash FROM conversion_artifacts"),
            "/o/2.m4a t1 h");
  Json orphan = art;
  orphan["id"] = "x";
  orphan["trackUuid"] = "missing";
  orphan["outputPath"] = "/o/3";
  EXPECT_EQ(err(app.invoke("catalog_upsert_artifact", {{"artifact", orphan}})), "FOREIGN KEY constraint failed");
  // A new id with a path the first artifact already holds. The upsert resolves clashes on the id
  // only, so this one is an error and doesn't replace the other row.
  Json taken = art;
  taken["id"] = "y";
  taken["outputPath"] = "/o/2.m4a";
  EXPECT_EQ(err(app.invoke("catalog_upsert_artifact", {{"artifact", taken}})),
            "UNIQUE constraint failed: conversion_artifacts.output_path");

  EXPECT_EQ(ok(app.invoke("catalog_delete_artifacts", {{"paths", Json::array()}})), 0);
  EXPECT_EQ(ok(app.invoke("catalog_delete_artifacts", {{"paths", {"/nothing"}}})), 0);
  // The answer counts rows deleted, not paths sent: the path given twice counts once, and an
  // unknown path counts for nothing.
  EXPECT_EQ(ok(app.invoke("catalog_delete_artifacts", {{"paths", {"/o/2.m4a", "/o/2.m4a"}}})), 1);

  test::TempDir tmp;
  const fs::path file = tmp.path() / "f.txt";
  std::ofstream(file) << "x";
  fs::create_symlink(file, tmp.path() / "link");
  // The target is never created, so this link leads nowhere.
  fs::create_symlink(tmp.path() / "gone", tmp.path() / "broken");
  // The length is given for the last path because a plain C string would end at the NUL byte and
  // ask about "/x" instead.
  Json paths = {file.string(), (tmp.path() / "missing").string(), tmp.path().string(),
                (tmp.path() / "link").string(), (tmp.path() / "broken").string(), file.string(),
                std::string("/x\0y", 4)};
  // Regular files pass, also through a link, which is answered under its own path and not its
  // target's. The missing path, the directory, the broken link and the path with a NUL byte are
  // dropped without an error. Order and repeats are kept.
  EXPECT_EQ(ok(app.invoke("catalog_existing_paths", {{"paths", paths}})),
            Json({file.string(), (tmp.path() / "link").string(), file.string()}));
}

}  // namespace
}  // namespace svt::store

namespace svt::store {
namespace {

using namespace svt::store::testing;

// The list is written as text straight from the rows: byte for byte what the value of its
// records gives, over texts in many scripts, escapes, numbers of every kind and bytes that
// are not UTF-8 (a file written by another program), which are replaced as before.
TEST(StoreCatalog, StreamedListIsByteIdenticalToTheRecordsValue) {
  test::AppFixture app({&register_store});
  ok(app.invoke("catalog_upsert_source_root", {{"path", "/música/Ñandú"}}));
  const char* titles[] = {"Canción de cuna", "東京事変 — 群青日和", "Ελληνικά \"quoted\" \\ back", "Emoji 🎸🥁",
                          "tab\there\nnew line\x01\x1f", "Ωmega ümlaut façade", "ØÆÅ ąęł ŞĞİ", "עברית العربية"};
  Json tracks = Json::array();
  int i = 0;
  for (const char* title : titles) {
    std::string n = std::to_string(i);
    // The sizes start at 1000000000000, beyond the range of 32 bits.
    Json t = {{"trackUuid", "u" + n}, {"title", title}, {"artist", std::string("Ärtist ") + title},
              {"genres", {"Rock", "Música del 🌍"}}, {"metadataState", "local_ok"},
              {"sourcePath", std::string("/música/Ñandú/") + title + ".flac"}, {"fileName", "f" + n},
              {"extension", "flac"}, {"fileSizeBytes", 1000000000000LL + i}, {"sourceRootPath", "/música/Ñandú"}};
    // Every second track gets the optional fields and the others list them as null, so both forms
    // are written.
    if (i % 2 == 0) {
      t["album"] = std::string("Álbum ") + title;
      t["year"] = 1990 + i;
      // u0 gets 0.1 and u2 gets 246.913578; with the confidence of 1e-7 below, they check that
      // both ways of writing print a floating-point number alike.
      t["durationSeconds"] = i == 0 ? 0.1 : 123.456789 * i;
      t["metadataConfidence"] = i == 2 ? 1e-7 : 0.5;
      t["artistBio"] = std::string(3000, 'x') + title;
    }
    tracks.push_back(t);
    ++i;
  }
  ok(app.invoke("catalog_upsert_tracks", {{"tracks", tracks}}));
  {
    // Bytes that are not UTF-8, as another program could have left them.
    auto c = open_file(app.data_dir());
    // The cast marks the bytes as text without checking them. The label holds two bytes that can't
    // stand where they are, FF and the final C3, a lead byte with nothing after it; the country is
    // a three-byte character cut after two.
    exec(c, "UPDATE catalog_tracks SET label = CAST(X'4142FF43C3' AS TEXT), country = CAST(X'E282' AS TEXT) "
            "WHERE track_uuid = 'u1'");
    // The column now spells é as an escape, so the answer has to come from the decoded genres and
    // not from a copy of the column's text.
    exec(c, "UPDATE catalog_tracks SET genres = '[\"a\",\"b\\u00e9\"]' WHERE track_uuid = 'u3'");
  }
  auto raw = app.invoke_raw("catalog_list_tracks", "{}");
  ASSERT_TRUE(raw.has_value()) << raw.error();
  // Makes sure the answer really is ready text; otherwise the comparison below wouldn't test the
  // streamed form.
  ASSERT_TRUE(platform::is_ready_json(*raw));
  auto records = list_catalog_tracks();
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), std::size(titles));
  EXPECT_EQ(std::string(platform::ready_text(*raw)), write_json(to_json(*records)));
  // Each bad byte of the label has become U+FFFD, whose UTF-8 form is EF BF BD. The literal is
  // split before the C because a hex escape takes in every hex digit that follows, and C is one.
  EXPECT_NE(std::string(platform::ready_text(*raw)).find("AB\xEF\xBF\xBD" "C\xEF\xBF\xBD"), std::string::npos);

  // An empty catalog is an empty list.
  test::AppFixture empty({&register_store});
  auto none = empty.invoke_raw("catalog_list_tracks", "{}");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(write_json(*none), "[]");
}

TEST(StoreCatalog, RecordsRepeatedKeysKeepTheLastValue) {
  // The catalog's records were read this way from the start: a repeat is not an error.
  test::AppFixture app({&register_store});
  // Sent as text because a Json object holds one value for each key and couldn't carry the second
  // title.
  auto n = app.invoke_text(
      "catalog_upsert_tracks",
      R"({"tracks":[{"trackUuid":"u1","title":"Old","title":"New","artist":"A","genres":[],"metadataState":"local_ok",)"
      R"("sourcePath":"/m/a.flac","fileName":"a.flac","extension":"flac","fileSizeBytes":1}]})");
  EXPECT_EQ(ok(n), 1);
  EXPECT_EQ(list(app)[0]["title"], "New");
}

TEST(StoreDatabase, NewDatabasesGetLargePagesAndOldOnesKeepTheirs) {
  test::AppFixture fresh({&register_store});
  auto c = open_file(fresh.data_dir());
  EXPECT_EQ(scalar(c, "PRAGMA page_size"), 16384);

  test::TempDir dir;
  fs::create_directories(dir.path());
  {
    // Builds a database as it might exist before the store first opens it. The page size must be
    // set before the first table is created, since SQLite fixes it when the file is first written.
    // The block closes this connection before the app opens the same file.
    auto old = sql::Conn::open((dir.path() / "sorvanta_metadata.db").string());
    ASSERT_TRUE(old.has_value());
    exec(*old, "PRAGMA page_size = 4096; CREATE TABLE before_us (x); INSERT INTO before_us VALUES (1);");
  }
  test::AppFixture existing({&register_store}, dir.path());
  // A write through the app shows that the store works on the old file, and the checks after it
  // that neither the page size nor the foreign table was touched.
  ok(existing.invoke("set_app_setting", {{"key", "k"}, {"value", "v"}}));
  auto c2 = open_file(dir.path());
  EXPECT_EQ(scalar(c2, "PRAGMA page_size"), 4096);
  EXPECT_EQ(scalar(c2, "SELECT x FROM before_us"), 1);
}

}  // namespace
}  // namespace svt::store
