// Conversion figures through the router, one subcommand per measurement; bench/convert.sh
// runs each against bare ffmpeg in the same run and prints the ratio.
//
//   convert_bench one PRESET SRC          seconds for one convert_audio_file
//   convert_bench many PRESET SRC...      seconds for all of them at once, and the worst
//                                         list_jobs answer time (ms) meanwhile
//   convert_bench probes N                mean ms of get_converter_presets and get_ffmpeg_status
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

int usage() {
  std::fprintf(stderr, "usage: convert_bench one|many|probes ...\n");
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
    double worst_ms = 0;
    auto done = all.get_future();
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      auto q = Clock::now();
      auto jobs = app.invoke("list_jobs");
      if (!jobs) failed = true;
      worst_ms = std::max(worst_ms, seconds_since(q) * 1000);
    }
    double total = seconds_since(t0);
    if (failed) return 1;
    std::printf("%.4f %.1f\n", total, worst_ms);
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
