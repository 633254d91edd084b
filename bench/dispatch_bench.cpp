// Calls per second through the router (the page's road: host -> command thread ->
// router -> argument reading -> work -> answer) against calling the work function
// directly, for a sync and an async command; then the latency of one call at a time (p50,
// p99) against a bare baseline that makes the same thread crossings with the same
// primitives: a mutex and condition-variable queue of jobs per thread, the answer handed
// back through a promise whose wait is bounded as the fixture's is. The work is a setting's
// text, so what the router adds beside the crossings is the whole difference; the bars are
// a sync and an async command's p50 at most twice that of their bare crossings. core.sh runs
// it on one processor, so that the kernel's placement of the threads falls on both alike.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/build_kind.hpp"

#include "shell/build_info.hpp"
#include "tests/support/fixture.hpp"

using namespace svt;
using Clock = std::chrono::steady_clock;

namespace {

// The work: what a small store command does with its arguments.
Json work(const std::string& key, const std::string& value) { return Json::array({key, value}); }

// The threads each kind of command ran on, as its handler saw them.
std::atomic<std::thread::id> sync_thread, async_thread;

void register_bench(shell::Registry& r) {
  r.commands.add_sync("bench_sync_cmd", [](shell::CommandCall& c) -> platform::Answer {
    sync_thread = std::this_thread::get_id();
    auto k = c.text("key");
    auto v = c.text("value");
    return work(k, v);
  });
  r.commands.add_async("bench_async_cmd", [](shell::CommandCall& c) -> platform::Answer {
    auto k = c.text("key");
    auto v = c.text("value");
    return shell::blocking([&] {
      async_thread = std::this_thread::get_id();
      return tl::expected<Json, std::string>(work(k, v));
    });
  });
}

// The bare form of one hand-off: a thread taking jobs from a mutex and condition-variable
// queue, as the command thread and the runtime's workers do.
class BareQueue {
 public:
  BareQueue() : thread_([this] { loop(); }) {}
  ~BareQueue() {
    post(nullptr);
    thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (!job) return;
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
};

// A job that hands on to each queue from `i` in turn; the last of them answers.
std::function<void()> bare_chain(const std::vector<BareQueue*>& hops, std::size_t i,
                                 std::shared_ptr<std::promise<Json>> answer) {
  if (i == hops.size()) return [answer] { answer->set_value(work("language", "es")); };
  return [&hops, i, answer] { hops[i]->post(bare_chain(hops, i + 1, answer)); };
}

// One bare call: through each queue in turn, then the answer back to the caller through a
// promise, waited for with the fixture's bound.
bool bare_call(const std::vector<BareQueue*>& hops) {
  auto answer = std::make_shared<std::promise<Json>>();
  auto got = answer->get_future();
  bare_chain(hops, 0, answer)();
  if (got.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return false;
  return got.get().size() == 2;
}

double rate(int n, Clock::duration d) { return n / std::chrono::duration<double>(d).count(); }

// Keeps `window` calls in flight, as a busy page does.
double through_router(test::AppFixture& app, const char* name, int n, int window) {
  const Json args = {{"key", "language"}, {"value", "es"}};
  std::atomic<int> done{0};
  auto all = std::make_shared<std::promise<void>>();
  auto finished = all->get_future();
  std::atomic<int> issued{0};
  std::function<void()> issue = [&, all] {
    int i = issued++;
    if (i >= n) return;
    app.invoke_async(name, args, [&, all](platform::Answer a) {
      if (!a) std::abort();
      if (++done == n) all->set_value();
      else issue();
    });
  };
  auto start = Clock::now();
  for (int w = 0; w < window; ++w) issue();
  if (finished.wait_for(std::chrono::seconds(300)) != std::future_status::ready) std::abort();
  return rate(n, Clock::now() - start);
}

// One call at a time: each latency from the call to its answer, in microseconds.
template <class Call>
std::vector<double> latencies(int n, Call call) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    bool ok = call();
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!ok) std::abort();
  }
  std::sort(out.begin(), out.end());
  return out;
}

double pct(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

}  // namespace

int main() {
  bench::print_build_kind("dispatch_bench");
  test::AppFixture app({&register_bench});
  const int n = 200000;
  // The crossings of each kind, from the code path: the host hands the call to the command
  // thread, which runs a sync command and answers from there; an async command is handed on
  // to a runtime worker, which runs its blocking work itself and answers. The handlers'
  // threads show the path was taken.
  const Json args = {{"key", "language"}, {"value", "es"}};
  if (!app.invoke("bench_sync_cmd", args) || !app.invoke("bench_async_cmd", args)) return 1;
  const auto caller = std::this_thread::get_id();
  const std::thread::id command = sync_thread, worker = async_thread;
  if (command == caller || worker == caller || worker == command) {
    std::printf("the commands did not run on the threads of their path\n");
    return 1;
  }
  constexpr int kSyncCrossings = 2, kAsyncCrossings = 3;
  std::printf("thread crossings per call:\n");
  std::printf("  sync command   %d  (caller -> command thread -> answer to the caller)\n", kSyncCrossings);
  std::printf("  async command  %d  (caller -> command thread -> runtime worker, which runs its blocking work"
              " -> answer to the caller)\n",
              kAsyncCrossings);

  // Latency per call, one in flight, each beside its bare crossings, taken in turns so that
  // the machine's load falls on both alike.
  BareQueue first, second;
  const std::vector<BareQueue*> sync_hops{&first}, async_hops{&first, &second};
  constexpr int kRounds = 10, kPerRound = 2000;
  std::vector<double> sync_lat, async_lat, bare_sync, bare_async;
  const auto add = [](std::vector<double>& all, const std::vector<double>& more) {
    all.insert(all.end(), more.begin(), more.end());
  };
  for (int round = 0; round < kRounds; ++round) {
    add(bare_sync, latencies(kPerRound, [&] { return bare_call(sync_hops); }));
    add(sync_lat, latencies(kPerRound, [&] { return bool(app.invoke("bench_sync_cmd", args)); }));
    add(bare_async, latencies(kPerRound, [&] { return bare_call(async_hops); }));
    add(async_lat, latencies(kPerRound, [&] { return bool(app.invoke("bench_async_cmd", args)); }));
  }
  for (auto* v : {&sync_lat, &async_lat, &bare_sync, &bare_async}) std::sort(v->begin(), v->end());
  // Then the rates with many calls in flight (after the latencies: a command thread that has
  // just run flat out is placed worse by the scheduler for a few seconds, the bare queues'
  // threads not, which would skew the pair).
  volatile std::size_t sink = 0;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    Json a = {{"key", "language"}, {"value", "es"}};  // the direct caller builds its arguments too
    sink = sink + work(a["key"].get<std::string>(), a["value"].get<std::string>()).size();
  }
  double direct = rate(n, Clock::now() - start);
  through_router(app, "bench_sync_cmd", 2000, 16);  // warm-up
  double sync_rate = through_router(app, "bench_sync_cmd", n / 4, 64);
  double async_rate = through_router(app, "bench_async_cmd", n / 8, 64);
  std::printf("direct work function: %12.0f calls/s\n", direct);
  std::printf("sync through router:  %12.0f calls/s  (ratio to direct %.3f)\n", sync_rate, sync_rate / direct);
  std::printf("async through router: %12.0f calls/s  (ratio to direct %.3f)\n", async_rate, async_rate / direct);

  const double sync_ratio = pct(sync_lat, 0.5) / pct(bare_sync, 0.5);
  const double async_ratio = pct(async_lat, 0.5) / pct(bare_async, 0.5);
  std::printf("latency per call (us)              p50       p99\n");
  std::printf("  bare, %d crossings        %9.2f %9.2f\n", kSyncCrossings, pct(bare_sync, 0.5), pct(bare_sync, 0.99));
  std::printf("  sync command              %9.2f %9.2f   (p50 ratio to its bare crossings %.2f)\n",
              pct(sync_lat, 0.5), pct(sync_lat, 0.99), sync_ratio);
  std::printf("  bare, %d crossings        %9.2f %9.2f\n", kAsyncCrossings, pct(bare_async, 0.5),
              pct(bare_async, 0.99));
  std::printf("  async command             %9.2f %9.2f   (p50 ratio to its bare crossings %.2f)\n",
              pct(async_lat, 0.5), pct(async_lat, 0.99), async_ratio);
  const bool met = sync_ratio <= 2.0 && async_ratio <= 2.0;
  std::printf("bars: sync and async p50 at most 2x their bare crossings: %s\n", met ? "met" : "MISSED");
  return met ? 0 : 1;
}
