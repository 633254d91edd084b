// Conversion figures through the router, one subcommand per measurement; bench/convert.sh
// runs each against bare ffmpeg in the same run and prints the ratio.
//
//   convert_bench one PRESET SRC          seconds for one convert_audio_file
//   convert_bench many PRESET SRC...      seconds for all of them at once, and the worst
//                                         and the median list_jobs answer times (ms) meanwhile
//   convert_bench poll SECONDS            the worst and the median list_jobs answer time (ms)
//                                         over that time (run beside the bare encodes)
//   convert_bench probes N                mean ms of get_converter_presets and get_ffmpeg_status
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "convert/module.hpp"
#include "store/store.hpp"
#include "tests/support/fixture.hpp"

using namespace svt;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Json request(const std::string& preset, const std::string& source) {
  return {{"request", {{"sourcePath", source}, {"presetId", preset}}}};
}

// One list_jobs through the router; its answer time joins `answers`.
bool list_jobs_ms(test::AppFixture& app, std::vector<double>& answers) {
  auto q = Clock::now();
  auto jobs = app.invoke("list_jobs");
  answers.push_back(seconds_since(q) * 1000);
  return jobs.has_value();
}

double worst(const std::vector<double>& xs) { return xs.empty() ? 0 : *std::max_element(xs.begin(), xs.end()); }

double median(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::nth_element(xs.begin(), xs.begin() + xs.size() / 2, xs.end());
  return xs[xs.size() / 2];
}

int usage() {
  std::fprintf(stderr, "usage: convert_bench one|many|poll|probes ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  test::AppFixture app({&store::register_store, &convert::register_convert});

  if (cmd == "one" && argc == 4) {
    auto t0 = Clock::now();
    auto r = app.invoke("convert_audio_file", request(argv[2], argv[3]));
    if (!r) {
      std::fprintf(stderr, "convert_audio_file: %s\n", r.error().c_str());
      return 1;
    }
    std::printf("%.4f\n", seconds_since(t0));
    return 0;
  }

  if (cmd == "many" && argc >= 4) {
    std::vector<std::string> sources(argv + 3, argv + argc);
    std::atomic<std::size_t> left{sources.size()};
    std::atomic<bool> failed{false};
    std::promise<void> all;
    auto t0 = Clock::now();
    for (const auto& s : sources) {
      app.invoke_async("convert_audio_file", request(argv[2], s), [&](platform::Answer a) {
        if (!a) {
          std::fprintf(stderr, "convert_audio_file: %s\n", a.error().c_str());
          failed = true;
        }
        if (--left == 0) all.set_value();
      });
    }
    // The page keeps asking for its jobs while conversions run.
    auto done = all.get_future();
    std::vector<double> answers;
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (!list_jobs_ms(app, answers)) failed = true;
    }
    double total = seconds_since(t0);
    if (failed) return 1;
    std::printf("%.4f %.1f %.1f\n", total, worst(answers), median(answers));
    return 0;
  }

  if (cmd == "poll" && argc == 3) {
    // The same questions for a given time while something else loads the machine.
    auto until = Clock::now() + std::chrono::duration<double>(std::stod(argv[2]));
    std::vector<double> answers;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!list_jobs_ms(app, answers)) return 1;
    }
    std::printf("%.1f %.1f\n", worst(answers), median(answers));
    return 0;
  }

  if (cmd == "probes") {
    int n = std::stoi(argv[2]);
    double presets = 0, status = 0;
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      if (!app.invoke("get_converter_presets")) return 1;
      presets += seconds_since(t0);
      t0 = Clock::now();
      if (!app.invoke("get_ffmpeg_status")) return 1;
      status += seconds_since(t0);
    }
    std::printf("%.1f %.1f\n", presets * 1000 / n, status * 1000 / n);
    return 0;
  }
  return usage();
}
