#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime.hpp"

namespace svt::platform {
namespace {

TEST(SerialThread, RunsJobsInPostingOrder) {
  SerialThread t("svt-test");
  std::vector<int> seen;
  for (int i = 0; i < 100; ++i) t.post([&, i] { seen.push_back(i); });
  t.run_and_wait([] {});
  for (int i = 0; i < 100; ++i) ASSERT_EQ(seen[i], i);
}

// A meeting of `count` parties: each one waits, at most a few seconds, until all have come;
// a pool that cannot run them all at once then fails instead of hanging.
class Meeting {
 public:
  explicit Meeting(int count) : count_(count) {}
  // Whether everyone came in time.
  bool arrive_and_wait() {
    std::unique_lock lock(m_);
    if (++arrived_ == count_) cv_.notify_all();
    return cv_.wait_for(lock, kBound, [&] { return arrived_ >= count_; });
  }
  void leave() {
    std::lock_guard lock(m_);
    ++left_;
    cv_.notify_all();
  }
  // Whether everyone has left in time.
  bool wait_all_left() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 2 * kBound, [&] { return left_ >= count_; });
  }

 private:
  static constexpr auto kBound = std::chrono::seconds(10);
  const int count_;
  std::mutex m_;
  std::condition_variable cv_;
  int arrived_ = 0, left_ = 0;
};

TEST(ElasticPool, GrowsSoThatBlockedJobsNeverStarveNewOnes) {
  constexpr int kJobs = 40;
  // Shared with the jobs: a job that starts late may outlive the test.
  auto all = std::make_shared<Meeting>(kJobs);
  auto met = std::make_shared<std::atomic<int>>(0);
  ElasticPool pool("svt-elastic", 64);
  for (int i = 0; i < kJobs; ++i) {
    pool.post([all, met] {
      if (all->arrive_and_wait()) ++*met;  // only true when every job runs at the same time
      all->leave();
    });
  }
  ASSERT_TRUE(all->wait_all_left());
  EXPECT_EQ(*met, kJobs);
}

// From a plain thread the work goes to the blocking pool; from a worker's task it runs in
// place. Both answer the same.
TEST(Blocking, AnswersTheValueOrTheFailedWaitFromAnyCaller) {
  using Caller = std::function<void(std::function<void()>)>;
  const std::vector<std::pair<const char*, Caller>> callers = {
      {"plain thread", [](std::function<void()> f) { f(); }},
      {"worker task",
       [](std::function<void()> f) {
         std::promise<void> done;
         runtime::spawn([&] {
           EXPECT_TRUE(runtime::workers().on_this_pool());
           f();
           done.set_value();
         });
         done.get_future().wait();
       }},
  };
  for (const auto& [name, call] : callers) {
    SCOPED_TRACE(name);
    call([] {
      auto v = runtime::blocking([] { return 42; });
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, 42);
      auto nothing = runtime::blocking([] {});
      EXPECT_TRUE(nothing.has_value());
      auto failed = runtime::blocking([]() -> int { throw std::runtime_error("gone"); });
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error(), runtime::failed_wait_text("gone"));
      auto odd = runtime::blocking([]() -> int { throw 7; });
      ASSERT_FALSE(odd.has_value());
      EXPECT_EQ(odd.error(), runtime::failed_wait_text("unknown failure"));
    });
  }
  EXPECT_FALSE(runtime::workers().on_this_pool());
}

// Async commands whose blocking work waits on each other all run at once: blocking work
// done in place on the workers never starves the next task.
TEST(Blocking, ManyWaitingTasksAllRunAtOnce) {
  constexpr int kTasks = 40;
  auto all = std::make_shared<Meeting>(kTasks);
  auto met = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kTasks; ++i) {
    runtime::spawn([all, met] {
      (void)runtime::blocking([&] {
        if (all->arrive_and_wait()) ++*met;
      });
      all->leave();
    });
  }
  ASSERT_TRUE(all->wait_all_left());
  EXPECT_EQ(*met, kTasks);
}

// A short piece of pool work that counts how many of its kind run at once.
struct CountedWork {
  std::atomic<int> running{0}, peak{0};
  std::atomic<int> done{0};
  void operator()(std::size_t) {
    int now = ++running;
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {}
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --running;
    ++done;
  }
};

// Runs `work` on a thread of its own and tells whether it ended in time; one that hangs is
// left behind (it must hold its state by shared pointers) so that the test fails at once.
bool ends_within(std::chrono::seconds bound, std::function<void()> work) {
  auto ended = std::make_shared<std::promise<void>>();
  auto future = ended->get_future();
  std::thread([ended, work = std::move(work)] {
    work();
    ended->set_value();
  }).detach();
  return future.wait_for(bound) == std::future_status::ready;
}

// A pool and its counted work, shared with the threads that may outlive a failed test.
struct CountedPool {
  DataParallelPool pool{3};
  CountedWork counted;
  void run(std::size_t n) { pool.run_indexed(n, [this](std::size_t i) { counted(i); }); }
};

TEST(DataParallelPool, NeverRunsMoreThanItsSizeAcrossBatches) {
  auto p = std::make_shared<CountedPool>();
  ASSERT_TRUE(ends_within(std::chrono::seconds(20), [p] {
    std::thread other([p] { p->run(50); });
    p->run(50);
    other.join();
  }));
  auto& [running, peak, done] = p->counted;
  EXPECT_EQ(done, 100);
  EXPECT_LE(peak, 3);
  EXPECT_GE(peak, 2);
}

// Posted pieces return at once, run beside a batch on the same threads, and never take
// the pool past its size either.
TEST(DataParallelPool, PostedWorkSharesThePoolWithBatches) {
  auto p = std::make_shared<CountedPool>();
  auto posted_done = std::make_shared<std::latch>(40);
  auto on_poster = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(ends_within(std::chrono::seconds(20), [p, posted_done, on_poster] {
    const auto poster = std::this_thread::get_id();
    // Plain pointers: the pool must not own the last hold on itself. They outlive the
    // pieces, which touch nothing after counting down.
    CountedPool* pool = p.get();
    std::latch* all_done = posted_done.get();
    std::atomic<int>* seen_on_poster = on_poster.get();
    for (int i = 0; i < 40; ++i) {
      pool->pool.post([pool, all_done, seen_on_poster, poster] {
        if (std::this_thread::get_id() == poster) ++*seen_on_poster;
        pool->counted(0);
        all_done->count_down();
      });
    }
    p->run(40);
    posted_done->wait();
  }));
  auto& [running, peak, done] = p->counted;
  EXPECT_EQ(done, 80);
  EXPECT_EQ(*on_poster, 0);
  EXPECT_LE(peak, 3);
}

}  // namespace
}  // namespace svt::platform
