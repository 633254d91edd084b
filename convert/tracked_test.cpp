// Tracked encoder processes and their cancellation.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "convert/module.hpp"
#include "convert/tracked.hpp"
#include "media/files.hpp"
#include "tests/support/fixture.hpp"

using namespace std::chrono_literals;

namespace svt::convert {
namespace {

platform::ProcessSpec sh(const std::string& script) { return media::command("sh", {"-c", script}); }

// Polls because the children are listed from other threads. It wants exactly `n` pids and gives up
// after 1000 waits of 5 ms, about five seconds.
bool wait_for_pids(std::size_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (active_conversion_pids().size() == n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Tracked, StartFailureAndFullPipes) {
  auto missing = run_tracked(media::command("/nonexistent/encoder", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // A program that never started must leave no pid behind, or a later cancel would signal a
  // process that is not ours.
  EXPECT_TRUE(active_conversion_pids().empty());

  // More than a pipe holds on both streams, and a failed status is not judged.
  auto chatty = run_tracked(sh("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 4"));
  ASSERT_TRUE(chatty) << chatty.error();
  // The full size on both streams shows that neither was cut and that the child did not block on a
  // pipe nobody read.
  EXPECT_EQ(chatty->out.size(), 300000u);
  EXPECT_EQ(chatty->err.size(), 300000u);
  EXPECT_EQ(chatty->exit_code, 4);
  EXPECT_TRUE(active_conversion_pids().empty());

  // Children read nothing from the program's own input.
  auto input = run_tracked(sh("cat; echo end"));
  ASSERT_TRUE(input);
  // `cat` must meet the end of input at once; with an inherited terminal it would wait there.
  EXPECT_EQ(input->out, "end\n");
}

TEST(Tracked, CancelSignalsEveryRunningProcess) {
  test::AppFixture app{{&register_convert}};
  // A cancel with nothing running succeeds and answers null.
  auto idle = app.invoke("cancel_conversion");
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->is_null());

  // The sleeps last far longer than the ten-second wait below, so finishing in time proves the
  // signal arrived. If an assertion ends the test early, the futures' destructors still wait for
  // the sleeps.
  auto a = std::async(std::launch::async, [] { return run_tracked(media::command("sleep", {"30"})); });
  auto b = std::async(std::launch::async, [] { return run_tracked(media::command("sleep", {"30"})); });
  ASSERT_TRUE(wait_for_pids(2));
  // Copied before the cancel, because the entries vanish as the children end.
  auto listed = active_conversion_pids();
  auto r = app.invoke("cancel_conversion");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  for (auto* f : {&a, &b}) {
    ASSERT_EQ(f->wait_for(10s), std::future_status::ready);
    auto done = f->get();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->term_signal, SIGTERM);
  }
  EXPECT_TRUE(active_conversion_pids().empty());
  // Signal 0 only asks whether the pid exists. An ended but unreaped child would still answer 0.
  for (auto pid : listed) EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "reaped";
}

TEST(Tracked, AProcessStaysListedUntilItEnds) {
  test::AppFixture app{{&register_convert}};
  test::TempDir tmp;
  // Declared before the future, so the path and its directory outlive the thread that uses them.
  const auto armed = tmp.path() / "armed";
  // Ignores the signal (the ignored disposition survives exec into sleep); the marker says
  // the trap is set, so the cancel cannot land before it.
  auto stubborn = std::async(std::launch::async, [&] {
    return run_tracked(sh("trap '' TERM; : > '" + armed.string() + "'; sleep 0.5; echo done"));
  });
  ASSERT_TRUE(wait_for_pids(1));
  for (int i = 0; i < 1000 && !std::filesystem::exists(armed); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(armed));
  auto pid = active_conversion_pids().front();
  ASSERT_TRUE(app.invoke("cancel_conversion"));
  // Has to run within the half second that the child still sleeps; the cancel signals but does not
  // unlist.
  EXPECT_EQ(active_conversion_pids(), std::vector<std::uint32_t>{pid});
  auto done = stubborn.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->out, "done\n");
  EXPECT_TRUE(active_conversion_pids().empty());
}

}  // namespace
}  // namespace svt::convert
