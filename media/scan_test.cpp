// Folder scans and the name rules, driven through the commands the page calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "media/import.hpp"
#include "media/scan.hpp"
#include "text/text.hpp"
#include "platform/log.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace fs = std::filesystem;

namespace svt::media {
namespace {

// Checks the name rules on a table of plain strings, then runs the scan and import commands on
// real files in a temporary folder. The fixture registers the media commands and holds that
// folder; a test lays out files with touch, invokes a command with a folderPath and compares the
// JSON with paths built from the same root. Expected lists are in byte order, since the scan sorts
// whatever its threads found. The log test hooks a sink into the module's logger before its first
// walk and drains it after each one.
TEST(MediaNames, LastComponentStemAndExtension) {
  struct Case {
    std::string path;
    // No value means that file_name must fail.
    std::optional<std::string> name;
    std::string title;
    std::string extension;
  };
  // A leading dot belongs to the stem, so ".mp3" is a whole name without an extension. Each '-' or
  // '_' becomes its own space, so "--" gives two. The last row needs Unicode lowering: C3 84
  // becomes C3 A4, which an ASCII-only lowering would leave alone.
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
    EXPECT_EQ(text::lowered_extension(c.path), c.extension);
  }
}

// GoogleTest builds a new fixture object for each test, so files and app state do not carry over.
class ScanTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::AppFixture app{{&register_media}};
  // Initialised from tmp, so it must stay declared after it. The folder itself comes into being
  // with the first touch below it.
  fs::path root = tmp.path() / "Music";

  // Makes missing parent folders too. The length of the content is the size a scan should report.
  void touch(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    test::write_text(p, content);
  }
};

TEST_F(ScanTest, FindsAudioByExtensionInByteOrder) {
  // Seven of these twelve count. "c.aif" and "d.m4b" have extensions outside the list, "e.txt" is
  // no audio, and ".mp3" and "song." have no usable extension; "._x.mp3" counts because its stem
  // is "._x".
  for (const char* name : {"A.MP3", "b.flac", "c.aif", "d.m4b", "e.txt", "._x.mp3", ".mp3", "song.", "a b.mp3",
                           "a/b.mp3", "deep/er/f.opus", "B.mp3"})
    touch(root / name, std::string(7, 'z'));
  // Neither link may add a file: the walk takes only entries whose own kind is regular file or
  // directory, so link.mp3 is passed over despite its name and g.mp3 behind "linked" is not
  // reached.
  fs::create_symlink(root / "b.flac", root / "link.mp3");
  fs::create_directories(tmp.path() / "elsewhere");
  touch(tmp.path() / "elsewhere" / "g.mp3");
  fs::create_directory_symlink(tmp.path() / "elsewhere", root / "linked");

  auto plain = app.invoke("scan_audio_folder", {{"folderPath", root.string()}});
  ASSERT_TRUE(plain) << plain.error();
  std::vector<std::string> got;
  for (const auto& f : *plain) got.push_back(f["path"].get<std::string>().substr(root.string().size() + 1));
  // Bytes decide: '.' (2E), 'A' (41), 'B' (42), then 'a' (61). Below "a", the space (20) sorts
  // before the slash (2F), so "a b.mp3" precedes "a/b.mp3".
  EXPECT_EQ(got, (std::vector<std::string>{"._x.mp3", "A.MP3", "B.mp3", "a b.mp3", "a/b.mp3", "b.flac",
                                           "deep/er/f.opus"}));
  // Only the extension is lowered; path and fileName keep the case found on disk.
  EXPECT_EQ((*plain)[1].dump(), Json({{"path", (root / "A.MP3").string()},
                                      {"fileName", "A.MP3"},
                                      {"extension", "mp3"},
                                      {"fileSizeBytes", 7}})
                                    .dump());

  // The walk adds a slash only where the folder text lacks one, so this spelling must give the
  // same paths, without a doubled slash.
  auto summary = app.invoke("scan_audio_folder_with_summary", {{"folderPath", root.string() + "/"}});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["totalTracks"], 7);
  EXPECT_EQ((*summary)["files"].size(), 7u);
  Json folders = (*summary)["folders"];
  // Files are grouped by their direct parent, so "deep", which holds only a folder, gets no entry.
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
  // Paths are built on the folder text as given, so they go through "via" and not through the
  // link's target.
  EXPECT_EQ((*plain)[0]["path"], (tmp.path() / "via" / "x.wav").string());
}

TEST_F(ScanTest, NotAFolderAndEmptyFolders) {
  touch(root / "only.txt");
  for (const char* cmd : {"scan_audio_folder", "scan_audio_folder_with_summary"}) {
    // A missing path and a regular file both fail the folder check before any walk starts.
    for (std::string bad : {(root / "missing").string(), (root / "only.txt").string()}) {
      auto r = app.invoke(cmd, {{"folderPath", bad}});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), bad + " is not a directory");
    }
  }
  // The folder exists but holds no audio, which is an empty answer and not an error.
  EXPECT_EQ(app.invoke("scan_audio_folder", {{"folderPath", root.string()}})->dump(), "[]");
  EXPECT_EQ(app.invoke("scan_audio_folder_with_summary", {{"folderPath", root.string()}})->dump(),
            R"({"folders":[],"totalTracks":0,"files":[]})");
  auto missing_arg = app.invoke("scan_audio_folder", Json::object());
  EXPECT_EQ(missing_arg.error(),
            "invalid args `folderPath` for command `scan_audio_folder`: command scan_audio_folder missing required key "
            "folderPath");
}

// Catches what one module logs at warn level and above, for one test.
class LogCatcher {
 public:
  explicit LogCatcher(std::string_view module)
      : logger_(svt::log::get(module)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    old_level_ = logger_->level();
    // Level and message only: a timestamp would defeat comparing whole lines.
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::warn);
  }
  ~LogCatcher() {
    // Removes the last sink, so this one must still be last: catchers on the same logger have to
    // end in reverse order of creation.
    logger_->sinks().pop_back();
    logger_->set_level(old_level_);
  }
  // The lines since the last call.
  std::vector<std::string> take() {
    // The sink returns everything it still holds, and seen_ skips what earlier calls took. This
    // counts right only while the catcher has seen no more than 64 lines in all, the size of the
    // ring.
    std::vector<std::string> all = sink_->last_formatted();
    std::vector<std::string> fresh(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    for (auto& line : fresh)
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return fresh;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
  std::size_t seen_ = 0;
};

// A file whose path is not UTF-8 has no text that names it: every scan and import leaves
// it out alike, so their counts agree, each walk names it once in the log, and every other
// file of the folder imports.
TEST_F(ScanTest, PathsThatAreNotUtf8AreLeftOutEverywhereAlike) {
  LogCatcher log("media::scan");
  touch(root / "ok.mp3");
  // The byte FF occurs nowhere in UTF-8. The extension is still a valid "mp3", so the file passes
  // the name check and is refused for its path.
  touch(root / "bad\xFF.mp3");
  touch(root / "sub" / "good.flac");
  // Here the file's own name is fine and the folder above it is not; the check covers the whole
  // path.
  touch(root / "odd\xFE" / "inner.ogg");
  // Named by their text with U+FFFD, once per walk.
  const std::vector<std::string> named = {
      "warning Skipping " + root.string() + "/bad\xEF\xBF\xBD.mp3: its path is not valid UTF-8",
      "warning Skipping " + root.string() + "/odd\xEF\xBF\xBD/inner.ogg: its path is not valid UTF-8"};
  // The threads may reach the two files in either order, so the lines are compared sorted.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> good = {(root / "ok.mp3").string(), (root / "sub" / "good.flac").string()};
  auto paths_of = [](const Json& list, const char* key) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f[key]);
    return out;
  };

  auto plain = app.invoke("scan_audio_folder", {{"folderPath", root.string()}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(paths_of(*plain, "path"), good);
  EXPECT_EQ(sorted(log.take()), named);

  auto summary = app.invoke("scan_audio_folder_with_summary", {{"folderPath", root.string()}});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["totalTracks"], 2);
  EXPECT_EQ(paths_of((*summary)["files"], "path"), good);
  // The "odd" folder has no entry, because groups are made from collected files only.
  EXPECT_EQ((*summary)["folders"].dump(),
            Json::array({{{"path", root.string()}, {"folderName", "Music"}, {"trackCount", 1}},
                         {{"path", (root / "sub").string()}, {"folderName", "sub"}, {"trackCount", 1}}})
                .dump());
  EXPECT_EQ(sorted(log.take()), named);

  auto folder = app.invoke("import_audio_folder", {{"folderPath", root.string()}});
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(paths_of(*folder, "sourcePath"), good);
  EXPECT_EQ(sorted(log.take()), named);

  auto batch = app.invoke("batch_import_with_fingerprint", {{"paths", paths_of((*summary)["files"], "path")}});
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(paths_of(*batch, "path"), good);
}

// The walk lists folders on several threads: over a tree wide and deep enough for all of
// them, every answer is the one a plain recursive listing gives, each time.
TEST_F(ScanTest, ParallelWalkFindsEveryFileOnce) {
  std::vector<std::pair<std::string, std::uint64_t>> expected;
  for (int a = 0; a < 6; ++a) {
    // Sizes vary with the position in the tree, so a size paired with the wrong path shows. For a
    // = 0 the file is empty, and size 0 must stay distinct from the -1 that marks an unread size.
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
  // 6 top files plus two in each of the 216 innermost folders make 438.
  ASSERT_EQ(expected.size(), 6u + 6 * 6 * 6 * 2);

  // Threads interleave differently from run to run, so a lost or doubled folder might show in some
  // rounds only.
  for (int round = 0; round < 5; ++round) {
    auto plain = app.invoke("scan_audio_folder", {{"folderPath", root.string()}});
    ASSERT_TRUE(plain) << plain.error();
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const auto& f : *plain) got.emplace_back(f["path"].get<std::string>(), f["fileSizeBytes"].get<std::uint64_t>());
    EXPECT_EQ(got, expected) << "round " << round;
    auto summary = app.invoke("scan_audio_folder_with_summary", {{"folderPath", root.string()}});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["files"], *plain) << "round " << round;
    // The 6 "a" folders and 216 "c" folders hold audio directly, 222 in all; the root, the "b"
    // folders and the empty ones do not.
    EXPECT_EQ((*summary)["folders"].size(), 6u + 6 * 6 * 6) << "round " << round;
  }
}

}  // namespace
}  // namespace svt::media
