// Reading and writing the converted-track record.
#include <gtest/gtest.h>

#include "convert/converted_track.hpp"

namespace svt::convert {
namespace {

const char* const kKeys[] = {"id",          "title",         "artist",        "album",         "durationSeconds",
                             "codec",       "bitrateKbps",   "sourcePath",    "outputPath",    "fileName",
                             "fileSizeBytes", "sha256",      "year",          "genre",         "genres",
                             "mbRecordingId", "mbArtistId",  "mbReleaseGroupId", "country",    "label",
                             "artistBio",   "chromaprint"};

Json minimal() {
  return Json{{"id", "track_0123456789abcdef"}, {"title", "Song"}, {"codec", "aac"}, {"bitrateKbps", 256},
              {"sourcePath", "/m/a.flac"},      {"outputPath", "/c/x.m4a"},        {"fileName", "x.m4a"},
              {"fileSizeBytes", 1234},          {"sha256", std::string(64, 'a')}};
}

TEST(ConvertedTrack, WritesAllKeysInOrderWithNulls) {
  auto t = from_json<ConvertedTrack>(minimal());
  ASSERT_TRUE(t) << t.error();
  Json out = to_json(*t);
  ASSERT_EQ(out.size(), 22u);
  std::size_t i = 0;
  for (auto it = out.begin(); it != out.end(); ++it, ++i) EXPECT_EQ(it.key(), kKeys[i]);
  EXPECT_EQ(out.dump(),
            R"({"id":"track_0123456789abcdef","title":"Song","artist":"","album":null,"durationSeconds":0.0,)"
            R"("codec":"aac","bitrateKbps":256,"sourcePath":"/m/a.flac","outputPath":"/c/x.m4a","fileName":"x.m4a",)"
            R"("fileSizeBytes":1234,"sha256":")" + std::string(64, 'a') +
                R"(","year":null,"genre":null,"genres":null,"mbRecordingId":null,"mbArtistId":null,)"
                R"("mbReleaseGroupId":null,"country":null,"label":null,"artistBio":null,"chromaprint":null})");
}

TEST(ConvertedTrack, RequiredKeysAndDefaults) {
  for (const char* key : {"id", "title", "codec", "bitrateKbps", "sourcePath", "outputPath", "fileName",
                          "fileSizeBytes", "sha256"}) {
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
  EXPECT_EQ(from_json<ConvertedTrack>(Json("x")).error(),
            "invalid type: string \"x\", expected struct ConvertedTrack");
}

}  // namespace
}  // namespace svt::convert
