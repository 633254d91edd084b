// The clean-up commands on prepared folders: links, sub-folders, hidden and work files,
// names that are not UTF-8, and files that cannot be removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "convert/module.hpp"
#include "media/files.hpp"
#include "media/files.hpp"
#include "platform/process.hpp"
#include "tests/support/fixture.hpp"

namespace fs = std::filesystem;

namespace svt::convert {
namespace {

// Makes the parent folders first, so a test can name a nested file directly; only the size matters
// to the totals checked later.
void write(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// Sorted because a directory is listed in no fixed order; sub-folders and dangling links are
// included.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file that unlink refuses: immutable for root (who passes permission checks), else
// in a folder without write permission. Undone by the destructor.
class Unremovable {
 public:
  explicit Unremovable(fs::path file) : file_(std::move(file)) {
    if (::geteuid() == 0) {
      // chattr can fail, for instance on a file system without the immutable flag, so the outcome
      // is kept and the destructor clears only a flag that was set.
      auto r = platform::run_process(media::command("chattr", {"+i", file_.string()}));
      ok_ = r && r->success();
      immutable_ = ok_;
    } else {
      ok_ = ::chmod(file_.parent_path().c_str(), 0555) == 0;
    }
  }
  ~Unremovable() {
    if (immutable_) (void)platform::run_process(media::command("chattr", {"-i", file_.string()}));
    else ::chmod(file_.parent_path().c_str(), 0755);
  }
  bool ok() const { return ok_; }
  // An immutable file gives EPERM (1) and a folder without write permission gives EACCES (13), so
  // the expected text depends on the user running the test.
  std::string error() const { return ::geteuid() == 0 ? "Operation not permitted (os error 1)" : "Permission denied (os error 13)"; }

 private:
  fs::path file_;
  bool ok_ = false, immutable_ = false;
};

class CleanupTest : public ::testing::Test {
 protected:
  test::TempDir outside;
  test::AppFixture app{{&register_convert}};
  // Declared after app because its initialiser asks app for the data folder. Nothing is created
  // here, which lets a test call the commands before the folder exists.
  fs::path converted = app.data_dir() / "converted";

  void prepare() {
    write(converted / "track_aaaa_aac-lc-256.m4a", 100);
    write(converted / "track_aaaa_flac.flac", 200);
    write(converted / "track_aaaa_aac-lc-128.part.m4a", 10);
    write(converted / "track_aaaa_opus_tmp.wav", 20);
    // The leading dot keeps this name from starting with "track_aaaa_", so removal by id leaves it
    // while removal of everything takes it.
    write(converted / ".track_aaaa_aac-lc-256.cover.jpg", 5);
    write(converted / "track_aaaab_flac.flac", 7);  // another id with the same start
    write(converted / "track_bbbb_aac-lc-256.m4a", 300);
    write(converted / "sub" / "track_aaaa_x.m4a", 1000);  // sub-folders are not entered
    write(converted / "track_aaaa_\xff.m4a", 1);          // not UTF-8: matches nothing
    write(outside.path() / "target.m4a", 4000);
    // The first link resolves to a regular file of 4000 bytes and is treated as one; the second
    // has no target, so no command counts or removes it.
    fs::create_symlink(outside.path() / "target.m4a", converted / "track_aaaa_link.m4a");
    fs::create_symlink(outside.path() / "gone.m4a", converted / "track_aaaa_dangling.m4a");
  }
};

TEST_F(CleanupTest, ByTrackIdInTheDefaultFolder) {
  auto none = app.invoke("cleanup_converted_files", {{"trackIds", Json::array({"track_aaaa"})}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0);  // no folder yet
  EXPECT_FALSE(fs::exists(converted));

  prepare();
  auto empty = app.invoke("cleanup_converted_files", {{"trackIds", Json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);

  // An id that matches no file adds nothing and is not an error.
  auto r = app.invoke("cleanup_converted_files", {{"trackIds", {"track_aaaa", "track_none"}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 5);  // two finals, the work file, the Opus temporary file and the link
  // The survivors are the hidden file, the sub-folder, the link without a target, the name that is
  // not UTF-8, and the two files of other ids.
  EXPECT_EQ(names(converted),
            (std::vector<std::string>{".track_aaaa_aac-lc-256.cover.jpg", "sub", "track_aaaa_dangling.m4a",
                                      "track_aaaa_\xff.m4a", "track_aaaab_flac.flac", "track_bbbb_aac-lc-256.m4a"}));
  EXPECT_TRUE(fs::exists(outside.path() / "target.m4a")) << "a link's target stays";

  // A shorter text matches every name that begins with it and "_".
  auto prefix = app.invoke("cleanup_converted_files", {{"trackIds", {"track"}}});
  ASSERT_TRUE(prefix);
  // "track_" now fits the aaaab and bbbb files; the dangling link and the name that is not UTF-8
  // begin with it too but are passed over.
  EXPECT_EQ(*prefix, 2);
}

TEST_F(CleanupTest, EverythingInTheDefaultFolder) {
  auto none = app.invoke("cleanup_all_converted");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->dump(), "[0,0]");
  EXPECT_FALSE(fs::exists(converted)) << "nothing is created";

  prepare();
  auto r = app.invoke("cleanup_all_converted");
  ASSERT_TRUE(r) << r.error();
  // 100 + 200 + 10 + 20 + 5 + 7 + 300 + 1 + 4000 = 4643 bytes in nine files. The name that is not
  // UTF-8 goes too, since this command never looks at names.
  EXPECT_EQ(r->dump(), "[9,4643]");  // the link counts its target's size
  EXPECT_EQ(names(converted), (std::vector<std::string>{"sub", "track_aaaa_dangling.m4a"}));
  EXPECT_TRUE(fs::exists(converted / "sub" / "track_aaaa_x.m4a"));
  EXPECT_TRUE(fs::exists(outside.path() / "target.m4a"));
}

TEST_F(CleanupTest, ByPathAnywhere) {
  prepare();
  fs::path a = converted / "track_bbbb_aac-lc-256.m4a";
  fs::path link = converted / "track_aaaa_link.m4a";
  auto empty = app.invoke("cleanup_converted_paths", {{"paths", Json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), "[0,0]");
  // Paths that lead to no regular file are skipped silently, so the call succeeds with zero
  // totals.
  auto missing = app.invoke("cleanup_converted_paths", {{"paths", {"/nonexistent/a.m4a", "", "relative-none.m4a"}}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->dump(), "[0,0]");

  // The repeated path is gone by its second turn, the folder is not a regular file, and the last
  // path holds a NUL; its length is given because a plain literal would end there. That leaves 300
  // bytes for the file and 4000 for the link.
  auto r = app.invoke("cleanup_converted_paths",
                      {{"paths", {a.string(), a.string(), (converted / "sub").string(), link.string(),
                                  std::string("a\0b", 3)}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), "[2,4300]");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(outside.path() / "target.m4a"));
  EXPECT_TRUE(fs::exists(converted / "sub" / "track_aaaa_x.m4a"));
}

TEST_F(CleanupTest, ListingFailures) {
  write(converted, 3);  // "converted" is a file: it exists but cannot be listed
  for (const char* name : {"cleanup_converted_files", "cleanup_all_converted"}) {
    // Even with no ids the folder is listed, so the failure shows without a single name to match.
    Json args = std::string(name) == "cleanup_converted_files" ? Json{{"trackIds", Json::array()}} : Json::object();
    auto r = app.invoke(name, args);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Not a directory (os error 20)") << name;
  }
}

TEST(CleanupNoDataDir, DefaultFolderCommandsAnswerTheShellsError) {
  // Built apart from the fixture, because this host must fail when asked for its data folder. Both
  // commands need that folder before anything else and pass the host's text on unchanged.
  test::AppFixture app{{&register_convert}, std::nullopt, [](test::TestHost& h) { h.data_dir_error = "no data folder"; }};
  auto files = app.invoke("cleanup_converted_files", {{"trackIds", {"track_a"}}});
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "no data folder");
  auto all = app.invoke("cleanup_all_converted");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "no data folder");
}

TEST_F(CleanupTest, AFileThatCannotBeRemovedStopsTheCommand) {
  fs::create_directories(converted);
  for (const char* n : {"track_a_1.m4a", "track_a_2.m4a", "track_a_3.m4a", "track_a_4.m4a"}) write(converted / n, 10);
  std::vector<fs::path> order;
  // The command is expected to meet the files in this same listing order, so blocking the second
  // leaves one file to go before the failure and two untouched after it.
  for (const auto& e : fs::directory_iterator(converted)) order.push_back(e.path());
  fs::path stuck = order[1];
  {
    Unremovable guard(stuck);
    // Skipping returns from the test, and the guard's destructor still runs on the way out.
    if (!guard.ok()) GTEST_SKIP() << "cannot make an unremovable file here";
    auto r = app.invoke("cleanup_all_converted");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to remove " + stuck.string() + ": " + guard.error());
    EXPECT_FALSE(fs::exists(order[0])) << "removed before it";
    EXPECT_TRUE(fs::exists(order[2]) && fs::exists(order[3])) << "left after it";

    // The first file is already gone, so the walk meets the stuck one first; both folder commands
    // share the removal step and so its message.
    auto by_id = app.invoke("cleanup_converted_files", {{"trackIds", {"track_a"}}});
    ASSERT_FALSE(by_id);
    EXPECT_EQ(by_id.error(), "Failed to remove " + stuck.string() + ": " + guard.error());

    // Removal by path words its failure itself, so the text differs while the system's part stays
    // the same.
    auto by_path = app.invoke("cleanup_converted_paths", {{"paths", {stuck.string()}}});
    ASSERT_FALSE(by_path);
    EXPECT_EQ(by_path.error(), "No se pudo eliminar " + stuck.string() + ": " + guard.error());
  }
}

}  // namespace
}  // namespace svt::convert
