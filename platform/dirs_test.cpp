#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/dirs.hpp"
#include "platform/io_error.hpp"

namespace svt::platform {
namespace {

TEST(Dirs, PrivateTempFolderIsOursAndStable) {
  auto a = private_temp_dir();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, *private_temp_dir());
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(temp_path("svt_x")->parent_path(), *a);
}

TEST(Dirs, AppDataFollowsXdg) {
  std::string old = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(app_data_dir().value(), "/srv/data/com.sorvanta.desktop");
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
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
  EXPECT_TRUE(has_nul(std::string("a\0b", 3)));
  EXPECT_FALSE(has_nul("ab"));
}

TEST(IoError, OsErrorText) {
  EXPECT_EQ(io_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace svt::platform
