/*
 * Checks the private work folder, the data folder, tool arguments, error texts and whole-file
 * reads against the real file system. The folder's removal at exit can't be seen from inside the
 * process that owns it, so the test binary runs itself again with a variable set, and the parent
 * checks the path the child printed. Tests that change the environment do so for the whole
 * process, so they must not run beside threads that read it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/dirs.hpp"
#include "platform/io_error.hpp"
#include "platform/process.hpp"

namespace svt::platform {
namespace {

// Started again by PrivateTempFolderGoesWithTheProcess, this test program only makes its
// private folder, leaves a work file in it, prints its path and exits normally.
[[maybe_unused]] const bool kTempFolderChild = [] {
  // This initializer runs before main, so a process started with the variable set makes its folder
  // and exits here, without running any test. An ordinary run gets false and goes on.
  if (std::getenv("SVT_TEST_TEMP_FOLDER_CHILD") == nullptr) return false;
  auto dir = private_temp_dir();
  if (!dir) std::exit(3);
  std::ofstream(*dir / "svt_work") << "left behind";
  std::printf("%s\n", dir->c_str());
  // std::exit runs the exit handlers, which is what the parent test is about; exit code 3 above
  // tells a failed folder apart.
  std::exit(0);
}();

TEST(Dirs, PrivateTempFolderIsOursAndStable) {
  auto a = private_temp_dir();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, *private_temp_dir());
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(temp_path("svt_x")->parent_path(), *a);
}

TEST(Dirs, PrivateTempFolderGoesWithTheProcess) {
  ProcessSpec spec;
  spec.program = current_exe().value().string();
  spec.env = {{"SVT_TEST_TEMP_FOLDER_CHILD", "1"}};
  auto child = run_process(spec);
  ASSERT_TRUE(child && child->success()) << (child ? child->err : child.error());
  std::string dir = child->out.substr(0, child->out.find('\n'));
  // Without this check an empty or garbled output would also name nothing that exists, and the
  // next expectation would pass for the wrong reason.
  ASSERT_EQ(dir.rfind(std::filesystem::temp_directory_path().string(), 0), 0u) << dir;
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;

  // A child forked without exec shares the folder's name: its exit leaves ours alone.
  auto ours = private_temp_dir();
  ASSERT_TRUE(ours);
  pid_t forked = ::fork();
  // std::exit rather than _exit, so that the handlers inherited from the parent do run in the
  // fork.
  if (forked == 0) std::exit(0);
  ASSERT_GT(forked, 0);
  ::waitpid(forked, nullptr, 0);
  EXPECT_TRUE(std::filesystem::exists(*ours));
}

TEST(Dirs, AppDataFollowsXdg) {
  std::string old = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(app_data_dir().value(), "/srv/data/com.sorvanta.desktop");
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  // The fallback path is built from HOME, so it needs a value even where the test runs without
  // one.
  setenv("HOME", getenv("HOME") ? getenv("HOME") : "/root", 1);
  EXPECT_EQ(app_data_dir().value(), std::filesystem::path(getenv("HOME")) / ".local/share/com.sorvanta.desktop");
  if (old.empty()) unsetenv("XDG_DATA_HOME");
  else setenv("XDG_DATA_HOME", old.c_str(), 1);
}

TEST(Dirs, ToolPathArguments) {
  struct Case {
    std::string in, out;
  } cases[] = {{"/abs/a.mp3", "/abs/a.mp3"}, {"a.mp3", "./a.mp3"}, {"-i.mp3", "./-i.mp3"},
               {"http:x.mp3", "./http:x.mp3"}, {"./a.mp3", "./a.mp3"}, {"../a.mp3", "../a.mp3"}};
  for (const auto& c : cases) EXPECT_EQ(tool_path_arg(c.in), c.out);
  // The length is given because a plain literal would end at the NUL and leave just "a".
  EXPECT_TRUE(has_nul(std::string("a\0b", 3)));
  EXPECT_FALSE(has_nul("ab"));
}

TEST(IoError, OsErrorText) {
  EXPECT_EQ(io_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}

TEST(IoError, WholeFileReadsEveryByteWithTheRoomAsked) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "svt_read_test_XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  // Sizes around the read chunk and past the size that gets large pages.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{(5u << 20) + 3}}) {
    std::string bytes(size, '\0');
    // The bytes run 7, 138, 18 and so on, repeating after 251. That period does not divide 65536,
    // so a chunk that is lost, doubled or misplaced changes the content.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    const auto file = dir / ("f" + std::to_string(size));
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    for (std::size_t room : {std::size_t{0}, std::size_t{64}}) {
      auto read = read_whole_file(file, room);
      ASSERT_TRUE(read) << read.error();
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of
      // content.
      EXPECT_TRUE(*read == bytes) << size;
      // The room is spare capacity beyond the content: 65536 bytes with room 64 need a capacity of
      // at least 65600, while the size stays 65536.
      EXPECT_GE(read->capacity(), size + room) << size;
    }
  }
  auto folder = read_whole_file(dir);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  auto missing = read_whole_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace svt::platform
