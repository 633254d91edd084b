// Calls per second through the router (the page's road: host -> command thread ->
// router -> argument reading -> work -> answer) against calling the work function
// directly, for a sync and an async command. Prints both rates and the ratio, and the
// latency of one call at a time (p50, p99) beside the direct call's. The work is a
// setting's text, so the ratio is the router's whole cost; the bars are on what a page
// waits per call: a sync command's p50 within 50 us, an async one's within 200 us.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <future>
#include <vector>

#include "bench/build_kind.hpp"

#include "shell/build_info.hpp"
#include "tests/support/fixture.hpp"

using namespace svt;
using Clock = std::chrono::steady_clock;

namespace {

// The work: what a small store command does with its arguments.
Json work(const std::string& key, const std::string& value) { return Json::array({key, value}); }

void register_bench(shell::Registry& r) {
  r.commands.add_sync("bench_sync_cmd", [](shell::CommandCall& c) -> platform::Answer {
    auto k = c.text("key");
    auto v = c.text("value");
    return work(k, v);
  });
  r.commands.add_async("bench_async_cmd", [](shell::CommandCall& c) -> platform::Answer {
    auto k = c.text("key");
    auto v = c.text("value");
    return shell::blocking([&] { return tl::expected<Json, std::string>(work(k, v)); });
  });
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
  finished.wait();
  return rate(n, Clock::now() - start);
}

// One call at a time: each latency from the call to its answer, in microseconds.
std::vector<double> latencies(test::AppFixture& app, const char* name, int n) {
  const Json args = {{"key", "language"}, {"value", "es"}};
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto a = app.invoke(name, args);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!a) std::abort();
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
  volatile std::size_t sink = 0;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    Json args = {{"key", "language"}, {"value", "es"}};  // the direct caller builds its arguments too
    sink = sink + work(args["key"].get<std::string>(), args["value"].get<std::string>()).size();
  }
  double direct = rate(n, Clock::now() - start);
  through_router(app, "bench_sync_cmd", 2000, 16);  // warm-up
  double sync_rate = through_router(app, "bench_sync_cmd", n / 4, 64);
  double async_rate = through_router(app, "bench_async_cmd", n / 8, 64);
  std::printf("direct work function: %12.0f calls/s\n", direct);
  std::printf("sync through router:  %12.0f calls/s  (ratio to direct %.3f)\n", sync_rate, sync_rate / direct);
  std::printf("async through router: %12.0f calls/s  (ratio to direct %.3f)\n", async_rate, async_rate / direct);

  // Latency per call, one in flight, against the direct call's own.
  std::vector<double> base;
  for (int i = 0; i < 20000; ++i) {
    auto t0 = Clock::now();
    Json args = {{"key", "language"}, {"value", "es"}};
    sink = sink + work(args["key"].get<std::string>(), args["value"].get<std::string>()).size();
    base.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(base.begin(), base.end());
  auto sync_lat = latencies(app, "bench_sync_cmd", 20000);
  auto async_lat = latencies(app, "bench_async_cmd", 20000);
  std::printf("latency per call (us)     p50       p99\n");
  std::printf("  direct work      %9.2f %9.2f\n", pct(base, 0.5), pct(base, 0.99));
  std::printf("  sync command     %9.2f %9.2f   (p50 ratio to direct %.1f)\n", pct(sync_lat, 0.5),
              pct(sync_lat, 0.99), pct(sync_lat, 0.5) / pct(base, 0.5));
  std::printf("  async command    %9.2f %9.2f   (p50 ratio to direct %.1f)\n", pct(async_lat, 0.5),
              pct(async_lat, 0.99), pct(async_lat, 0.5) / pct(base, 0.5));
  const bool met = pct(sync_lat, 0.5) <= 50 && pct(async_lat, 0.5) <= 200;
  std::printf("bars: sync p50 <= 50 us, async p50 <= 200 us: %s\n", met ? "met" : "MISSED");
  return met ? 0 : 1;
}
