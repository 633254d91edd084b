// Enriched tracks, lookup caches, de-duplicated covers and the legacy import.
#include <gtest/gtest.h>

#include <fstream>

#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "store/test_util.hpp"
#include "tests/support/fixture.hpp"

namespace svt::store {
namespace {

using namespace svt::store::testing;
namespace fs = std::filesystem;

// A track with just enough keys to be saved. Members of extra replace those of the same name or
// are added, so {"title": "Identified"} takes the place of "T".
Json enriched(const std::string& fp, const std::string& sha, Json extra = Json::object()) {
  Json t = {{"fingerprint", fp}, {"sha256", sha}, {"title", "T"}, {"artist", "A"}, {"genres", Json::array()},
            {"source_path", "/s/" + fp}, {"file_name", fp}, {"extension", "mp3"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) t[it.key()] = it.value();
  return t;
}

TEST(StoreEnriched, SaveLookupAndResaveKeepTheCacheAndTheCover) {
  test::AppFixture app({&register_store});
  Json full = Json::parse(R"({"fingerprint":"fp1","sha256":"s1","track_id":"t","title":"Ti","artist":"Ar",
    "album":"Al","year":2001,"mb_recording_id":"r","mb_artist_id":"a","mb_release_group_id":"g","country":"ES",
    "label":"L","artist_bio":"B","genres":["x","y z"],"cover_art_url":"http://c","cover_art_data":"data:own",
    "source_path":"/p","file_name":"f","extension":"flac","file_size_bytes":9,"folder_path":"/d",
    "folder_name":"d","enriched_at":5})");
  EXPECT_EQ(ok(app.invoke("db_save_enriched_track", {{"track", full}})), nullptr);
  // The track comes back as saved but for two members: the inline cover_art_data is not returned,
  // and enriched_at is set by the store, not taken from the caller.
  Json got = ok(app.invoke("db_lookup_track_by_fingerprint", {{"fingerprint", "fp1"}}));
  Json expected = full;
  expected["cover_art_data"] = nullptr;
  expected["enriched_at"] = got["enriched_at"];
  EXPECT_NE(got["enriched_at"], 5);
  // Comparing the texts also checks the order of the members.
  EXPECT_EQ(got.dump(), expected.dump());
  // A second connection to the same database file, used to look at columns and to change rows
  // behind the commands' back.
  auto c = open_file(app.data_dir());
  EXPECT_EQ(text(c, "SELECT genres FROM enriched_tracks"), "[\"x\",\"y z\"]");

  // The cover and the cache entry are attached before the track is saved again. A save that
  // deleted the row and inserted a new one could take them along, as db_delete_track does in the
  // next test.
  const std::string key = ok(app.invoke("db_save_cover_dedup", {{"coverData", "data:image/png;base64,AAAA"}}));
  ok(app.invoke("db_assign_cover_to_track", {{"fingerprint", "fp1"}, {"coverHash", key}}));
  ok(app.invoke("db_save_fingerprint_cache",
                {{"cache", {{"fingerprint", "fp1"}, {"last_lookup_at", 7}, {"lookup_score", 1}}}}));
  Json changed = full;
  changed["title"] = "New";
  ok(app.invoke("db_save_enriched_track", {{"track", changed}}));
  got = ok(app.invoke("db_lookup_track_by_sha256", {{"sha256", "s1"}}));
  EXPECT_EQ(got["title"], "New");
  // The assigned cover is returned, not the "data:own" that the second save carried inline.
  EXPECT_EQ(got["cover_art_data"], "data:image/png;base64,AAAA");
  Json cache = ok(app.invoke("db_lookup_fingerprint_cache", {{"fingerprint", "fp1"}}));
  EXPECT_EQ(cache.dump(), R"({"fingerprint":"fp1","acoustid_results":null,"mb_metadata":null,"cover_art_urls":null,"last_lookup_at":7,"lookup_score":1.0})");

  Json no_title = enriched("x", "s");
  no_title.erase("title");
  // The error names the argument and the missing field.
  EXPECT_EQ(err(app.invoke("db_save_enriched_track", {{"track", no_title}})),
            "invalid args `track` for command `db_save_enriched_track`: missing field `title`");
  // Both commands get both arguments, so each finds its own and the extra one does no harm.
  for (const char* command : {"db_lookup_track_by_fingerprint", "db_lookup_track_by_sha256"})
    EXPECT_EQ(ok(app.invoke(command, {{"fingerprint", "none"}, {"sha256", "none"}})), nullptr);
  EXPECT_EQ(ok(app.invoke("db_lookup_fingerprint_cache", {{"fingerprint", "none"}})), nullptr);
  // Text that is not JSON must read as an empty list and not fail the whole lookup.
  exec(c, "UPDATE enriched_tracks SET genres = 'not json'");
  EXPECT_EQ(ok(app.invoke("db_lookup_track_by_fingerprint", {{"fingerprint", "fp1"}}))["genres"], Json::array());
}

TEST(StoreEnriched, ListCountDeleteAndStats) {
  test::AppFixture app({&register_store});
  for (const char* fp : {"a", "b", "c"}) ok(app.invoke("db_save_enriched_track", {{"track", enriched(fp, "s")}}));
  auto c = open_file(app.data_dir());
  // Tracks saved in quick succession could share a time, so fixed times make the order certain:
  // newest first is c, b, a.
  exec(c, "UPDATE enriched_tracks SET enriched_at = CASE fingerprint WHEN 'a' THEN 1 WHEN 'b' THEN 2 ELSE 3 END");
  // With the order c, b, a: limit 2 from offset 1 gives b, a; a limit of -1 means no limit; an
  // offset past the end gives an empty list; and an offset of -3 counts as 0.
  struct Case {
    int limit, offset;
    std::vector<std::string> fps;
  } cases[] = {{2, 1, {"b", "a"}}, {-1, 0, {"c", "b", "a"}}, {-1, 1, {"b", "a"}}, {5, 9, {}}, {1, -3, {"c"}}};
  for (const auto& cs : cases) {
    std::vector<std::string> fps;
    for (const auto& t : ok(app.invoke("db_list_enriched_tracks", {{"limit", cs.limit}, {"offset", cs.offset}})))
      fps.push_back(t["fingerprint"]);
    EXPECT_EQ(fps, cs.fps) << cs.limit << " " << cs.offset;
  }
  EXPECT_EQ(err(app.invoke("db_list_enriched_tracks", {{"limit", 1.5}, {"offset", 0}})),
            "invalid args `limit` for command `db_list_enriched_tracks`: invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(ok(app.invoke("db_count_enriched_tracks")), 3);
  ok(app.invoke("db_save_fingerprint_cache", {{"cache", {{"fingerprint", "a"}, {"last_lookup_at", 1}}}}));
  // A cache entry needs a stored track with its fingerprint, and "zz" has none.
  EXPECT_EQ(err(app.invoke("db_save_fingerprint_cache", {{"cache", {{"fingerprint", "zz"}, {"last_lookup_at", 1}}}})),
            "FOREIGN KEY constraint failed");
  ok(app.invoke("db_save_artist_cache", {{"artist", {{"mb_artist_id", "m"}, {"artist_name", "N"}, {"genres", {"g"}}}}}));
  // A record may also come as an array, its values in field order: id, name, bio, genres,
  // thumbnail, country, year. The id "m" is already stored, so this replaces the first record and
  // the statistics below still count one artist.
  ok(app.invoke("db_save_artist_cache",
                {{"artist", Json::array({"m", "N2", "bio", Json::array(), nullptr, "ES", 1990})}}));
  EXPECT_EQ(ok(app.invoke("db_lookup_artist_cache", {{"mbArtistId", "m"}})).dump(),
            R"({"mb_artist_id":"m","artist_name":"N2","bio":"bio","genres":[],"thumbnail_url":null,"country":"ES","formed_year":1990})");
  EXPECT_EQ(ok(app.invoke("db_lookup_artist_cache", {{"mbArtistId", "none"}})), nullptr);
  EXPECT_EQ(ok(app.invoke("db_get_stats")).dump(), R"({"artist_cache":1,"enriched_tracks":3,"fingerprint_cache":1})");

  const std::string key = ok(app.invoke("db_save_cover_dedup", {{"coverData", "data:x"}}));
  ok(app.invoke("db_assign_cover_to_track", {{"fingerprint", "a"}, {"coverHash", key}}));
  // The answer is the number of tracks removed, so repeating the call gives 0 and no error.
  EXPECT_EQ(ok(app.invoke("db_delete_track", {{"fingerprint", "a"}})), 1);
  EXPECT_EQ(ok(app.invoke("db_delete_track", {{"fingerprint", "a"}})), 0);
  // The cache entry went with its track, from 1 to 0, while the artist does not hang on any track
  // and stays.
  EXPECT_EQ(ok(app.invoke("db_get_stats")).dump(), R"({"artist_cache":1,"enriched_tracks":2,"fingerprint_cache":0})");
  EXPECT_EQ(ok(app.invoke("db_get_track_cover_hash", {{"fingerprint", "a"}})), nullptr);
  // Only the mapping is gone; the cover itself stays stored, since other tracks may use the same
  // one.
  EXPECT_EQ(ok(app.invoke("db_get_cover_by_hash", {{"coverHash", key}})), "data:x");
}

TEST(StoreCovers, KeysSizesMappingsAndStats) {
  test::AppFixture app({&register_store});
  EXPECT_EQ(ok(app.invoke("db_get_cover_dedup_stats")).dump(),
            R"({"total_covers":0,"unique_covers":0,"duplicated":0,"total_size_bytes":0,"saved_size_bytes":0})");
  // The size is three quarters of the text length, rounded down: 4 characters give 3, 10 give 7
  // (from 7.5), none give 0.
  struct Case {
    std::string data;
    std::int64_t size;
  } cases[] = {{"abcd", 3}, {std::string(10, 'x'), 7}, {"", 0}};
  auto c = open_file(app.data_dir());
  for (const auto& cs : cases) {
    std::string key = ok(app.invoke("db_save_cover_dedup", {{"coverData", cs.data}}));
    // Saving the same text twice must give the same key and, as the count below shows, no second
    // row.
    EXPECT_EQ(key, ok(app.invoke("db_save_cover_dedup", {{"coverData", cs.data}})));
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(scalar(c, "SELECT cover_size FROM cover_hashes WHERE cover_hash = '" + key + "'"), cs.size);
  }
  EXPECT_EQ(ok(app.invoke("db_save_cover_dedup", {{"coverData", ""}})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Seven saves of three different texts leave three rows.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM cover_hashes"), 3);
  // The key covers the whole text, so the same payload under another image type is another cover.
  EXPECT_NE(ok(app.invoke("db_save_cover_dedup", {{"coverData", "data:image/png;base64,AA"}})),
            ok(app.invoke("db_save_cover_dedup", {{"coverData", "data:image/jpeg;base64,AA"}})));

  // Starts the statistics part from an empty table.
  exec(c, "DELETE FROM cover_hashes");
  for (const char* fp : {"f1", "f2", "f3"}) ok(app.invoke("db_save_enriched_track", {{"track", enriched(fp, std::string("s") + fp)}}));
  const std::string k1 = ok(app.invoke("db_save_cover_dedup", {{"coverData", "one"}}));
  const std::string k2 = ok(app.invoke("db_save_cover_dedup", {{"coverData", "two"}}));
  // A round figure makes the sums below easy to follow; the text "one" would count as 2 bytes.
  exec(c, "UPDATE cover_hashes SET cover_size = 300 WHERE cover_hash = '" + k1 + "'");
  for (const char* fp : {"f1", "f2", "f3"}) ok(app.invoke("db_assign_cover_to_track", {{"fingerprint", fp}, {"coverHash", k2}}));
  // Each track holds one cover, so this second round moves all three from k2 to k1 and adds no
  // mappings.
  for (const char* fp : {"f1", "f2", "f3"}) ok(app.invoke("db_assign_cover_to_track", {{"fingerprint", fp}, {"coverHash", k1}}));
  EXPECT_EQ(ok(app.invoke("db_get_track_cover_hash", {{"fingerprint", "f1"}})), k1);
  EXPECT_EQ(ok(app.invoke("db_get_cover_by_hash", {{"coverHash", k2}})), "two");
  EXPECT_EQ(ok(app.invoke("db_get_cover_by_hash", {{"coverHash", "none"}})), nullptr);
  EXPECT_EQ(err(app.invoke("db_assign_cover_to_track", {{"fingerprint", "ghost"}, {"coverHash", k1}})),
            "FOREIGN KEY constraint failed");
  // Both sides of a mapping must exist: above, the track was unknown; here, the cover is.
  EXPECT_EQ(err(app.invoke("db_assign_cover_to_track", {{"fingerprint", "f1"}, {"coverHash", "nokey"}})),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(ok(app.invoke("db_get_track_cover_hash", {{"fingerprint", "f1"}})), k1) << "the earlier mapping stays";
  exec(c, "DELETE FROM cover_hashes WHERE cover_hash = '" + k2 + "'");
  // Three mappings on one cover: 3 - 1 = 2 duplicates, each saving the average size of 300 / 1, so
  // 600. The unused k2 is deleted first, or it would count as a second cover.
  EXPECT_EQ(ok(app.invoke("db_get_cover_dedup_stats")).dump(),
            R"({"total_covers":3,"unique_covers":1,"duplicated":2,"total_size_bytes":300,"saved_size_bytes":600})");
  exec(c, "DELETE FROM track_cover_map WHERE fingerprint != 'f1'");
  exec(c, "INSERT INTO cover_hashes (cover_hash, cover_data, cover_size) VALUES ('k3', 'three', 201)");
  exec(c, "UPDATE cover_hashes SET cover_size = 100 WHERE cover_hash = '" + k1 + "'");
  // One mapping against two stored covers gives 1 - 2 = -1. The average size is 301 / 2 = 150.5,
  // and -1 times that, with the fraction dropped, is -150. Covers that no track uses can thus push
  // both figures below zero.
  EXPECT_EQ(ok(app.invoke("db_get_cover_dedup_stats")).dump(),
            R"({"total_covers":1,"unique_covers":2,"duplicated":-1,"total_size_bytes":301,"saved_size_bytes":-150})");
}

TEST(StoreCovers, BatchBySha256AnswersAnyNumber) {
  test::AppFixture app({&register_store});
  EXPECT_EQ(ok(app.invoke("db_batch_get_covers_by_sha256", {{"sha256s", Json::array()}})), Json::object());
  ok(app.invoke("db_save_enriched_track", {{"track", enriched("f1", "s1")}}));
  ok(app.invoke("db_save_enriched_track", {{"track", enriched("f2", "s2")}}));
  ok(app.invoke("db_save_enriched_track", {{"track", enriched("f3", "s3")}}));
  const std::string key = ok(app.invoke("db_save_cover_dedup", {{"coverData", "data:c"}}));
  // A cover can be stored with no text; the batch answer must leave it out.
  const std::string empty = ok(app.invoke("db_save_cover_dedup", {{"coverData", ""}}));
  ok(app.invoke("db_assign_cover_to_track", {{"fingerprint", "f1"}, {"coverHash", key}}));
  ok(app.invoke("db_assign_cover_to_track", {{"fingerprint", "f3"}, {"coverHash", empty}}));
  // Only s1 has a cover with text: s2 has none, s3 has an empty one and "nope" is unknown. Asking
  // for s1 twice still gives one member.
  EXPECT_EQ(ok(app.invoke("db_batch_get_covers_by_sha256", {{"sha256s", {"s1", "s2", "s3", "nope", "s1"}}})),
            Json({{"s1", "data:c"}}));
  // Far past the engine's parameter limit, the wanted one last.
  Json many = Json::array();
  for (int i = 0; i < 40000; ++i) many.push_back("x" + std::to_string(i));
  many.push_back("s1");
  // An answer built from only the first part of the list would miss s1.
  EXPECT_EQ(ok(app.invoke("db_batch_get_covers_by_sha256", {{"sha256s", many}})), Json({{"s1", "data:c"}}));
}

// The covers of a long list answer as the one statement over the whole list would: the
// same members, and where several tracks share a SHA-256, the same one of their covers.
TEST(StoreCovers, LongListsAnswerAsOneStatement) {
  test::AppFixture app({&register_store});
  auto c = open_file(app.data_dir());
  // 3,000 tracks, each SHA-256 shared by two of them (i and i + 2,400) up to 600; a third
  // with a cover (seven distinct texts), a third with an empty cover, a third with none.
  exec(c, R"(BEGIN;
    INSERT INTO cover_hashes (cover_hash, cover_data) VALUES ('e', ''), ('k0', 'data:0'), ('k1', 'data:1'),
      ('k2', 'data:2'), ('k3', 'data:3'), ('k4', 'data:4'), ('k5', 'data:5'), ('k6', 'data:6');
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999)
      INSERT INTO enriched_tracks (fingerprint, sha256, source_path, file_name, extension)
      SELECT 'f' || i, 's' || (i % 2400), '/m/' || i, i, 'mp3' FROM n;
    INSERT INTO track_cover_map (fingerprint, cover_hash)
      SELECT fingerprint, CASE WHEN rowid % 3 = 1 THEN 'k' || ((rowid - 1) % 7) ELSE 'e' END
      FROM enriched_tracks WHERE rowid % 3 != 0;
    COMMIT;)");
  // The statement over the whole list, each row read replacing the one before.
  const auto one_statement = [&](const std::vector<std::string>& list) {
    std::string in;
    // Builds numbered parameters, so a list of three gives "?1,?2,?3".
    for (std::size_t i = 1; i <= list.size(); ++i) in += (i > 1 ? ",?" : "?") + std::to_string(i);
    auto st = sql::Stmt::prepare(c, "SELECT t.sha256, ch.cover_data FROM enriched_tracks t "
                                    "LEFT JOIN track_cover_map tcm ON tcm.fingerprint = t.fingerprint "
                                    "LEFT JOIN cover_hashes ch ON ch.cover_hash = tcm.cover_hash WHERE t.sha256 IN (" +
                                        in + ") AND ch.cover_data IS NOT NULL AND ch.cover_data != ''");
    EXPECT_TRUE(st.has_value());
    // Parameters count from 1 and the list from 0, hence i + 1.
    for (std::size_t i = 0; i < list.size(); ++i) st->bind(static_cast<int>(i + 1), list[i]);
    // Starts as an empty object, not null, so that a list without any match compares as "{}".
    Json out = Json::object();
    while (st->step().value_or(false)) out[st->text(0).value()] = st->text(1).value();
    return out;
  };
  const auto sha = [](int i) { return "s" + std::to_string(i); };
  struct Case {
    const char* what;
    std::vector<std::string> list;
  };
  std::vector<Case> cases;
  // The lengths lie just below, on and just above 1,000, and 1,998 is twice 999, so a list read in
  // parts of about that size would be tried at its edges. 2,400 takes in every stored SHA-256.
  for (int n : {1, 998, 999, 1000, 1001, 1998, 2400}) {
    Case k{"the first n in order", {}};
    for (int i = 0; i < n; ++i) k.list.push_back(sha(i));
    cases.push_back(std::move(k));
  }
  Case repeated{"each twice, far apart, backwards", {}};
  // The rounds form the outer loop, so the two mentions of a SHA-256 stand 2,400 places apart and
  // would fall into different parts of a divided list. The backward order shows whether the answer
  // wrongly follows the list.
  for (int round = 0; round < 2; ++round)
    for (int i = 2399; i >= 0; --i) repeated.list.push_back(sha(i));
  cases.push_back(std::move(repeated));
  Case missing{"stored ones between missing ones", {}};
  for (int i = 0; i < 2400; ++i) {
    missing.list.push_back("nope" + std::to_string(i));
    // Every fifth step adds a stored one: 480 among 2,400 missing ones, 2,880 in all.
    if (i % 5 == 0) missing.list.push_back(sha(i));
  }
  cases.push_back(std::move(missing));
  cases.push_back({"missing ones only", std::vector<std::string>(1500, "nope")});
  for (const auto& k : cases) {
    // Several cases share one description, so the length tells them apart in a failure message.
    SCOPED_TRACE(std::string(k.what) + ", " + std::to_string(k.list.size()) + " SHA-256s");
    const Json expected = one_statement(k.list);
    // The texts are compared, so the members must also come in the order in which the single
    // statement first meets them.
    EXPECT_EQ(ok(app.invoke("db_batch_get_covers_by_sha256", {{"sha256s", k.list}})).dump(), expected.dump());
  }
  // The whole list, spelled out where it matters: two tracks with covers on one SHA-256
  // answer the cover of the one read last (the later track).
  std::vector<std::string> all;
  for (int i = 0; i < 2400; ++i) all.push_back(sha(i));
  const Json got = ok(app.invoke("db_batch_get_covers_by_sha256", {{"sha256s", all}}));
  // Track i is row i + 1, and rows with remainder 1 by 3 have a cover with text, so i must be a
  // multiple of 3: 800 of the 2,400. Tracks i and i + 2,400 always fall into the same third,
  // because 2,400 is itself a multiple of 3.
  EXPECT_EQ(got.size(), 800u);
  // Tracks 0 and 2,400 share s0. Their covers are k0 and, as 2,400 % 7 = 6, k6; the later row
  // wins.
  EXPECT_EQ(got.value("s0", ""), "data:6");
  // Only track 600 has this one, since 3,000 lies past the last track; 600 % 7 = 5.
  EXPECT_EQ(got.value("s600", ""), "data:5");
  EXPECT_FALSE(got.contains("s1")) << "an empty cover has no member";
  EXPECT_FALSE(got.contains("s2")) << "a track without a cover has no member";
}

TEST(StoreEnriched, LegacyFingerprintMap) {
  test::AppFixture app({&register_store});
  const fs::path file = app.data_dir() / "fingerprints.json";
  // With no legacy file there is nothing to import, which is an answer of 0 and not an error.
  EXPECT_EQ(ok(app.invoke("db_migrate_from_legacy")), 0);

  // This track gets a title, a cover and a cache entry before the import, so any overwriting would
  // show in the checks that follow.
  ok(app.invoke("db_save_enriched_track", {{"track", enriched("known", "s", {{"title", "Identified"}})}}));
  const std::string key = ok(app.invoke("db_save_cover_dedup", {{"coverData", "data:k"}}));
  ok(app.invoke("db_assign_cover_to_track", {{"fingerprint", "known"}, {"coverHash", key}}));
  ok(app.invoke("db_save_fingerprint_cache", {{"cache", {{"fingerprint", "known"}, {"last_lookup_at", 1}}}}));
  std::ofstream(file) << R"({"track-1":"known","track-2":"new-fp","track-3":"new-fp"})";
  // Three members, but "known" is already stored and the other two share one fingerprint, so one
  // track is added.
  EXPECT_EQ(ok(app.invoke("db_migrate_from_legacy")), 1);
  Json known = ok(app.invoke("db_lookup_track_by_fingerprint", {{"fingerprint", "known"}}));
  EXPECT_EQ(known["title"], "Identified");
  EXPECT_EQ(known["cover_art_data"], "data:k");
  EXPECT_NE(ok(app.invoke("db_lookup_fingerprint_cache", {{"fingerprint", "known"}})), nullptr);
  Json added = ok(app.invoke("db_lookup_track_by_fingerprint", {{"fingerprint", "new-fp"}}));
  EXPECT_EQ(added["title"], "");
  EXPECT_EQ(added["source_path"], "");
  // Two members name the same fingerprint, and the test leaves open which of them gives the track
  // its id.
  EXPECT_TRUE(added["track_id"] == "track-2" || added["track_id"] == "track-3");
  EXPECT_EQ(ok(app.invoke("db_migrate_from_legacy")), 0);
  // "known" and "new-fp": the repeated import added nothing.
  EXPECT_EQ(ok(app.invoke("db_count_enriched_tracks")), 2);

  // An empty error text means that the wording is left open: the import must fail with some
  // message, but the parser's own words are not fixed here.
  struct Bad {
    std::string content;
    std::string error;
  } bad[] = {{R"({"a":1})", "invalid type: integer `1`, expected a string"},
             {"[\"a\"]", "invalid type: sequence, expected a map"},
             {"{oops", ""}};
  for (const auto& b : bad) {
    std::ofstream(file, std::ios::trunc) << b.content;
    std::string e = err(app.invoke("db_migrate_from_legacy"));
    if (!b.error.empty()) {
      EXPECT_EQ(e, b.error);
    }
    EXPECT_FALSE(e.empty());
  }
  // A folder in the file's place: the file system's own text, not a parse error.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(err(app.invoke("db_migrate_from_legacy")), "Is a directory (os error 21)");
  // None of the failed imports added or removed a track.
  EXPECT_EQ(ok(app.invoke("db_count_enriched_tracks")), 2);
}

// Every member comes in with no genres, stored as the empty list "[]" (read back as []),
// over more than one batch of the import's transactions.
TEST(StoreEnriched, LegacyMembersAreStoredWithNoGenres) {
  test::AppFixture app({&register_store});
  constexpr int kMembers = 2100;
  Json map = Json::object();
  for (int i = 0; i < kMembers; ++i) map["track-" + std::to_string(i)] = "fp-" + std::to_string(i);
  std::ofstream(app.data_dir() / "fingerprints.json") << map.dump();
  EXPECT_EQ(ok(app.invoke("db_migrate_from_legacy")), kMembers);

  auto c = open_file(app.data_dir());
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM enriched_tracks"), kMembers);
  // IS NOT also counts rows where genres is NULL, which != would pass over. On failure, quote()
  // makes such a NULL visible in the message.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM enriched_tracks WHERE genres IS NOT '[]'"), 0)
      << text(c, "SELECT quote(genres) FROM enriched_tracks WHERE genres IS NOT '[]'");
  const Json listed = ok(app.invoke("db_list_enriched_tracks", {{"limit", kMembers}, {"offset", 0}}));
  // Stops here if the list is short, since the loop below would otherwise check fewer tracks, or
  // none, and still pass.
  ASSERT_EQ(listed.size(), static_cast<std::size_t>(kMembers));
  for (const auto& t : listed) EXPECT_EQ(t["genres"], Json::array()) << t["fingerprint"];
}

}  // namespace
}  // namespace svt::store
