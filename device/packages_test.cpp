// Sync packages through the command, as the page calls it: the folder, its files and the
// manifest's bytes, the covers, the refusals of names that would leave the folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "device/device.hpp"
#include "device/packages.hpp"
#include "media/identity.hpp"
#include "platform/io_error.hpp"
#include "platform/json_writer.hpp"
#include "shell/helpers.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"
#include "tests/support/record_bytes.hpp"

namespace fs = std::filesystem;

namespace svt::device {
namespace {

// Sends converted tracks to the create_sync_package command and compares the package folder, the
// manifest's bytes and the command's answer with exact expected values. Three small audio files
// are made once for the suite; each test then has an app fixture of its own and looks in the
// packages folder under its data directory. A valid track record is built with some members
// overridden, wrapped into a request and sent, and the answer is checked against the files on
// disk. The record writers are also tested directly, without the command. Failures come from
// planted file faults and from ids, names, paths and arguments that must be refused.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty: it would match at every position
  // and the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Looks only at the two-byte marker that opens a JPEG and asks for at least four bytes; the
// picture itself is not decoded.
bool is_jpeg(const std::string& bytes) { return bytes.size() > 3 && bytes.substr(0, 2) == "\xFF\xD8"; }

// Shares the media files between the tests, since encoding them is needed once only, while the app
// is built anew for each test.
class PackageTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The temporary directory is a function static, so it
  // outlives this call and its files stay usable in every test of the suite.
  static void SetUpTestSuite() {
    static test::TempDir media;
    media_dir = new fs::path(media.path());
    test::make_audio(*media_dir / "out.m4a", {.seconds = 2});
    test::make_audio(*media_dir / "plain.mp3", {.seconds = 2});
    // The only source with an embedded picture; the cover test tells the fallback from "no cover"
    // by choosing between this file and plain.mp3.
    test::make_audio(*media_dir / "pictured.mp3", {.seconds = 2, .cover = true});
  }
  // Null until SetUpTestSuite has run, so only tests of this fixture may go through it.
  static inline fs::path* media_dir = nullptr;

  test::AppFixture app{{&register_device}};
  // Must stay declared after app, whose data directory it reads: members are initialised in
  // declaration order. The path is only computed here, which lets the refusal test check that the
  // folder was not created.
  fs::path packages = app.data_dir() / "packages";

  // A request's track that the command accepts as it stands. A test passes just the members it
  // cares about, and these replace or extend the defaults.
  static Json track(Json extra = Json::object()) {
    // The size 1 and the text "not the hash" do not match out.m4a. The byte-for-byte test expects
    // the real size and hash, so a builder that copied these two from the request would fail
    // there.
    Json t = {{"id", "track_0123456789abcdef"},
              {"title", "Song"},
              {"codec", "aac"},
              {"bitrateKbps", 256},
              {"sourcePath", (*media_dir / "plain.mp3").string()},
              {"outputPath", (*media_dir / "out.m4a").string()},
              {"fileName", "song.m4a"},
              {"fileSizeBytes", 1},
              {"sha256", "not the hash"}};
    // Replaces whole values key by key: {"genres": []} puts an empty list in place, it does not
    // merge lists.
    t.update(extra);
    return t;
  }
  // The command takes one argument named "request"; a test that needs that key missing has to call
  // the app directly.
  platform::Answer build(Json request) { return app.invoke("create_sync_package", {{"request", request}}); }
};

// The manifest's records, filled, partly filled and empty: absent values are left out,
// but for the album, which is written as null.
TEST(PackageRecords, ByteTable) {
  // Filled member by member: the byte table then also shows which member each key reads.
  TransferPackageTrack filled;
  filled.id = "track_0123456789abcdef";
  filled.title = "Título";
  filled.artist = "Artista";
  filled.album = "Álbum";
  filled.duration_seconds = 215.5;
  filled.codec = "aac";
  filled.bitrate_kbps = 256;
  filled.file_name = "x.m4a";
  filled.sha256 = "s";
  filled.year = 1999;
  filled.genre = "Rock";
  filled.genres = std::vector<std::string>{"Rock", "Pop"};
  // Supplies the identification values seen in the filled row below, from "rec" to "bio".
  test::fill_identification(filled);
  filled.chromaprint = "AQAA";
  TransferPackageTrack some;
  some.id = "i";
  // A list that is present but empty, which differs from no list: it is written as "genres":[],
  // while the empty track below has no such key.
  some.genres = std::vector<std::string>{};
  some.label = "L";
  some.chromaprint = "C";
  struct Case {
    const char* name;
    TransferPackageTrack value;
    std::string bytes;
  };
  // Even a default track writes nine keys, with "" for texts, 0.0 and 0 for numbers and null for
  // the album. What vanishes when absent is the part from "year" onwards.
  const Case tracks[] = {
      {"filled", filled,
       R"({"id":"track_0123456789abcdef","title":"Título","artist":"Artista","album":"Álbum",)"
       R"("durationSeconds":215.5,"codec":"aac","bitrateKbps":256,"fileName":"x.m4a","sha256":"s","year":1999,)"
       R"("genre":"Rock","genres":["Rock","Pop"],"mbRecordingId":"rec","mbArtistId":"art",)"
       R"("mbReleaseGroupId":"rg","country":"ES","label":"L","artistBio":"bio","chromaprint":"AQAA"})"},
      {"some", some,
       R"({"id":"i","title":"","artist":"","album":null,"durationSeconds":0.0,"codec":"","bitrateKbps":0,)"
       R"("fileName":"","sha256":"","genres":[],"label":"L","chromaprint":"C"})"},
      {"empty", TransferPackageTrack{},
       R"({"id":"","title":"","artist":"","album":null,"durationSeconds":0.0,"codec":"","bitrateKbps":0,)"
       R"("fileName":"","sha256":""})"},
  };
  for (const auto& c : tracks) {
    SCOPED_TRACE(c.name);
    test::expect_written_as(c.value, c.bytes);
  }

  TransferPackageManifest with_cover;
  with_cover.package_id = "pkg_i";
  with_cover.track = some;
  with_cover.audio = {"x.m4a", 9, "h"};
  with_cover.cover_art_file_name = "cover.jpg";
  with_cover.created_at_epoch_seconds = 7;
  // Copied before the reset, so the two manifests differ in the cover alone and the missing
  // "coverArtFileName" is the one difference expected in the bytes.
  TransferPackageManifest without_cover = with_cover;
  without_cover.cover_art_file_name.reset();
  // Row 1 is "some", the same track the manifests hold, so a nested track must be written just
  // like a lone one. Reordering the rows above would break this index.
  const std::string track_bytes = tracks[1].bytes;
  test::expect_written_as(with_cover, R"({"schemaVersion":1,"packageId":"pkg_i","track":)" + track_bytes +
                                          R"(,"audio":{"fileName":"x.m4a","fileSizeBytes":9,"sha256":"h"},)"
                                          R"("coverArtFileName":"cover.jpg","createdAtEpochSeconds":7})");
  test::expect_written_as(without_cover, R"({"schemaVersion":1,"packageId":"pkg_i","track":)" + track_bytes +
                                             R"(,"audio":{"fileName":"x.m4a","fileSizeBytes":9,"sha256":"h"},)"
                                             R"("createdAtEpochSeconds":7})");
}

TEST_F(PackageTest, WritesTheFolderAndTheManifestByteForByte) {
  // Lower bound for the creation time. The clock is read again after the build, and the manifest's
  // second must lie between the two readings.
  auto before = *current_epoch_seconds();
  auto r = build({{"convertedTrack", track({{"title", "Canción \"uno\"\n"},
                                            {"artist", "Artista"},
                                            {"album", "Álbum"},
                                            {"durationSeconds", 215},
                                            {"year", 2001},
                                            {"genre", "Rock"},
                                            {"genres", {"Rock", "Pop"}},
                                            {"mbRecordingId", "rec"},
                                            {"mbArtistId", "art"},
                                            {"mbReleaseGroupId", "rg"},
                                            {"country", "ES"},
                                            {"label", "Sello/1"},
                                            {"artistBio", "Bio\x1f"},
                                            {"chromaprint", "ignored"}})},
                  {"coverArtDataUri", "data:image/png;base64," + base64_encode("\x89PNG-bytes")},
                  {"chromaprint", "AQAD"}});
  ASSERT_TRUE(r) << r.error();
  fs::path dir = packages / "pkg_track_0123456789abcdef.svtpkg";
  // Hash and size are taken from the converted file, not from the request. The hash is expected
  // twice, under the track and under the audio.
  auto sha = *media::sha256_file((*media_dir / "out.m4a").string());
  auto size = fs::file_size(*media_dir / "out.m4a");
  std::string expected = R"({
  "schemaVersion": 1,
  "packageId": "pkg_track_0123456789abcdef",
  "track": {
    "id": "track_0123456789abcdef",
    "title": "Canción \"uno\"\n",
    "artist": "Artista",
    "album": "Álbum",
    "durationSeconds": 215.0,
    "codec": "aac",
    "bitrateKbps": 256,
    "fileName": "song.m4a",
    "sha256": "SHA",
    "year": 2001,
    "genre": "Rock",
    "genres": [
      "Rock",
      "Pop"
    ],
    "mbRecordingId": "rec",
    "mbArtistId": "art",
    "mbReleaseGroupId": "rg",
    "country": "ES",
    "label": "Sello/1",
    "artistBio": "Bio\u001f",
    "chromaprint": "AQAD"
  },
  "audio": {
    "fileName": "song.m4a",
    "fileSizeBytes": SIZE,
    "sha256": "SHA"
  },
  "coverArtFileName": "cover.jpg",
  "createdAtEpochSeconds": WHEN
})";
  // The second cannot be known beforehand, so it is taken from the answer; the file on disk must
  // then hold the same one.
  std::uint64_t when = (*r)["manifest"]["createdAtEpochSeconds"].get<std::uint64_t>();
  EXPECT_GE(when, before);
  EXPECT_LE(when, *current_epoch_seconds());
  // The search minds upper and lower case, so SHA and SIZE hit the placeholders and leave the keys
  // "sha256" and "fileSizeBytes" alone.
  replace_all(expected, "SHA", sha);
  replace_all(expected, "SIZE", std::to_string(size));
  replace_all(expected, "WHEN", std::to_string(when));
  EXPECT_EQ(test::read_text(dir / "manifest.json"), expected);

  EXPECT_EQ(test::read_text(dir / "song.m4a"), test::read_text(*media_dir / "out.m4a"));
  EXPECT_EQ(test::read_text(dir / "cover.jpg"), "\x89PNG-bytes");  // bytes as sent, whatever the type

  // The answer: the bundle in its key order, paths in full, the manifest as written.
  std::vector<std::string> keys;
  // The keys are compared as a list, so their order counts too, and it is not alphabetical.
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"packageId", "packageDir", "manifestPath", "audioPath", "manifest"}));
  EXPECT_EQ((*r)["packageId"], "pkg_track_0123456789abcdef");
  EXPECT_EQ((*r)["packageDir"], dir.string());
  EXPECT_EQ((*r)["manifestPath"], (dir / "manifest.json").string());
  EXPECT_EQ((*r)["audioPath"], (dir / "song.m4a").string());
  // Written again with the manifest's layout, the answer must give the file's exact bytes, down to
  // the 215.0.
  EXPECT_EQ(write_json((*r)["manifest"], JsonLayout::pretty, JsonKeyOrder::insertion), expected);
}

TEST_F(PackageTest, TheAnswerWritesTheDurationAsTheManifestDoes) {
  struct Case {
    double seconds;
    std::string text;
  };
  // Whole numbers keep a decimal part and 1e15 is spelled out in full, while 1e17 and 1e-7 take an
  // exponent. Answer and manifest must make the same choice for each.
  const std::vector<Case> cases = {
      {215, "215.0"}, {0.1, "0.1"}, {1e-7, "1e-7"}, {1e15, "1000000000000000.0"}, {1e17, "1e17"}, {2.5e-300, "2.5e-300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The raw call gives the answer's text. A parsed answer would hold only the number and hide
    // how it was spelled.
    auto r = app.invoke_raw("create_sync_package", Json({{"request", {{"convertedTrack", track({{"durationSeconds", c.seconds}})}}}}).dump());
    ASSERT_TRUE(r) << r.error();
    const std::string answer(platform::ready_text(*r));
    const std::string manifest = test::read_text(packages / "pkg_track_0123456789abcdef.svtpkg" / "manifest.json");
    // The answer is compact and the manifest indented, hence the space after the colon in the
    // second search only. The closing comma keeps 0.1 from matching a longer number such as 0.12.
    EXPECT_NE(answer.find("\"durationSeconds\":" + c.text + ","), std::string::npos) << answer;
    EXPECT_NE(manifest.find("\"durationSeconds\": " + c.text + ",\n"), std::string::npos) << manifest;
  }
}

TEST_F(PackageTest, AbsentValuesAreLeftOutExceptTheAlbum) {
  auto r = build({{"convertedTrack", track({{"artist", ""}, {"title", ""}, {"genres", Json::array()}})}});
  ASSERT_TRUE(r) << r.error();
  const Json& t = (*r)["manifest"]["track"];
  std::vector<std::string> keys;
  for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
  // The empty genres list was given and is kept, while year, genre and the identification values
  // were not given and have no key.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "artist", "album", "durationSeconds", "codec",
                                            "bitrateKbps", "fileName", "sha256", "genres"}));
  EXPECT_EQ(t["artist"], "Unknown artist");
  EXPECT_TRUE(t["album"].is_null());
  EXPECT_EQ(t["genres"], Json::array());
  // Without a duration of its own the converted file's is read.
  EXPECT_NEAR(t["durationSeconds"].get<double>(), 2.0, 0.2);
  EXPECT_FALSE((*r)["manifest"].contains("coverArtFileName"));
  fs::path dir = packages / "pkg_track_0123456789abcdef.svtpkg";
  EXPECT_FALSE(fs::exists(dir / "cover.jpg"));
  std::string text = test::read_text(dir / "manifest.json");
  EXPECT_NE(text.find("\"genres\": []"), std::string::npos);
  EXPECT_NE(text.find("\"album\": null"), std::string::npos);
  // The manifest ends at its closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  // A blank artist is kept as it is.
  auto blank = build({{"convertedTrack", track({{"artist", "  "}})}});
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)["manifest"]["track"]["artist"], "  ");
}

TEST_F(PackageTest, CoverComesFromTheDataUriElseFromTheSourcesPicture) {
  struct Case {
    const char* name;
    // With no value the key is left out of the request altogether, which is a different case from
    // an empty text.
    std::optional<std::string> uri;
    const char* source;
    bool cover;
  };
  // The first two URIs yield no bytes, one for lack of the base64 marker and one for lack of data,
  // and neither is an error: the source's picture is used. In the last row neither place has a
  // picture.
  const Case cases[] = {
      {"no base64 marker", "data:image/jpeg,xyz", "pictured.mp3", true},
      {"nothing after the marker", "data:image/jpeg;base64,", "pictured.mp3", true},
      {"no uri", std::nullopt, "pictured.mp3", true},
      {"empty uri, source without picture", "", "plain.mp3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rebuild keeps files already in the folder, so without this a cover from an earlier case
    // would still be there in the last one.
    fs::remove_all(packages);
    Json request = {{"convertedTrack", track({{"sourcePath", (*media_dir / c.source).string()}})}};
    if (c.uri) request["coverArtDataUri"] = *c.uri;
    auto r = build(request);
    ASSERT_TRUE(r) << r.error();
    fs::path cover = packages / "pkg_track_0123456789abcdef.svtpkg" / "cover.jpg";
    EXPECT_EQ(fs::exists(cover), c.cover);
    if (c.cover) {
      // No URI here carries image bytes, so a JPEG can only have come from the source file.
      EXPECT_TRUE(is_jpeg(test::read_text(cover)));
    }
    EXPECT_EQ((*r)["manifest"].contains("coverArtFileName"), c.cover);
  }
}

TEST_F(PackageTest, RebuildingReusesTheFolderAndTheManifestSaysWhetherThereIsACover) {
  ASSERT_TRUE(build({{"convertedTrack", track()}, {"coverArtDataUri", "data:image/jpeg;base64," + base64_encode("old")}}));
  fs::path dir = packages / "pkg_track_0123456789abcdef.svtpkg";
  // Puts wrong bytes under the audio's name, so the check below fails unless the second build
  // really replaces the file.
  test::write_text(dir / "song.m4a", "stale");
  auto again = build({{"convertedTrack", track()}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(test::read_text(dir / "song.m4a"), test::read_text(*media_dir / "out.m4a"));
  EXPECT_EQ(test::read_text(dir / "cover.jpg"), "old");  // left by the first build
  EXPECT_FALSE((*again)["manifest"].contains("coverArtFileName"));
  // No work file is left beside the package's files.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting makes the lists comparable.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cover.jpg", "manifest.json", "song.m4a"}));
}

// The audio copied under a work name: a copy that fails at any step leaves the package's
// earlier audio whole and no work file beside it.
TEST_F(PackageTest, AFailedCopyLeavesTheEarlierAudioWhole) {
  ASSERT_TRUE(build({{"convertedTrack", track()}}));
  fs::path dir = packages / "pkg_track_0123456789abcdef.svtpkg";
  const std::string earlier = test::read_text(dir / "song.m4a");
  auto names_in_dir = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto names_before = names_in_dir();
  for (const auto& c : test::kFileStepFailures) {
    if (c.step == platform::FileStep::sync) continue;  // the copy does not wait for the disk
    SCOPED_TRACE(c.name);
    // Planted inside the loop, after the first good build, so each round meets one failing step
    // with its own error number.
    test::PlantedFileFault fault(c.step, c.errnum);
    // A different source under the same file name "song.m4a": had the copy gone through, the
    // package's audio would no longer equal the earlier bytes.
    auto r = build({{"convertedTrack", track({{"outputPath", (*media_dir / "pictured.mp3").string()}})}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), io_error_text(c.errnum));
    EXPECT_EQ(test::read_text(dir / "song.m4a"), earlier);
    EXPECT_EQ(names_in_dir(), names_before);
  }
}

TEST_F(PackageTest, RefusesBeforeCreatingAnything) {
  struct Case {
    Json extra;
    std::string error;
  };
  // The length 8 counts the NUL; without it the text would end at "track_" and the case would test
  // a harmless id.
  std::string nul_id("track_\0x", 8);
  // The first row names a folder that exists, so being there is not enough: the converted path
  // must be a file. The rest are ids and names that are empty, climb out of the folder or hold a
  // NUL.
  const Case cases[] = {
      {{{"outputPath", media_dir->string()}}, "Converted file not found: " + media_dir->string()},
      {{{"outputPath", (*media_dir / "missing.m4a").string()}},
       "Converted file not found: " + (*media_dir / "missing.m4a").string()},
      {{{"id", "../../escape"}}, "Identificador de pista inválido: ../../escape"},
      {{{"id", nul_id}}, "Identificador de pista inválido: " + nul_id},
      {{{"fileName", ""}}, "Nombre de archivo inválido: "},
      {{{"fileName", "."}}, "Nombre de archivo inválido: ."},
      {{{"fileName", ".."}}, "Nombre de archivo inválido: .."},
      {{{"fileName", "../../outside.m4a"}}, "Nombre de archivo inválido: ../../outside.m4a"},
      {{{"fileName", std::string("a\0b", 3)}}, "Nombre de archivo inválido: " + std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = build({{"convertedTrack", track(c.extra)}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The packages folder itself must be missing, which holds only if every one of these checks
    // comes before the first directory is made.
    EXPECT_FALSE(fs::exists(packages));
  }
}

TEST_F(PackageTest, ArgumentErrorsAreTheReadersTexts) {
  struct Case {
    Json args;
    std::string error;
  };
  const std::string prefix = "invalid args `request` for command `create_sync_package`: ";
  // 70000 is above 65535, the largest value of a 16-bit bit rate, and must be refused rather than
  // wrapped round.
  const Case cases[] = {
      {Json::object(), "invalid args `request` for command `create_sync_package`: command create_sync_package "
                       "missing required key request"},
      {{{"request", Json::object()}}, prefix + "missing field `convertedTrack`"},
      {{{"request", "x"}}, prefix + "invalid type: string \"x\", expected struct CreateSyncPackageRequest"},
      {{{"request", {{"convertedTrack", track({{"bitrateKbps", 70000}})}}}},
       prefix + "invalid value: integer `70000`, expected u16"},
  };
  for (const auto& c : cases) {
    // Called without build(), because the first case leaves out the "request" key that build()
    // always adds.
    auto r = app.invoke("create_sync_package", c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The request as an array: the track alone, the rest absent.
  auto positional = build(Json::array({track()}));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_FALSE((*positional)["manifest"]["track"].contains("chromaprint"));
}

}  // namespace
}  // namespace svt::device
