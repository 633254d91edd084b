// Slow TheAudioDB lookups against a quick store command: 16 lookups held for 5 s by the
// loopback fake must not hold up `list_jobs`. Prints list_jobs' latency with the lookups in
// flight, without them (the baseline) and the ratio of the medians (bar: at most 2; a
// lookup that held the command up would make it thousands).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "media/enrich.hpp"
#include "store/store.hpp"
#include "tests/support/fake_audiodb.hpp"
#include "tests/support/fixture.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::vector<double> list_jobs_latencies(svt::test::AppFixture& app, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = app.invoke("list_jobs");
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) {
      std::fprintf(stderr, "list_jobs: %s\n", r.error().c_str());
      std::exit(1);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main() {
  ::setenv("SVT_LOOPBACK_ONLY", "1", 1);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  svt::test::FakeAudioDb fake;
  svt::test::FakeReply slow;
  slow.body = R"({"artists":[]})";
  slow.delay = 5s;
  fake.set_reply(slow);
  ::setenv("SVT_AUDIODB_BASE_URL", fake.base_url().c_str(), 1);
  svt::test::AppFixture app({&svt::store::register_store, &svt::media::register_enrichment});

  auto baseline = list_jobs_latencies(app, 20);

  constexpr int kLookups = 16;
  std::atomic<int> answered{0};
  for (int i = 0; i < kLookups; ++i) {
    app.invoke_async("audiodb_search_artist", svt::Json{{"name", "artist " + std::to_string(i)}},
                     [&](svt::platform::Answer) { ++answered; });
  }
  for (int i = 0; i < 1000 && fake.targets().size() < kLookups; ++i) std::this_thread::sleep_for(5ms);
  if (fake.targets().size() < kLookups) {
    std::fprintf(stderr, "only %zu lookups reached the fake\n", fake.targets().size());
    return 1;
  }
  auto loaded = list_jobs_latencies(app, 20);
  int in_flight = kLookups - answered.load();
  while (answered.load() < kLookups) std::this_thread::sleep_for(50ms);

  double worst = loaded.back(), median = loaded[loaded.size() / 2], base = baseline[baseline.size() / 2];
  std::printf("list_jobs with %d slow lookups in flight (%d still waiting at the end): median %.2f ms, worst %.2f ms\n",
              kLookups, in_flight, median, worst);
  std::printf("list_jobs alone: median %.2f ms; ratio loaded/alone %.2f (bar <= 2)\n", base, median / base);
  return median / base <= 2 && in_flight == kLookups ? 0 : 2;
}
