/*
 * Checks the tool lookup on real files in temporary folders, and the choice of program through the
 * full application fixture. The lookup tests add files one at a time and ask again after each, so
 * every step shows which place or name takes over. The last test works on process-wide settings
 * and therefore clears the custom path it sets.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "shell/custom_paths.hpp"
#include "shell/tools.hpp"
#include "tests/support/fixture.hpp"

namespace fs = std::filesystem;

namespace svt::shell {
namespace {

class ResourceHost : public test::TestHost {
 public:
  ResourceHost(fs::path data, std::optional<fs::path> res) : TestHost(std::move(data)), res_(std::move(res)) {}
  std::optional<fs::path> resource_dir() override { return res_; }

 private:
  std::optional<fs::path> res_;
};

// The file is not made executable, which is enough because the lookup tests only for existence.
void touch(const fs::path& p) { std::ofstream(p) << "#!/bin/sh\n"; }

TEST(ResolveSidecar, PlacesAndCandidatesInOrder) {
  test::TempDir res;
  ResourceHost host(res.path() / "data", res.path());
  App app(host);
  const std::string suffixed = std::string("ffmpeg-") + platform_suffix();
  // Ties this test to a build for that one target.
  EXPECT_STREQ(platform_suffix(), "x86_64-unknown-linux-gnu");

  // Nothing in the resource folder, nor beside the test executable.
  EXPECT_FALSE(resolve_sidecar_bin(app, "ffmpeg").has_value());

  touch(res.path() / suffixed);
  EXPECT_EQ(resolve_sidecar_bin(app, "ffmpeg"), res.path() / suffixed);
  touch(res.path() / "ffmpeg");
  EXPECT_EQ(resolve_sidecar_bin(app, "ffmpeg"), res.path() / "ffmpeg") << "the plain name wins";

  // A folder counts; a dangling link does not.
  fs::create_directory(res.path() / "fpcalc");
  EXPECT_EQ(resolve_sidecar_bin(app, "fpcalc"), res.path() / "fpcalc");
  // The plain name is now a link to nothing, so the lookup must pass over it and take the suffixed
  // file made next.
  fs::create_symlink(res.path() / "missing", res.path() / "ffprobe");
  EXPECT_FALSE(resolve_sidecar_bin(app, "ffprobe").has_value());
  touch(res.path() / ("ffprobe-" + std::string(platform_suffix())));
  EXPECT_EQ(resolve_sidecar_bin(app, "ffprobe"), res.path() / ("ffprobe-" + std::string(platform_suffix())));
}

TEST(ResolveSidecar, ResourceFolderBeforeTheExecutablesFolder) {
  // The test executable's folder holds no ffmpeg; put one there and one in resources.
  auto exe_dir = platform::current_exe_dir();
  ASSERT_TRUE(exe_dir.has_value());
  fs::path beside = *exe_dir / "svt_test_tool";
  // The resource folder is still empty, so the first lookup has to go on to the executable's own
  // folder.
  touch(beside);
  test::TempDir res;
  ResourceHost host(res.path() / "data", res.path());
  App app(host);
  EXPECT_EQ(resolve_sidecar_bin(app, "svt_test_tool"), beside);
  touch(res.path() / "svt_test_tool");
  EXPECT_EQ(resolve_sidecar_bin(app, "svt_test_tool"), res.path() / "svt_test_tool");
  // This folder outlives the test, so the file must not stay in it.
  fs::remove(beside);
}

TEST(ToolCommands, CustomThenCompanionThenBareName) {
  // The fixture's set-up step finds the companion tools staged by the build.
  test::AppFixture fixture;
  auto companion = active_ffmpeg_path();
  ASSERT_TRUE(companion.has_value());
  EXPECT_EQ(fs::path(*companion).filename(), "ffmpeg");
  EXPECT_EQ(ffmpeg_cmd().program, *companion);
  EXPECT_TRUE(ffmpeg_cmd().args.empty());

  set_custom_ffprobe_path("  my probe  ");
  EXPECT_EQ(ffprobe_cmd().program, "  my probe  ") << "a custom path is used unchanged";
  EXPECT_EQ(active_ffprobe_path(), "  my probe  ");
  EXPECT_EQ(ffmpeg_cmd().program, *companion) << "the other tool keeps its companion";

  // Also puts the process-wide setting back for later tests.
  set_custom_ffprobe_path(std::string());
  EXPECT_FALSE(custom_ffprobe_path().has_value()) << "empty text clears";
  EXPECT_EQ(fs::path(ffprobe_cmd().program).filename(), "ffprobe");

  auto ran = platform::run_process([] {
    auto spec = ffmpeg_cmd();
    spec.args = {"-hide_banner", "-version"};
    return spec;
  }());
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->success());
  // Searching backwards from position 0 can match only at the start, so this means "begins with".
  EXPECT_EQ(ran->out.rfind("ffmpeg version", 0), 0u);
}

}  // namespace
}  // namespace svt::shell
