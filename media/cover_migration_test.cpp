// The cover migration against a real library database. The store's anchor connection
// lives as long as the process: the case without a database comes first.
#include <gtest/gtest.h>

#include "media/import.hpp"
#include "store/store.hpp"
#include "tests/support/fixture.hpp"

namespace svt::media {
namespace {

// The record that db_save_enriched_track takes. Hash, title, path and file name are derived from
// the fingerprint, so two fingerprints never share one of them. It carries no cover.
Json enriched(const std::string& fingerprint) {
  return {{"fingerprint", fingerprint}, {"sha256", "sha_" + fingerprint}, {"title", "T " + fingerprint},
          {"artist", "A"},           {"genres", Json::array()},         {"source_path", "/m/" + fingerprint + ".mp3"},
          {"file_name", fingerprint + ".mp3"}, {"extension", "mp3"}};
}

TEST(MediaCoverMigration, EmptyLibraryAndNoDatabase) {
  {
    // The inner block ends this fixture before the next one registers the store; only then does
    // the command answer with zero counts instead of an error.
    test::AppFixture app({&register_media});  // no store: the database is never opened
    auto r = app.invoke("db_migrate_covers_to_dedup");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Base de datos no inicializada");
  }
  test::AppFixture app({&store::register_store, &register_media});
  EXPECT_EQ(app.invoke("db_migrate_covers_to_dedup")->dump(),
            R"J({"duplicated":0,"errors":0,"message":"Migración completada: 0 covers únicas de 0 totales (0 duplicadas evitadas)","total_covers":0,"unique_covers":0})J");
}

// Five tracks, four with a cover, three of those sharing one picture: total 4, unique 2,
// duplicated 4 - 2 = 2. fp5 has no cover, so it is skipped before the total is raised.
TEST(MediaCoverMigration, CountsSharedCoversOnce) {
  test::AppFixture app({&store::register_store, &register_media});
  const std::string shared = "data:image/jpeg;base64,U0hBUkVE";
  const std::string other = "data:image/jpeg;base64,T1RIRVI=";
  for (const char* fp : {"fp1", "fp2", "fp3", "fp4", "fp5"}) {
    auto saved = app.invoke("db_save_enriched_track", {{"track", enriched(fp)}});
    ASSERT_TRUE(saved) << saved.error();
  }
  // The covers go in through the store's own commands, so the migration reads back covers that are
  // already mapped and saves the same content again.
  for (auto [fp, cover] : {std::pair{"fp1", shared}, {"fp2", shared}, {"fp3", shared}, {"fp4", other}}) {
    auto key = app.invoke("db_save_cover_dedup", {{"coverData", cover}});
    ASSERT_TRUE(key) << key.error();
    ASSERT_TRUE(app.invoke("db_assign_cover_to_track", {{"fingerprint", fp}, {"coverHash", *key}}));
  }
  auto r = app.invoke("db_migrate_covers_to_dedup");
  ASSERT_TRUE(r) << r.error();
  // Comparing the dumped text pins the key order and the message along with the numbers.
  EXPECT_EQ(r->dump(),
            R"J({"duplicated":2,"errors":0,"message":"Migración completada: 2 covers únicas de 4 totales (2 duplicadas evitadas)","total_covers":4,"unique_covers":2})J");
  // A second run finds the same mapped covers and changes nothing.
  EXPECT_EQ(app.invoke("db_migrate_covers_to_dedup")->dump(), r->dump());
  // Read after two runs: still 2 and 4, so migrating again added neither a cover nor a mapping.
  auto stats = app.invoke("db_get_cover_dedup_stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["unique_covers"], 2);
  EXPECT_EQ((*stats)["total_covers"], 4);
}

}  // namespace
}  // namespace svt::media
