// Reading and writing the converted-track record.
#include <gtest/gtest.h>

#include "convert/converted_track.hpp"
#include "tests/support/record_bytes.hpp"

namespace svt::convert {
namespace {

// All 22 keys in the order they are written: the record's own twelve, then year, genre and genres,
// six from identification, and chromaprint. The tests use the list both to check the written order
// and to build the array form, so a new field has to be added here at its own position.
const char* const kKeys[] = {"id",          "title",         "artist",        "album",         "durationSeconds",
                             "codec",       "bitrateKbps",   "sourcePath",    "outputPath",    "fileName",
                             "fileSizeBytes", "sha256",      "year",          "genre",         "genres",
                             "mbRecordingId", "mbArtistId",  "mbReleaseGroupId", "country",    "label",
                             "artistBio",   "chromaprint"};

// Just the nine required keys, so a test that starts from here sees the defaults of artist and
// durationSeconds and the nulls of the optional fields.
Json minimal() {
  return Json{{"id", "track_0123456789abcdef"}, {"title", "Song"}, {"codec", "aac"}, {"bitrateKbps", 256},
              {"sourcePath", "/m/a.flac"},      {"outputPath", "/c/x.m4a"},        {"fileName", "x.m4a"},
              {"fileSizeBytes", 1234},          {"sha256", std::string(64, 'a')}};
}

TEST(ConvertedTrack, WritesAllKeysInOrderWithNulls) {
  auto t = from_json<ConvertedTrack>(minimal());
  ASSERT_TRUE(t) << t.error();
  Json out = to_json(*t);
  // This has to stop the test on failure: the loop below indexes kKeys by position and would run
  // past its end if more keys were written.
  ASSERT_EQ(out.size(), 22u);
  std::size_t i = 0;
  for (auto it = out.begin(); it != out.end(); ++it, ++i) EXPECT_EQ(it.key(), kKeys[i]);
  // No key is left out for want of a value: artist and durationSeconds come out as their defaults,
  // "" and 0.0, and the optional fields as null.
  EXPECT_EQ(out.dump(),
            R"({"id":"track_0123456789abcdef","title":"Song","artist":"","album":null,"durationSeconds":0.0,)"
            R"("codec":"aac","bitrateKbps":256,"sourcePath":"/m/a.flac","outputPath":"/c/x.m4a","fileName":"x.m4a",)"
            R"("fileSizeBytes":1234,"sha256":")" + std::string(64, 'a') +
                R"(","year":null,"genre":null,"genres":null,"mbRecordingId":null,"mbArtistId":null,)"
                R"("mbReleaseGroupId":null,"country":null,"label":null,"artistBio":null,"chromaprint":null})");
}

// The record's bytes, filled and empty, by both writers; and read back both ways.
TEST(ConvertedTrack, ByteTable) {
  // Filled member by member: the byte table then also shows which member each key reads.
  ConvertedTrack filled;
  filled.id = "track_0123456789abcdef";
  filled.title = "Título";
  filled.artist = "Artista";
  filled.album = "Álbum";
  filled.duration_seconds = 215.5;
  filled.codec = "aac";
  filled.bitrate_kbps = 256;
  filled.source_path = "/m/a.flac";
  filled.output_path = "/c/x.m4a";
  filled.file_name = "x.m4a";
  filled.file_size_bytes = 1234;
  filled.sha256 = "s";
  filled.year = 1999;
  filled.genre = "Rock";
  filled.genres = std::vector<std::string>{"Rock", "Pop"};
  // The helper's values have to match "rec", "art", "rg", "ES", "L" and "bio" in the filled row
  // below.
  test::fill_identification(filled);
  filled.chromaprint = "AQAA";
  struct Case {
    const char* name;
    ConvertedTrack value;
    std::string bytes;
  };
  // The empty row is a default-constructed record. Its required keys are present with "" or 0, and
  // being present is enough to be read.
  const Case cases[] = {
      {"filled", filled,
       R"({"id":"track_0123456789abcdef","title":"Título","artist":"Artista","album":"Álbum",)"
       R"("durationSeconds":215.5,"codec":"aac","bitrateKbps":256,"sourcePath":"/m/a.flac",)"
       R"("outputPath":"/c/x.m4a","fileName":"x.m4a","fileSizeBytes":1234,"sha256":"s","year":1999,)"
       R"("genre":"Rock","genres":["Rock","Pop"],"mbRecordingId":"rec","mbArtistId":"art",)"
       R"("mbReleaseGroupId":"rg","country":"ES","label":"L","artistBio":"bio","chromaprint":"AQAA"})"},
      {"empty", ConvertedTrack{},
       R"({"id":"","title":"","artist":"","album":null,"durationSeconds":0.0,"codec":"","bitrateKbps":0,)"
       R"("sourcePath":"","outputPath":"","fileName":"","fileSizeBytes":0,"sha256":"","year":null,)"
       R"("genre":null,"genres":null,"mbRecordingId":null,"mbArtistId":null,"mbReleaseGroupId":null,)"
       R"("country":null,"label":null,"artistBio":null,"chromaprint":null})"},
  };
  for (const auto& c : cases) {
    // The checks run inside shared helpers, so this ties a failure to its row.
    SCOPED_TRACE(c.name);
    test::expect_written_as(c.value, c.bytes);
    test::expect_reads_back<ConvertedTrack>(c.bytes);
  }
}

TEST(ConvertedTrack, RequiredKeysAndDefaults) {
  for (const char* key : {"id", "title", "codec", "bitrateKbps", "sourcePath", "outputPath", "fileName",
                          "fileSizeBytes", "sha256"}) {
    // A fresh copy each time round keeps a single key missing, so the error can name only that
    // one.
    Json j = minimal();
    j.erase(key);
    auto t = from_json<ConvertedTrack>(j);
    ASSERT_FALSE(t) << key;
    EXPECT_EQ(t.error(), std::string("missing field `") + key + "`");
  }
  auto t = from_json<ConvertedTrack>(minimal()).value();
  EXPECT_EQ(t.artist, "");
  EXPECT_EQ(t.duration_seconds, 0.0);
  EXPECT_FALSE(t.album || t.year || t.genre || t.genres || t.chromaprint);
}

// One record goes from object to struct to object to array and back to struct, and both structs
// must write the same JSON.
TEST(ConvertedTrack, ReadsFilledRecordsByKeyAndAsArray) {
  Json full = minimal();
  full["artist"] = "Artista";
  full["album"] = "Álbum";
  full["durationSeconds"] = 12.5;
  full["year"] = 1999;
  full["genre"] = "Rock";
  full["genres"] = Json::array({"Rock", "Pop"});
  full["mbRecordingId"] = "rec";
  full["mbArtistId"] = "art";
  full["mbReleaseGroupId"] = "rg";
  full["country"] = "ES";
  full["label"] = "L";
  full["artistBio"] = "bio";
  full["chromaprint"] = "AQAA";
  full["unknownKey"] = 1;  // ignored
  auto by_key = from_json<ConvertedTrack>(full);
  ASSERT_TRUE(by_key) << by_key.error();
  Json written = to_json(*by_key);
  EXPECT_FALSE(written.contains("unknownKey"));

  // An array carries no keys, so position alone decides which member takes a value; kKeys supplies
  // the field order.
  Json arr = Json::array();
  for (const char* k : kKeys) arr.push_back(written[k]);
  auto by_pos = from_json<ConvertedTrack>(arr);
  ASSERT_TRUE(by_pos) << by_pos.error();
  EXPECT_EQ(to_json(*by_pos), written);
  EXPECT_EQ(by_pos->genres->at(1), "Pop");
  EXPECT_EQ(by_pos->chromaprint, "AQAA");
}

TEST(ConvertedTrack, AKeyGivenTwiceIsRefused) {
  std::string text = minimal().dump();
  // The second title is spliced into the text just before the closing brace, because assigning it
  // in a Json object would merely replace the first.
  text.insert(text.size() - 1, R"(,"title":"Again")");
  auto t = from_json_text<ConvertedTrack>(text);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "duplicate field `title`");
}

TEST(ConvertedTrack, TypeMismatches) {
  struct Case {
    const char* key;
    Json value;
    const char* error;
  };
  // 70000 is above the 16-bit maximum of 65535 and -1 is below zero. The string "12" is not turned
  // into a number, nor a lone "Rock" into a list of one.
  const Case cases[] = {
      {"bitrateKbps", 70000, "invalid value: integer `70000`, expected u16"},
      {"year", -1, "invalid value: integer `-1`, expected u16"},
      {"fileSizeBytes", "12", "invalid type: string \"12\", expected u64"},
      {"genres", "Rock", "invalid type: string \"Rock\", expected a sequence"},
  };
  for (const auto& c : cases) {
    Json j = minimal();
    j[c.key] = c.value;
    auto t = from_json<ConvertedTrack>(j);
    ASSERT_FALSE(t) << c.key;
    EXPECT_EQ(t.error(), c.error);
  }
  // A bare string is neither of the accepted forms, object or array, so the error names the whole
  // record instead of a field.
  EXPECT_EQ(from_json<ConvertedTrack>(Json("x")).error(),
            "invalid type: string \"x\", expected struct ConvertedTrack");
}

}  // namespace
}  // namespace svt::convert
