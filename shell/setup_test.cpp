// The start function and the set-up step: their order, what is skipped when, and the
// exit paths.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell/custom_paths.hpp"
#include "shell/run.hpp"
#include "tests/support/fixture.hpp"

namespace fs = std::filesystem;

namespace svt::shell {
namespace {

// The test's own thread, the command thread and the detached installer thread all use the trace,
// so access goes through the three helpers below, which take this lock. The flags and stored paths
// have no lock: a test must set them before it builds its fixture.
std::mutex trace_mutex;
std::vector<std::string> trace;
bool fail_init_db = false;
// The recorder's settings hand these out only while rows_exist is true. An empty string then
// stands for a row with an empty value, which is not the same as nullopt.
std::optional<std::string> stored_ffmpeg, stored_ffprobe;
bool rows_exist = false;

void record(const std::string& s) {
  std::lock_guard lock(trace_mutex);
  trace.push_back(s);
}

void reset_trace() {
  std::lock_guard lock(trace_mutex);
  trace.clear();
}

std::vector<std::string> trace_copy() {
  std::lock_guard lock(trace_mutex);
  return trace;
}

// A module that records each set-up action and holds the database step for a while, so
// that a command delivered at once must wait for it.
void register_recorder(Registry& r) {
  r.setup.start_stream_server = [] { record("stream"); };
  // The set-up step runs this on a detached thread, so its entry can land anywhere in the trace or
  // come too late for a snapshot. That is why without_thread removes it before a comparison.
  r.setup.install_bundled_fpcalc = [](App&) { record("fpcalc-thread"); };
  r.setup.init_db = [](const fs::path& dir) -> tl::expected<void, std::string> {
    // Without the wait for the set-up step, a snapshot taken during these 150 ms would lack every
    // entry from init_db onwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    record("init_db " + dir.filename().string());
    // The failure comes after the record, so a failed opening still shows in the trace.
    if (fail_init_db) return tl::unexpected(std::string("file is not a database"));
    return {};
  };
  r.setup.recover_interrupted_jobs = []() -> tl::expected<std::uint64_t, std::string> {
    record("recover");
    return 3;
  };
  r.settings.get = [](const std::string& key) -> tl::expected<std::optional<std::string>, std::string> {
    record("get " + key);
    // A missing row is a successful answer that holds nullopt, not an error. The tests that read
    // the older JSON file depend on this answer.
    if (!rows_exist) return std::optional<std::string>();
    return key == "ffmpeg_path" ? stored_ffmpeg : stored_ffprobe;
  };
  r.settings.set = [](const std::string& key, const std::string& value) -> tl::expected<void, std::string> {
    // Writes are only traced. A later get still answers from rows_exist and the stored values.
    record("set " + key + "=" + value);
    return {};
  };
  // The snapshot goes through the router like any command, so its answer holds what was recorded
  // before the command thread reached it.
  r.commands.add_sync("trace_snapshot", [](CommandCall&) -> Answer { return Json(trace_copy()); });
}

std::vector<std::string> without_thread(std::vector<std::string> t) {
  std::erase(t, "fpcalc-thread");
  return t;
}

// Both rows exist with empty values, so the expected trace ends with the two reads and has no
// "set" entry.
TEST(SetupStep, RunsInOrderBeforeAnyCommand) {
  reset_trace();
  fail_init_db = false;
  rows_exist = true;
  stored_ffmpeg = "";
  stored_ffprobe = "";
  test::AppFixture app({&register_recorder});
  auto snapshot = app.invoke("trace_snapshot");
  ASSERT_TRUE(snapshot.has_value());
  auto seen = without_thread(snapshot->get<std::vector<std::string>>());
  EXPECT_EQ(seen, (std::vector<std::string>{"stream", "init_db com.sorvanta.desktop", "recover", "get ffmpeg_path",
                                            "get ffprobe_path"}));
  ASSERT_EQ(app.host().scripts().size(), 1u);
  EXPECT_EQ(app.host().scripts()[0], kContextMenuScript);
  // The comparison above uses the same constant on both sides and cannot notice an edit to the
  // script; this check fails when its length changes.
  EXPECT_EQ(std::string(kContextMenuScript).size(), 99u);
  EXPECT_FALSE(custom_ffmpeg_path().has_value()) << "empty rows mean no custom path";
}

// setup_step logs the init_db error, skips recovery and still loads the custom paths. The file
// names no ffprobe path, so an empty value is written for it while its getter answers nullopt.
TEST(SetupStep, FailedDatabaseSkipsRecoveryButRestoresPathsFromTheOlderFile) {
  reset_trace();
  fail_init_db = true;
  rows_exist = false;
  test::TempDir data;
  fs::create_directories(data.path());
  std::ofstream(data.path() / "ffmpeg_config.json") << R"({"ffmpegPath":"/opt/ff/ffmpeg","other":1})";
  test::AppFixture app({&register_recorder}, data.path());
  auto seen = without_thread(app.invoke("trace_snapshot")->get<std::vector<std::string>>());
  EXPECT_EQ(seen, (std::vector<std::string>{"stream", "init_db " + data.path().filename().string(),
                                            "get ffmpeg_path", "get ffprobe_path",
                                            "set ffmpeg_path=/opt/ff/ffmpeg", "set ffprobe_path="}));
  EXPECT_EQ(custom_ffmpeg_path(), "/opt/ff/ffmpeg");
  EXPECT_FALSE(custom_ffprobe_path().has_value());
  EXPECT_TRUE(fs::exists(data.path() / "ffmpeg_config.json")) << "the older file stays";
  // The custom path outlives the fixture, so it is cleared here for the tests that follow.
  set_custom_ffmpeg_path(std::nullopt);
}

// In the array form the first element is ffmpeg and the second ffprobe. Null, an empty string, a
// number and unparsable text all end as no custom path, without stopping the start-up.
TEST(SetupStep, OlderFileFormsAndDefects) {
  struct Case {
    std::string content;
    std::optional<std::string> ffmpeg, ffprobe;
  } cases[] = {
      {R"(["/a/ffmpeg", "/a/ffprobe"])", "/a/ffmpeg", "/a/ffprobe"},
      {R"({"ffmpegPath":null,"ffprobePath":"/b/probe"})", std::nullopt, "/b/probe"},
      {R"({"ffmpegPath":"","ffprobePath":""})", std::nullopt, std::nullopt},
      {R"({"ffmpegPath":5})", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    reset_trace();
    fail_init_db = false;
    rows_exist = false;
    test::TempDir data;
    std::ofstream(data.path() / "ffmpeg_config.json") << c.content;
    {
      test::AppFixture app({&register_recorder}, data.path());
      // The answer is dropped because the call serves as a wait: it is handled only after the
      // set-up step has returned, so the paths are loaded when the checks run.
      app.invoke("trace_snapshot");
      EXPECT_EQ(custom_ffmpeg_path(), c.ffmpeg) << c.content;
      EXPECT_EQ(custom_ffprobe_path(), c.ffprobe) << c.content;
    }
    set_custom_ffmpeg_path(std::nullopt);
    set_custom_ffprobe_path(std::nullopt);
  }
}

TEST(SetupStep, NoDataDirectoryNoWindow) {
  reset_trace();
  fail_init_db = false;
  rows_exist = false;
  // Without a data folder, setup_step passes over init_db and recovery but still loads the paths.
  // It ignores the result of eval_script, so a missing window stops nothing.
  test::AppFixture app({&register_recorder}, std::nullopt, [](test::TestHost& h) {
    h.data_dir_error = "unknown path";
    h.has_main_window = false;
  });
  auto seen = without_thread(app.invoke("trace_snapshot")->get<std::vector<std::string>>());
  EXPECT_EQ(seen, (std::vector<std::string>{"stream", "get ffmpeg_path", "get ffprobe_path"}));
  EXPECT_TRUE(app.host().scripts().empty());
}

TEST(SetupStep, WithoutAStoreSettingsAnswerNoDatabase) {
  test::AppFixture app;  // the shell alone
  EXPECT_EQ(settings().get("ffmpeg_path").error(), "Base de datos no inicializada");
}

TEST(StartFunction, ShellThatCannotRunEndsWith101) {
  test::TempDir data;
  test::TestHost host(data.path());
  // run prints this text and returns 101 instead of exiting, so the test can check it within its
  // own process.
  host.run_error = "cannot open display";
  testing::internal::CaptureStderr();
  int status = run(host, RunOptions{{}, [] { return platform::AppContext{}; }});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  EXPECT_NE(err.find("cannot open display"), std::string::npos) << err;
}

// The installer may still be copying when the host's run ends: the start function returns
// only after it, so exit's destructors never run beside it (they took down the work-name
// layer's records under it and the process ended with status 139).
TEST(StartFunction, ReturnsOnlyOnceTheFpcalcInstallerHasEnded) {
  // Static so that the lambdas reach it without a capture, and atomic because the installer's
  // thread writes it while the test's thread reads it.
  static std::atomic<bool> ended{false};
  Module slow_installer = [](Registry& r) {
    r.setup.install_bundled_fpcalc = [](App&) {
      // The delay must stay well under run's 10 s end wait, after which the process would be ended
      // with the installer still running.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ended = true;
    };
  };
  { test::AppFixture app({slow_installer}); }
  EXPECT_TRUE(ended);
}

TEST(StartFunctionDeathTest, ContextThatFailsEndsWith101) {
  // The threadsafe style runs the test binary afresh for the child instead of carrying on from a
  // fork, which matters because run starts threads. A child is needed because a failing builder
  // ends the process with _Exit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::TempDir data;
        test::TestHost host(data.path());
        run(host, RunOptions{{}, []() -> platform::AppContext { throw std::runtime_error("bad icon"); }});
      },
      testing::ExitedWithCode(101), "application context failed during its creation");
}

// The builder measures the thread it is called on. It can write to stack without a lock because
// run waits for the builder to finish, and run_error then makes run return.
TEST(StartFunction, ContextIsBuiltOnAThreadWithAnEightMegabyteStack) {
  test::TempDir data;
  test::TestHost host(data.path());
  host.run_error = "stop here";
  std::size_t stack = 0;
  testing::internal::CaptureStderr();
  run(host, RunOptions{{}, [&] {
                         pthread_attr_t attr;
                         pthread_getattr_np(pthread_self(), &attr);
                         pthread_attr_getstacksize(&attr, &stack);
                         pthread_attr_destroy(&attr);
                         return platform::AppContext{};
                       }});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(stack, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace svt::shell
