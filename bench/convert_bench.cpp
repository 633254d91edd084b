// Conversion figures through the router, one subcommand per measurement; bench/convert.sh
// runs each against bare ffmpeg in the same run and prints the ratio.
//
//   convert_bench one PRESET SRC          seconds for one convert_audio_file
//   convert_bench many PRESET SRC...      seconds for all of them at once, and the worst
//                                         and the median list_jobs answer times (ms) meanwhile
// Both fail (status 1) unless every converted file is there, as large as its record says,
// and as long as its source (read back with ffprobe, after the timing).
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
#include "shell/tools.hpp"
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

// The media duration ffprobe reads in a file, or a negative number.
double duration_of(const std::string& path) {
  platform::ProcessSpec probe = shell::ffprobe_cmd();
  probe.args = {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", path};
  auto r = platform::run_process(probe);
  if (!r || !r->success()) return -1;
  try {
    return std::stod(r->out);
  } catch (const std::exception&) {
    return -1;
  }
}

// The conversion did its work: the file of its record, of the recorded size, as long as
// the source.
bool did_the_work(const Json& record, const std::string& source) {
  const std::string out = record.value("outputPath", "");
  std::error_code ec;
  const auto size = std::filesystem::file_size(out, ec);
  if (ec || size == 0 || size != record.value("fileSizeBytes", std::uint64_t{0})) {
    std::fprintf(stderr, "convert_audio_file left no output of its size at %s\n", out.c_str());
    return false;
  }
  const double want = duration_of(source), got = duration_of(out);
  if (want <= 0 || got < want - 0.5 || got > want + 0.5) {
    std::fprintf(stderr, "%s lasts %.2f s, its source %.2f s\n", out.c_str(), got, want);
    return false;
  }
  return true;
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
    const double seconds = seconds_since(t0);
    if (!did_the_work(*r, argv[3])) return 1;
    std::printf("%.4f\n", seconds);
    return 0;
  }

  if (cmd == "many" && argc >= 4) {
    std::vector<std::string> sources(argv + 3, argv + argc);
    std::atomic<std::size_t> left{sources.size()};
    std::atomic<bool> failed{false};
    std::promise<void> all;
    std::vector<Json> records(sources.size());
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < sources.size(); ++i) {
      app.invoke_async("convert_audio_file", request(argv[2], sources[i]), [&, i](platform::Answer a) {
        if (!a) {
          std::fprintf(stderr, "convert_audio_file: %s\n", a.error().c_str());
          failed = true;
        } else {
          records[i] = *a;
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
    for (std::size_t i = 0; i < sources.size(); ++i)
      if (!did_the_work(records[i], sources[i])) return 1;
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
