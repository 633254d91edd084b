// Folder scans and the name rules, driven through the commands the page calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "media/import.hpp"
#include "media/scan.hpp"
#include "media/text.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace fs = std::filesystem;

namespace svt::media {
namespace {

TEST(MediaNames, LastComponentStemAndExtension) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
    std::string title;
    std::string extension;
  };
  const Case cases[] = {
      {"/x/Live_at-Home.mp3", "Live_at-Home.mp3", "Live at Home", "mp3"},
      {"/x/.hidden", ".hidden", ".hidden", ""},
      {"/x/.mp3", ".mp3", ".mp3", ""},
      {"/x/song.", "song.", "song", ""},
      {"/x/my_song--live.MP3", "my_song--live.MP3", "my song  live", "mp3"},
      {"/x/a.tar.GZ", "a.tar.GZ", "a.tar", "gz"},
      {"/x/b/", "b", "b", ""},
      {"/x/b/.", "b", "b", ""},
      {"/", std::nullopt, "Untitled", ""},
      {"", std::nullopt, "Untitled", ""},
      {"/x/..", std::nullopt, "Untitled", ""},
      {"/x/\xC3\x84\xC3\x96.\xC3\x84RZ", "\xC3\x84\xC3\x96.\xC3\x84RZ", "\xC3\x84\xC3\x96", "\xC3\xA4rz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto name = file_name(c.path);
    if (c.name) EXPECT_EQ(name.value_or("<err>"), *c.name);
    else EXPECT_EQ(name.error(), "Invalid file name");
    EXPECT_EQ(file_title(c.path), c.title);
    EXPECT_EQ(lowered_extension(c.path), c.extension);
  }
}

TEST(MediaNames, ParentsAndLossyText) {
  EXPECT_EQ(parent_text("/Music/Inbox/a.mp3"), "/Music/Inbox");
  EXPECT_EQ(parent_text("/a.mp3"), "/");
  EXPECT_EQ(parent_text("a.mp3"), "");
  EXPECT_EQ(parent_text("/"), std::nullopt);
  // Each maximal invalid sequence becomes one replacement character.
  EXPECT_EQ(utf8_lossy("a\xFF" "b\xE2\x82" "c"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate is three
  EXPECT_EQ(trim_unicode("\xE3\x80\x80 x\t\xC2\xA0"), "x");
}

class ScanTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::AppFixture app{{&register_media}};
  fs::path root = tmp.path() / "Music";

  void touch(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    test::write_text(p, content);
  }
};

TEST_F(ScanTest, FindsAudioByExtensionInByteOrder) {
  for (const char* name : {"A.MP3", "b.flac", "c.aif", "d.m4b", "e.txt", "._x.mp3", ".mp3", "song.", "a b.mp3",
                           "a/b.mp3", "deep/er/f.opus", "B.mp3"})
    touch(root / name, std::string(7, 'z'));
  fs::create_symlink(root / "b.flac", root / "link.mp3");
  fs::create_directories(tmp.path() / "elsewhere");
  touch(tmp.path() / "elsewhere" / "g.mp3");
  fs::create_directory_symlink(tmp.path() / "elsewhere", root / "linked");

  auto plain = app.invoke("scan_audio_folder", {{"folderPath", root.string()}});
  ASSERT_TRUE(plain) << plain.error();
  std::vector<std::string> got;
  for (const auto& f : *plain) got.push_back(f["path"].get<std::string>().substr(root.string().size() + 1));
  EXPECT_EQ(got, (std::vector<std::string>{"._x.mp3", "A.MP3", "B.mp3", "a b.mp3", "a/b.mp3", "b.flac",
                                           "deep/er/f.opus"}));
  EXPECT_EQ((*plain)[1].dump(), Json({{"path", (root / "A.MP3").string()},
                                      {"fileName", "A.MP3"},
                                      {"extension", "mp3"},
                                      {"fileSizeBytes", 7}})
                                    .dump());

  auto summary = app.invoke("scan_audio_folder_with_summary", {{"folderPath", root.string() + "/"}});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["totalTracks"], 7);
  EXPECT_EQ((*summary)["files"].size(), 7u);
  Json folders = (*summary)["folders"];
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0].dump(),
            Json({{"path", root.string()}, {"folderName", "Music"}, {"trackCount", 5}}).dump());
  EXPECT_EQ(folders[1]["path"], (root / "a").string());
  EXPECT_EQ(folders[2]["path"], (root / "deep/er").string());
  EXPECT_EQ(folders[2]["folderName"], "er");
}

TEST_F(ScanTest, LinkGivenAsTheFolderIsScanned) {
  touch(root / "x.wav");
  fs::create_directory_symlink(root, tmp.path() / "via");
  auto plain = app.invoke("scan_audio_folder", {{"folderPath", (tmp.path() / "via").string()}});
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0]["path"], (tmp.path() / "via" / "x.wav").string());
}

TEST_F(ScanTest, NotAFolderAndEmptyFolders) {
  touch(root / "only.txt");
  for (const char* cmd : {"scan_audio_folder", "scan_audio_folder_with_summary"}) {
    for (std::string bad : {(root / "missing").string(), (root / "only.txt").string()}) {
      auto r = app.invoke(cmd, {{"folderPath", bad}});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), bad + " is not a directory");
    }
  }
  EXPECT_EQ(app.invoke("scan_audio_folder", {{"folderPath", root.string()}})->dump(), "[]");
  EXPECT_EQ(app.invoke("scan_audio_folder_with_summary", {{"folderPath", root.string()}})->dump(),
            R"({"folders":[],"totalTracks":0,"files":[]})");
  auto missing_arg = app.invoke("scan_audio_folder", Json::object());
  EXPECT_EQ(missing_arg.error(),
            "invalid args `folderPath` for command `scan_audio_folder`: command scan_audio_folder missing required key "
            "folderPath");
}

// A name that is not UTF-8 becomes a text that names nothing on disk: the plain scan
// fails on its size, the summary leaves it out of the files but counts it in its folder
// (the same as a file that vanished between the walk and the size read).
TEST_F(ScanTest, UnreadableSizeFailsPlainScanAndIsSkippedInSummary) {
  touch(root / "ok.mp3");
  touch(root / "bad\xFF.mp3");
  auto plain = app.invoke("scan_audio_folder", {{"folderPath", root.string()}});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "No such file or directory (os error 2)");
  auto summary = app.invoke("scan_audio_folder_with_summary", {{"folderPath", root.string()}});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["totalTracks"], 1);
  EXPECT_EQ((*summary)["folders"][0]["trackCount"], 2);
  EXPECT_EQ((*summary)["files"][0]["fileName"], "ok.mp3");
}

// The walk lists folders on several threads: over a tree wide and deep enough for all of
// them, every answer is the one a plain recursive listing gives, each time.
TEST_F(ScanTest, ParallelWalkFindsEveryFileOnce) {
  std::vector<std::pair<std::string, std::uint64_t>> expected;
  for (int a = 0; a < 6; ++a) {
    touch(root / ("a" + std::to_string(a)) / "top.flac", std::string(a, 'y'));
    for (int b = 0; b < 6; ++b) {
      for (int c = 0; c < 6; ++c) {
        fs::path dir = root / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) / ("c" + std::to_string(c));
        touch(dir / "t.mp3", std::string(a + b + c, 'x'));
        touch(dir / "u.OGG", std::string(c, 'x'));
        touch(dir / "notes.txt");
      }
    }
  }
  fs::create_directories(root / "empty" / "deeper");
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".mp3" || ext == ".flac" || ext == ".OGG"))
      expected.emplace_back(e.path().string(), e.file_size());
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected.size(), 6u + 6 * 6 * 6 * 2);

  for (int round = 0; round < 5; ++round) {
    auto plain = app.invoke("scan_audio_folder", {{"folderPath", root.string()}});
    ASSERT_TRUE(plain) << plain.error();
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const auto& f : *plain) got.emplace_back(f["path"].get<std::string>(), f["fileSizeBytes"].get<std::uint64_t>());
    EXPECT_EQ(got, expected) << "round " << round;
    auto summary = app.invoke("scan_audio_folder_with_summary", {{"folderPath", root.string()}});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["files"], *plain) << "round " << round;
    EXPECT_EQ((*summary)["folders"].size(), 6u + 6 * 6 * 6) << "round " << round;
  }
}

}  // namespace
}  // namespace svt::media
