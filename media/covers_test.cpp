// Cover files, the extracted-frame cache and the embedded-cover helper.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>

#include "media/covers.hpp"
#include "media/identity.hpp"
#include "media/import.hpp"
#include "shell/custom_paths.hpp"
#include "shell/helpers.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace fs = std::filesystem;

namespace svt::media {
namespace {

const std::string kPrefix = "data:image/jpeg;base64,";

// Sorted because a directory listing has no fixed order. A folder that has not been made yet reads
// as empty.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// FF D8 is the marker that starts a JPEG stream.
bool is_jpeg(const std::string& bytes) { return bytes.size() > 3 && bytes.substr(0, 2) == "\xFF\xD8"; }

class CoverTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::AppFixture app{{&register_media}};
  // Built from app, so it and the cache path must stay declared after it: members are initialised
  // in declaration order.
  fs::path covers = app.data_dir() / "covers";
  fs::path cache = app.data_dir() / "cover-cache";
  // The custom path is held outside the fixture. A test that stops at a failed ASSERT would
  // otherwise leave the next ones with an ffmpeg that cannot start.
  void TearDown() override { shell::set_custom_ffmpeg_path(std::nullopt); }
};

TEST_F(CoverTest, SavedCoversAndTheirListing) {
  // The bytes are stored as given, without a conversion: this PNG lands in a .jpg file and is
  // listed below with the JPEG prefix.
  std::string png = "\x89PNG\r\n\x1a\n-bytes";
  ASSERT_TRUE(app.invoke("save_cover", {{"trackId", "a/b:c"}, {"dataUri", "data:image/png;base64," + base64_encode(png)}}));
  EXPECT_EQ(test::read_text(covers / "a_b_c.jpg"), png);
  EXPECT_EQ(clean_track_id(R"(/\:*?"<>|x y)"), "_________x y");
  // The explicit length 3 keeps the NUL and the b in the id; built from the literal alone, the
  // string would end after the a.
  auto nul = app.invoke("save_cover", {{"trackId", std::string("a\0b", 3)}, {"dataUri", kPrefix + base64_encode("x")}});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "No such file or directory (os error 2)");

  // None of these yields a picture: no text, no base64 marker, nothing after the marker, and
  // characters that decode to no bytes. Each is answered with null, and the folder listing below
  // has no nothing.jpg.
  for (const char* uri : {"", "https://example.invalid/cover.jpg", "data:image/png;base64,", "data:x;base64,!!!"}) {
    auto r = app.invoke("save_cover", {{"trackId", "nothing"}, {"dataUri", uri}});
    ASSERT_TRUE(r) << uri;
    EXPECT_TRUE(r->is_null());
  }
  // An empty id gives the file name ".jpg": it is written, but load_cover_cache does not list it.
  ASSERT_TRUE(app.invoke("save_cover", {{"trackId", ""}, {"dataUri", kPrefix + base64_encode("E")}}));
  // Planted beside the saved covers to be left out of the listing: another letter case, another
  // extension and an empty file.
  test::write_text(covers / "upper.JPG", "x");
  test::write_text(covers / "other.jpeg", "x");
  test::write_text(covers / "empty.jpg", "");
  EXPECT_EQ(names_in(covers), (std::vector<std::string>{".jpg", "a_b_c.jpg", "empty.jpg", "other.jpeg", "upper.JPG"}));

  auto listed = app.invoke("load_cover_cache");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dump(), Json({{"a_b_c", kPrefix + base64_encode(png)}}).dump());
}

// Goes through a fresh extraction, a cache hit, a miss and a remembered absence. Putting in an
// ffmpeg that cannot start shows where an answer came from: the cache still answers, and whatever
// needs ffmpeg becomes an error.
TEST_F(CoverTest, ExtractsCachesAndRemembersMissingPictures) {
  fs::path with = tmp.path() / "with.mp3";
  fs::path without = tmp.path() / "without.mp3";
  test::make_audio(with, {.seconds = 1, .cover = true});
  test::make_audio(without, {.seconds = 1});
  std::string key = sha256_file(with.string()).value().substr(0, 24);

  auto r = app.invoke("extract_cover_art", {{"request", {{"sourcePath", with.string()}}}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->is_string());
  std::string uri = *r;
  ASSERT_EQ(uri.rfind(kPrefix, 0), 0u);
  EXPECT_TRUE(is_jpeg(base64_decode(uri.substr(kPrefix.size()))));
  // The request named neither size nor quality, so the defaults 320 and 8 stand in the name.
  EXPECT_EQ(names_in(cache), std::vector<std::string>{key + "_320_q8.jpg"});

  // From now on the cache answers: an ffmpeg that cannot start is never asked.
  shell::set_custom_ffmpeg_path((tmp.path() / "no-ffmpeg").string());
  // These 28 digits are cut to the first 24, which is the file's own key, so the request meets the
  // frame made above.
  auto again = app.invoke("extract_cover_art", {{"request", {{"sourcePath", with.string()}, {"sha256", key + "ffff"}}}});
  EXPECT_EQ(again.value(), uri);
  // Size 500 makes another frame name. The cache has no such file, so ffmpeg is needed and its
  // failed start comes back as the error.
  auto fresh = app.invoke("extract_cover_art", {{"request", {{"sourcePath", with.string()}, {"maxSize", 500}}}});
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), "No such file or directory (os error 2)");
  shell::set_custom_ffmpeg_path(std::nullopt);

  std::string none_key = sha256_file(without.string()).value().substr(0, 24);
  auto missing = app.invoke("extract_cover_art", {{"request", {{"sourcePath", without.string()}}}});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_TRUE(missing->is_null());
  EXPECT_TRUE(fs::exists(cache / (none_key + ".none")));
  shell::set_custom_ffmpeg_path((tmp.path() / "no-ffmpeg").string());
  // A request given as an array is read in field order: path, hash, size, quality. Size and
  // quality differ from the request that made the marker, yet the marker still answers, since only
  // the key is in its name.
  auto marked = app.invoke("extract_cover_art",
                           {{"request", Json::array({without.string(), nullptr, 1024, 31})}});
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_TRUE(marked->is_null());
  shell::set_custom_ffmpeg_path(std::nullopt);

  // A folder and a missing file are no regular files, so both get null and not an error.
  for (std::string bad : {tmp.path().string(), (tmp.path() / "missing.mp3").string()}) {
    auto r2 = app.invoke("extract_cover_art", {{"request", {{"sourcePath", bad}}}});
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_TRUE(r2->is_null());
  }
  // No work frame is left behind in the private temporary folder.
  for (const auto& e : fs::directory_iterator(platform::private_temp_dir().value()))
    EXPECT_EQ(e.path().filename().string().rfind("svt_cover_", 0), std::string::npos);
}

// The marker of a missing picture is made through the file layer: when it cannot be made
// the answer is still none, and nothing is left in the cache or the temporary folder.
TEST_F(CoverTest, AMarkerThatCannotBeMadeLeavesNothing) {
  fs::path without = tmp.path() / "without.mp3";
  test::make_audio(without, {.seconds = 1});
  // The hash is given so that the source need not be opened for a digest while the fault below
  // stands. At 24 digits it is used whole, which makes the marker's name known beforehand.
  const Json request = {{"request", {{"sourcePath", without.string()}, {"sha256", "00112233445566778899aabb"}}}};
  {
    test::PlantedFileFault fault(platform::FileStep::open, EACCES);
    auto r = app.invoke("extract_cover_art", request);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_EQ(names_in(cache), std::vector<std::string>{});
  for (const auto& e : fs::directory_iterator(platform::private_temp_dir().value()))
    EXPECT_EQ(e.path().filename().string().rfind("svt_cover_", 0), std::string::npos);
  // With the fault gone the same request goes to ffmpeg again, as the first one recorded nothing,
  // and this time leaves its marker.
  auto r = app.invoke("extract_cover_art", request);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(names_in(cache), std::vector<std::string>{"00112233445566778899aabb.none"});
}

TEST_F(CoverTest, SizesQualitiesAndKeys) {
  fs::path with = tmp.path() / "with.flac";
  test::make_audio(with, {.seconds = 1, .cover = true});
  std::string own = sha256_file(with.string()).value().substr(0, 24);
  struct Case {
    Json request;
    std::string frame;
  };
  // The frame's name shows what each request became. Sizes 0 and 5000 are clamped to 128 and 1024,
  // qualities 0 and 99 to 2 and 31. A blank hash and one with a "g" give way to the file's own, a
  // short hex one keeps its capitals, and 64 digits are cut to 24.
  const Case cases[] = {
      {{{"maxSize", 0}, {"quality", 0}}, own + "_128_q2.jpg"},
      {{{"maxSize", 5000}, {"quality", 99}}, own + "_1024_q31.jpg"},
      {{{"sha256", "   "}, {"maxSize", nullptr}}, own + "_320_q8.jpg"},
      {{{"sha256", "abcdef012g"}}, own + "_320_q8.jpg"},
      {{{"sha256", "ABCdef0123"}}, "ABCdef0123_320_q8.jpg"},
      {{{"sha256", std::string(64, 'e')}}, std::string(24, 'e') + "_320_q8.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    Json request = c.request;
    request["sourcePath"] = with.string();
    auto r = app.invoke("extract_cover_art", {{"request", request}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->is_string());
    // file_size throws for a missing file, so a frame under another name fails here as well as an
    // empty one.
    EXPECT_TRUE(fs::file_size(cache / c.frame) > 0);
  }
  // An empty cached frame is made again.
  test::write_text(cache / (own + "_200_q5.jpg"), "");
  auto remade = app.invoke("extract_cover_art", {{"request", {{"sourcePath", with.string()}, {"maxSize", 200}, {"quality", 5}}}});
  ASSERT_TRUE(remade && remade->is_string());
  EXPECT_GT(fs::file_size(cache / (own + "_200_q5.jpg")), 0u);

  // These are turned away while the request is decoded, before any clamping: quality 256 does not
  // fit its 8-bit field, whereas 99 above fits and is clamped to 31.
  const std::pair<Json, std::string> bad[] = {
      {{{"maxSize", 1}}, "missing field `sourcePath`"},
      {{{"sourcePath", with.string()}, {"quality", 256}}, "invalid value: integer `256`, expected u8"},
      {{{"sourcePath", with.string()}, {"maxSize", "big"}}, "invalid type: string \"big\", expected u32"},
  };
  for (const auto& [request, reason] : bad) {
    auto r = app.invoke("extract_cover_art", {{"request", request}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `request` for command `extract_cover_art`: " + reason);
  }
}

// The four sources share the name 01 Track.mp3, so within this process only the counter tells
// their work frames apart. A shared work frame could give a wrong or missing cover, or make a call
// fail.
TEST(MediaCovers, EmbeddedCoverForSameNamedFilesAtOnce) {
  test::AppFixture app({&register_media});  // the set-up step finds ffmpeg
  test::TempDir tmp;
  std::vector<fs::path> sources, dests;
  for (int i = 0; i < 4; ++i) {
    fs::path dir = tmp.path() / ("album" + std::to_string(i));
    fs::create_directories(dir);
    sources.push_back(dir / "01 Track.mp3");
    test::make_audio(sources.back(), {.seconds = 1, .cover = true});
    dests.push_back(dir / "cover.jpg");
  }
  // One destination already holds a file; the JPEG check below passes only if it was replaced.
  test::write_text(dests[0], "old");
  std::vector<std::future<bool>> runs;
  // The async policy gives each call its own thread. The default policy could put the calls off
  // until get() and run them one after another.
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] { return try_extract_embedded_cover(sources[i].string(), dests[i]); }));
  for (auto& r : runs) EXPECT_TRUE(r.get());
  for (const auto& d : dests) EXPECT_TRUE(is_jpeg(test::read_text(d)));

  fs::path plain = tmp.path() / "plain.mp3";
  test::make_audio(plain, {.seconds = 1});
  EXPECT_FALSE(try_extract_embedded_cover(plain.string(), tmp.path() / "none.jpg"));
  EXPECT_FALSE(fs::exists(tmp.path() / "none.jpg"));
  // The helper does not make the folder, so here ffmpeg succeeds and the move fails. The work
  // frame must be removed on that path too, which the loop below checks.
  EXPECT_FALSE(try_extract_embedded_cover(sources[0].string(), tmp.path() / "no-dir" / "c.jpg"));
  for (const auto& e : fs::directory_iterator(platform::private_temp_dir().value()))
    EXPECT_EQ(e.path().filename().string().rfind("svt_pkg_cov_", 0), std::string::npos);
}

}  // namespace
}  // namespace svt::media
