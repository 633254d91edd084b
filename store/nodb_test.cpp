// A database file that is not a database: the program runs on without a store, the file
// stays as it was, and every store command answers that there is no database. Its own
// executable, so that no earlier test of the process has opened a database.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "store/store.hpp"
#include "store/test_util.hpp"
#include "tests/support/fixture.hpp"

namespace svt::store {
namespace {

using namespace svt::store::testing;
namespace fs = std::filesystem;

// Checks how the store behaves when init_db fails. The main test plants a file of plain text under
// the database's name, lets init_db refuse it, then sends a table of commands through an
// application fixture on the same folder and expects one error text from each. The few calls that
// can answer without a database follow, and read_all compares the file's bytes at the end. A
// second test gives init_db a folder that cannot be created.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StoreWithoutDatabase, EveryCommandSaysSoAndTheFileIsUntouched) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  fs::create_directories(dir);
  // The content must not be empty: SQLite takes a zero-length file as a new database, while these
  // bytes lack its header and are refused.
  const std::string garbage(8192, 'x');
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // init_db opens the file.
  std::ofstream(dir / "sorvanta_metadata.db", std::ios::binary) << garbage;
  std::ofstream(dir / "fingerprints.json") << R"({"t":"fp"})";

  EXPECT_EQ(init_db(dir).error(), "file is not a database");
  test::AppFixture app({&register_store}, dir);
  // Filled in like a real record, so that the error checked below comes from the database and not
  // from a missing member.
  const Json track = {{"trackUuid", "u"}, {"title", "t"}, {"artist", "a"}, {"genres", Json::array()},
                      {"metadataState", "s"}, {"sourcePath", "/p"}, {"fileName", "p"}, {"extension", "mp3"},
                      {"fileSizeBytes", 1}};
  const Json enriched = {{"fingerprint", "f"}, {"sha256", "s"}, {"title", "t"}, {"artist", "a"},
                         {"genres", Json::array()}, {"source_path", "/p"}, {"file_name", "p"}, {"extension", "mp3"}};
  // The ids need not exist. For update_job with "x", list_jobs fails on its connection before the
  // search, so the answer is the database error and not "Trabajo no encontrado". Empty lists are
  // spelled Json::array(), since {} would be null.
  const std::pair<const char*, Json> calls[] = {
      {"get_app_setting", {{"key", "language"}}},
      {"set_app_setting", {{"key", "language"}, {"value", "es"}}},
      {"list_jobs", Json::object()},
      {"enqueue_job", {{"request", {{"jobType", "scan"}}}}},
      {"update_job", {{"request", {{"id", "x"}}}}},
      {"pause_job", {{"id", "x"}}},
      {"resume_job", {{"id", "x"}}},
      {"cancel_job", {{"id", "x"}}},
      {"retry_job", {{"id", "x"}}},
      {"catalog_list_tracks", Json::object()},
      {"catalog_upsert_tracks", {{"tracks", {track}}}},
      {"catalog_list_source_roots", Json::object()},
      {"catalog_upsert_source_root", {{"path", "/m"}}},
      {"catalog_list_playlists", Json::object()},
      {"catalog_replace_playlists", {{"playlists", Json::array()}}},
      {"catalog_upsert_artifact",
       {{"artifact", {{"id", "a"}, {"trackUuid", "u"}, {"presetId", "p"}, {"outputPath", "/o"}, {"sizeBytes", 1},
                      {"state", "done"}}}}},
      {"catalog_delete_artifacts", {{"paths", {"/o"}}}},
      {"db_save_enriched_track", {{"track", enriched}}},
      {"db_list_enriched_tracks", {{"limit", 10}, {"offset", 0}}},
      {"db_count_enriched_tracks", Json::object()},
      {"db_lookup_track_by_sha256", {{"sha256", "s"}}},
      {"db_lookup_track_by_fingerprint", {{"fingerprint", "f"}}},
      {"db_delete_track", {{"fingerprint", "f"}}},
      {"db_save_fingerprint_cache", {{"cache", {{"fingerprint", "f"}, {"last_lookup_at", 1}}}}},
      {"db_lookup_fingerprint_cache", {{"fingerprint", "f"}}},
      {"db_save_artist_cache", {{"artist", {{"mb_artist_id", "m"}, {"artist_name", "n"}, {"genres", Json::array()}}}}},
      {"db_lookup_artist_cache", {{"mbArtistId", "m"}}},
      {"db_get_stats", Json::object()},
      {"db_save_cover_dedup", {{"coverData", "c"}}},
      {"db_assign_cover_to_track", {{"fingerprint", "f"}, {"coverHash", "h"}}},
      {"db_get_track_cover_hash", {{"fingerprint", "f"}}},
      {"db_get_cover_by_hash", {{"coverHash", "h"}}},
      {"db_get_cover_dedup_stats", Json::object()},
      {"db_batch_get_covers_by_sha256", {{"sha256s", {"s"}}}},
  };
  // EXPECT goes on after a mismatch, and the name tells which command gave it.
  for (const auto& [name, args] : calls)
    EXPECT_EQ(err(app.invoke(name, args)), "Base de datos no inicializada") << name;
  // With nothing to look up the answer is an empty object, though the same command with one hash
  // fails in the table above.
  EXPECT_EQ(ok(app.invoke("db_batch_get_covers_by_sha256", {{"sha256s", Json::array()}})), Json::object());
  EXPECT_EQ(ok(app.invoke("db_migrate_from_legacy")), 0);
  // The path is that of the file written at the start, found although there is no catalog to ask.
  EXPECT_EQ(ok(app.invoke("catalog_existing_paths", {{"paths", {(dir / "fingerprints.json").string()}}})).size(), 1u);
  EXPECT_EQ(shell::settings().get("ffmpeg_path").error(), "Base de datos no inicializada");
  EXPECT_EQ(read_all(dir / "sorvanta_metadata.db"), garbage);
  // SQLite keeps its write-ahead log beside the database, so a file here would mean the refused
  // one had been written to.
  EXPECT_FALSE(fs::exists(dir / "sorvanta_metadata.db-wal"));
}

TEST(StoreWithoutDatabase, FolderThatCannotBeMadeAnswersTheFileSystemText) {
  test::TempDir tmp;
  // A regular file stands where a parent folder is needed, so creating "data" below it fails with
  // ENOTDIR, which is 20 on Linux.
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_EQ(init_db(tmp.path() / "file" / "data").error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace svt::store
