// The store's track records as bytes: filled and empty, by both writers, read back by
// key and as an array, and the request's in-place reading of the same catalog record.
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "tests/support/record_bytes.hpp"

namespace svt::store {
namespace {

// The bytes expected in full, where key order and the spelling of numbers count as much as the
// values. Both catalog tests use this text, one as the expected output and one as the input, so a
// new key has to be added here and to both tests.
const std::string kFilledCatalogTrack =
    R"({"trackUuid":"u1","contentId":"c1","title":"Título","artist":"Artista","album":"Álbum","year":1999,)"
    R"("genres":["a","b c"],"durationSeconds":12.5,"fingerprint":"fp","metadataState":"local_ok",)"
    R"("metadataConfidence":1.0,"sourcePath":"/m/x.mp3","fileName":"x.mp3","extension":"mp3",)"
    R"("fileSizeBytes":1234,"sourceRootPath":"/m","mbRecordingId":"rec","mbArtistId":"art",)"
    R"("mbReleaseGroupId":"rg","country":"ES","label":"L","artistBio":"bio"})";

TEST(StoreRecords, CatalogTrackByteTable) {
  // Filled member by member: the byte table then also shows which member each key reads.
  CatalogTrackRecord filled;
  // No two members hold the same value, so a key that reads the wrong member changes the bytes.
  filled.track_uuid = "u1";
  filled.content_id = "c1";
  filled.title = "Título";
  filled.artist = "Artista";
  filled.album = "Álbum";
  filled.year = 1999;
  filled.genres = {"a", "b c"};
  filled.duration_seconds = 12.5;
  filled.fingerprint = "fp";
  filled.metadata_state = "local_ok";
  // Set as a whole number but expected as 1.0, so the fraction part is written even when it is
  // zero.
  filled.metadata_confidence = 1;
  filled.source_path = "/m/x.mp3";
  filled.file_name = "x.mp3";
  filled.extension = "mp3";
  filled.file_size_bytes = 1234;
  filled.source_root_path = "/m";
  // The last six values of the expected bytes, from rec to bio, come from this helper. Both record
  // types use it, so a change there touches both tables.
  test::fill_identification(filled);
  struct Case {
    const char* name;
    CatalogTrackRecord value;
    std::string bytes;
  };
  // The empty record still writes every key: null for a member without a value, "" for a plain
  // text, [] for the genres and 0 for the file size.
  const Case cases[] = {
      {"filled", filled, kFilledCatalogTrack},
      {"empty", CatalogTrackRecord{},
       R"({"trackUuid":"","contentId":null,"title":"","artist":"","album":null,"year":null,"genres":[],)"
       R"("durationSeconds":null,"fingerprint":null,"metadataState":"","metadataConfidence":null,)"
       R"("sourcePath":"","fileName":"","extension":"","fileSizeBytes":0,"sourceRootPath":null,)"
       R"("mbRecordingId":null,"mbArtistId":null,"mbReleaseGroupId":null,"country":null,"label":null,)"
       R"("artistBio":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bytes serve writing and reading, so a writer and a reader that agree only with each
    // other still fail.
    test::expect_written_as(c.value, c.bytes);
    test::expect_reads_back<CatalogTrackRecord>(c.bytes);
  }
}

// The upsert's records read their texts in place, by key and as an array, in the same
// field order as the owning record.
TEST(StoreRecords, CatalogTrackViewReadsTheSameFields) {
  // The array form holds the values without their keys. The loop has to meet them in the order of
  // the text, u1, then c1, then Título, because in an array only the position tells which member a
  // value belongs to.
  Json values = Json::array();
  for (const auto& value : Json::parse(kFilledCatalogTrack)) values.push_back(value);
  for (const std::string& text : {kFilledCatalogTrack, write_json(values)}) {
    SCOPED_TRACE(text);
    // The view borrows its texts, so both text and doc stay in scope until the last comparison
    // below.
    auto doc = ParsedJson::parse(text);
    ASSERT_TRUE(doc) << doc.error();
    CatalogTrackView v = JsonCodec<CatalogTrackView>::read(doc->root());
    EXPECT_EQ(v.track_uuid, "u1");
    EXPECT_EQ(v.content_id, "c1");
    EXPECT_EQ(v.title, "Título");
    EXPECT_EQ(v.artist, "Artista");
    EXPECT_EQ(v.album, "Álbum");
    EXPECT_EQ(v.year, 1999);
    EXPECT_EQ(v.genres, (std::vector<std::string_view>{"a", "b c"}));
    EXPECT_EQ(v.duration_seconds, 12.5);
    EXPECT_EQ(v.fingerprint, "fp");
    EXPECT_EQ(v.metadata_state, "local_ok");
    EXPECT_EQ(v.metadata_confidence, 1.0);
    EXPECT_EQ(v.source_path, "/m/x.mp3");
    EXPECT_EQ(v.file_name, "x.mp3");
    EXPECT_EQ(v.extension, "mp3");
    EXPECT_EQ(v.file_size_bytes, 1234);
    EXPECT_EQ(v.source_root_path, "/m");
    EXPECT_EQ(v.mb_recording_id, "rec");
    EXPECT_EQ(v.mb_artist_id, "art");
    EXPECT_EQ(v.mb_release_group_id, "rg");
    EXPECT_EQ(v.country, "ES");
    EXPECT_EQ(v.label, "L");
    EXPECT_EQ(v.artist_bio, "bio");
  }
}

// The same check for the enriched record, whose keys are in snake case. Its empty form differs
// from the catalog record's: the fingerprint is "" instead of null, and the file size is null
// instead of 0.
TEST(StoreRecords, EnrichedTrackByteTable) {
  EnrichedTrack filled;
  filled.fingerprint = "fp";
  filled.sha256 = "s";
  filled.track_id = "t";
  filled.title = "Título";
  filled.artist = "Artista";
  filled.album = "Álbum";
  filled.year = 2001;
  test::fill_identification(filled);
  filled.genres = {"x", "y z"};
  filled.cover_art_url = "http://c";
  filled.cover_art_data = "data:own";
  filled.source_path = "/p";
  filled.file_name = "f";
  filled.extension = "flac";
  filled.file_size_bytes = 9;
  // Path and name differ by the slash alone, which is enough to show the two members swapped.
  filled.folder_path = "/d";
  filled.folder_name = "d";
  filled.enriched_at = 5;
  struct Case {
    const char* name;
    EnrichedTrack value;
    std::string bytes;
  };
  const Case cases[] = {
      {"filled", filled,
       R"({"fingerprint":"fp","sha256":"s","track_id":"t","title":"Título","artist":"Artista","album":"Álbum",)"
       R"("year":2001,"mb_recording_id":"rec","mb_artist_id":"art","mb_release_group_id":"rg","country":"ES",)"
       R"("label":"L","artist_bio":"bio","genres":["x","y z"],"cover_art_url":"http://c",)"
       R"("cover_art_data":"data:own","source_path":"/p","file_name":"f","extension":"flac",)"
       R"("file_size_bytes":9,"folder_path":"/d","folder_name":"d","enriched_at":5})"},
      {"empty", EnrichedTrack{},
       R"({"fingerprint":"","sha256":"","track_id":null,"title":"","artist":"","album":null,"year":null,)"
       R"("mb_recording_id":null,"mb_artist_id":null,"mb_release_group_id":null,"country":null,"label":null,)"
       R"("artist_bio":null,"genres":[],"cover_art_url":null,"cover_art_data":null,"source_path":"",)"
       R"("file_name":"","extension":"","file_size_bytes":null,"folder_path":null,"folder_name":null,)"
       R"("enriched_at":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::expect_written_as(c.value, c.bytes);
    test::expect_reads_back<EnrichedTrack>(c.bytes);
  }
}

}  // namespace
}  // namespace svt::store
