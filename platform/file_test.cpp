// The descriptor layer: ownership, whole writes and reads, status kinds, folder listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "platform/file.hpp"

namespace fs = std::filesystem;

namespace svt::platform {
namespace {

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
  EXPECT_FALSE(out->valid());
  EXPECT_EQ(open_file(file, OpenFor::create_new).error(), EEXIST);

  auto st = file_status(file);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->regular());
  EXPECT_EQ(st->size, 200000u);

  auto in = open_file(file, OpenFor::read);
  ASSERT_TRUE(in);
  const int fd = in->get();
  FileDescriptor moved = std::move(*in);
  EXPECT_EQ(moved.get(), fd);
  EXPECT_FALSE(in->valid());
  char buf[4];
  EXPECT_EQ(read_some_at(moved.get(), buf, sizeof buf, 199998).value(), 2u);
  EXPECT_EQ(moved.close(), 0);
  EXPECT_EQ(moved.close(), 0);  // once only

  fs::create_symlink(file, dir.path / "link");
  EXPECT_EQ(open_file(dir.path / "link", OpenFor::read_no_link).error(), ELOOP);
  EXPECT_EQ(file_status(dir.path / "link", false)->kind, FileStatus::Kind::link);
  EXPECT_TRUE(file_status(dir.path / "link")->regular());
  EXPECT_EQ(file_status(dir.path / "none").error(), ENOENT);
}

TEST(FileLayer, ListsAFolderWithKindsAndSizes) {
  Folder dir;
  std::ofstream(dir.path / "song.mp3") << "12345";
  fs::create_directory(dir.path / "sub");
  fs::create_symlink(dir.path / "song.mp3", dir.path / "link");
  std::vector<std::tuple<std::string, FileStatus::Kind, std::optional<std::uint64_t>>> seen;
  ASSERT_TRUE(list_directory(dir.path.string(), [&](const DirectoryEntry& e) {
    seen.emplace_back(e.name(), e.kind(), e.kind() == FileStatus::Kind::directory ? std::nullopt : e.size_following());
    return true;
  }));
  std::sort(seen.begin(), seen.end());
  using K = FileStatus::Kind;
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
  fail_file_step_for_tests(FileStep::rename, EXDEV);
  std::ofstream(dir.path / "a") << "a";
  auto moved = rename_file(dir.path / "a", dir.path / "b");
  fail_file_step_for_tests(FileStep::rename, 0);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), EXDEV);
  EXPECT_TRUE(fs::exists(dir.path / "a"));
  EXPECT_TRUE(rename_file(dir.path / "a", dir.path / "b"));
  EXPECT_TRUE(fs::exists(dir.path / "b"));
}

}  // namespace
}  // namespace svt::platform
