// The descriptor layer: ownership, whole writes and reads, status kinds, folder listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.hpp"
#include "platform/io_error.hpp"

namespace fs = std::filesystem;

namespace svt::platform {
namespace {

// Runs the descriptor layer against real files, pipes, devices, links and folders, and compares
// its failures with errno values, or with their text for whole-file reads. Each test works in a
// Folder of its own, named by process id and test name so that parallel runs do not meet, and
// removed at the end through an error code so that the destructor does not throw. Files are often
// prepared with the standard library, which keeps the setup apart from the calls being checked.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("svt_file_test_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  Folder() { fs::create_directories(path); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(FileLayer, WritesReadsAndOwnsItsDescriptor) {
  Folder dir;
  const fs::path file = dir.path / "a.bin";
  auto out = open_file(file, OpenFor::create_new, 0640);
  ASSERT_TRUE(out);
  ASSERT_TRUE(write_all(out->get(), std::string(200000, 'x')));
  ASSERT_TRUE(sync_file(out->get()));
  ASSERT_TRUE(close_file(*out));
  // close_file empties the descriptor it is given, so the owner's destructor has nothing left to
  // close.
  EXPECT_FALSE(out->valid());
  EXPECT_EQ(open_file(file, OpenFor::create_new).error(), EEXIST);

  auto st = file_status(file);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->regular());
  EXPECT_EQ(st->size, 200000u);

  auto in = open_file(file, OpenFor::read);
  ASSERT_TRUE(in);
  // Noted before the move, because the moved-from descriptor no longer holds the number.
  const int fd = in->get();
  FileDescriptor moved = std::move(*in);
  EXPECT_EQ(moved.get(), fd);
  EXPECT_FALSE(in->valid());
  char buf[4];
  // Only 2 of the 200000 bytes lie past offset 199998, so a buffer of 4 gets a short count, not an
  // error.
  EXPECT_EQ(read_some_at(moved.get(), buf, sizeof buf, 199998).value(), 2u);
  EXPECT_EQ(moved.close(), 0);
  EXPECT_EQ(moved.close(), 0);  // once only

  fs::create_symlink(file, dir.path / "link");
  EXPECT_EQ(open_file(dir.path / "link", OpenFor::read_no_link).error(), ELOOP);
  // With false the link itself is described; by default the status is that of the file it points
  // to.
  EXPECT_EQ(file_status(dir.path / "link", false)->kind, FileStatus::Kind::link);
  EXPECT_TRUE(file_status(dir.path / "link")->regular());
  EXPECT_EQ(file_status(dir.path / "none").error(), ENOENT);
}

// A read open of a name that holds no file answers at once: a named pipe without a writer
// (which open(2) would wait on for ever), a device (read without end), a socket. A folder
// opens as before, its reads failing at once. What is kept reads as a blocking descriptor.
TEST(FileLayer, AReadOpenNeverWaitsAndKeepsOnlyWhatItsReadsEnd) {
  Folder dir;
  ASSERT_EQ(::mkfifo((dir.path / "pipe").c_str(), 0600), 0);
  std::ofstream(dir.path / "file") << "abc";
  fs::create_directory(dir.path / "folder");
  // Both folder descriptors must outlive the loop, as the cases hold their bare numbers.
  auto dev = open_directory("/dev");
  ASSERT_TRUE(dev);
  auto folder = open_directory(dir.path.string());
  ASSERT_TRUE(folder);
  struct Case {
    const char* what;
    int dir_fd;  // -1: opened by path
    std::string name;
    int error;  // 0: opened
  };
  const Case cases[] = {
      {"named pipe", -1, (dir.path / "pipe").string(), kNotAFileToRead},
      {"named pipe in a folder", folder->get(), "pipe", kNotAFileToRead},
      {"character device", -1, "/dev/zero", kNotAFileToRead},
      {"character device in a folder", dev->get(), "null", kNotAFileToRead},
      {"folder", -1, (dir.path / "folder").string(), 0},
      {"file", folder->get(), "file", 0},
  };
  for (const auto& c : cases) {
    for (OpenFor how : {OpenFor::read, OpenFor::read_no_link}) {
      SCOPED_TRACE(std::string(c.what) + (how == OpenFor::read ? "" : ", no link"));
      auto opened = c.dir_fd < 0 ? open_file(c.name, how) : open_file_at(c.dir_fd, c.name, how);
      if (c.error != 0) {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.error);
        continue;
      }
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
      char buf[8];
      auto n = read_some(opened->get(), buf, sizeof buf);
      // The folder passes the open and fails only at the read; the file gives its 3 bytes though
      // the buffer has room for 8.
      if (std::string(c.what) == "folder") {
        EXPECT_EQ(n.error(), EISDIR);
      } else {
        EXPECT_EQ(n.value(), 3u);
      }
    }
  }
  EXPECT_EQ(read_whole_file(dir.path / "pipe").error(), "Invalid argument (os error 22)");
  EXPECT_EQ(read_whole_file("/dev/zero").error(), "Invalid argument (os error 22)");
  EXPECT_EQ(read_whole_file(dir.path / "folder").error(), "Is a directory (os error 21)");
}

TEST(FileLayer, ListsAFolderWithKindsAndSizes) {
  Folder dir;
  std::ofstream(dir.path / "song.mp3") << "12345";
  fs::create_directory(dir.path / "sub");
  fs::create_symlink(dir.path / "song.mp3", dir.path / "link");
  std::vector<std::tuple<std::string, FileStatus::Kind, std::optional<std::uint64_t>>> seen;
  ASSERT_TRUE(list_directory(dir.path.string(), [&](const DirectoryEntry& e) {
    // A folder's own size depends on the file system, so it is left out of the comparison.
    seen.emplace_back(e.name(), e.kind(), e.kind() == FileStatus::Kind::directory ? std::nullopt : e.size_following());
    return true;
  }));
  // Directory order is unspecified; sorting the tuples puts them in name order, as the expected
  // list is written.
  std::sort(seen.begin(), seen.end());
  using K = FileStatus::Kind;
  // The link keeps its own kind but shows size 5, that of song.mp3, because the size follows it.
  const decltype(seen) want = {{"link", K::link, 5}, {"song.mp3", K::regular, 5}, {"sub", K::directory, std::nullopt}};
  EXPECT_EQ(seen, want);
  auto none = list_directory((dir.path / "none").string(), [](const DirectoryEntry&) {
    ADD_FAILURE();
    return true;
  });
  EXPECT_EQ(none.error(), ENOENT);

  // Stopping early, and listing a folder opened by descriptor (which stays open).
  auto opened = open_directory(dir.path.string());
  ASSERT_TRUE(opened);
  for (int round = 0; round < 2; ++round) {
    int handed = 0;
    // The callback returns true at the first entry (1 < 2) and false at the second, which ends the
    // listing early yet still as a success. The second round must again get 2 of the 3 entries, so
    // a listing may neither close the caller's descriptor nor carry on from where the last one
    // stopped.
    ASSERT_TRUE(list_directory(opened->get(), [&](const DirectoryEntry&) { return ++handed < 2; }));
    EXPECT_EQ(handed, 2);
  }
  auto song = open_file_at(opened->get(), "song.mp3", OpenFor::read_no_link);
  ASSERT_TRUE(song);
  EXPECT_EQ(file_status(song->get())->size, 5u);
  EXPECT_EQ(open_file_at(opened->get(), "link", OpenFor::read_no_link).error(), ELOOP);
}

TEST(FileLayer, APlantedFaultFailsItsStepUntilCleared) {
  Folder dir;
  // Both names lie in one folder, where a rename does not give EXDEV by itself, so that error can
  // only come from the planted fault.
  fail_file_step_for_tests(FileStep::rename, EXDEV);
  std::ofstream(dir.path / "a") << "a";
  auto moved = rename_file(dir.path / "a", dir.path / "b");
  // Cleared before the first assertion: a failed ASSERT leaves the test at once, and the fault
  // would stay planted for the tests after it.
  fail_file_step_for_tests(FileStep::rename, 0);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), EXDEV);
  EXPECT_TRUE(fs::exists(dir.path / "a"));
  EXPECT_TRUE(rename_file(dir.path / "a", dir.path / "b"));
  EXPECT_TRUE(fs::exists(dir.path / "b"));
}

}  // namespace
}  // namespace svt::platform
