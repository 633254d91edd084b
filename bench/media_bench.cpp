// The import road's figures, one subcommand per measurement; bench/media.sh runs each
// against its baseline in the same run and prints the ratio.
//
//   media_bench sha256 FILE              seconds to hash the file
//   media_bench gen-tree DIR N           makes a tree of N entries (folders, audio and other files)
//   media_bench scan DIR                 seconds for scan_audio_folder_with_summary
//   media_bench batch FILE...            seconds for the batch import, and the most children at once
//   media_bench import-again DIR OUT     seconds for import_audio_folder and then for the same
//                                        call again (a rescan of unchanged files); the answer in OUT
//   media_bench import-serial DIR OUT    seconds for the same import one file after another with
//                                        one ffprobe process each; the answer in OUT
//   media_bench batch-mem N FILE         peak memory of a batch of N links to FILE, and the answer's size
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "media/batch_import.hpp"
#include "media/identity.hpp"
#include "media/scan.hpp"
#include "platform/host.hpp"
#include "platform/runtime.hpp"
#include "shell/app.hpp"
#include "shell/tools.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class QuietHost : public svt::platform::Host {
 public:
  tl::expected<void, std::string> run(const svt::platform::AppContext&, svt::platform::CallSink,
                                      std::function<void()>) override {
    return {};
  }
  void emit(const std::string&, const svt::Json&) override {}
  tl::expected<void, std::string> eval_script(const std::string&, const std::string&) override { return {}; }
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The number of live children of this process that run a tool on one file, summed over
// its threads (the long-lived tag-reader workers, at most one per core, are not counted).
std::size_t children_now() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
    std::string pid;
    while (f >> pid) {
      std::ifstream comm("/proc/" + pid + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name != "tag-reader") ++n;
    }
  }
  closedir(d);
  return n;
}

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int usage() {
  std::fprintf(stderr, "usage: media_bench sha256|gen-tree|scan|batch|import-again|import-serial|batch-mem ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  QuietHost host;
  svt::shell::App app(host);
  svt::shell::init_ffmpeg_paths(app);

  if (cmd == "sha256") {
    auto t0 = Clock::now();
    auto digest = svt::media::sha256_file(argv[2]);
    if (!digest) return std::fprintf(stderr, "%s\n", digest.error().c_str()), 1;
    std::printf("%.4f %s\n", seconds_since(t0), digest->c_str());
    return 0;
  }
  if (cmd == "gen-tree" && argc == 4) {
    // 100 entries per folder: a quarter audio, a quarter other files, the rest below.
    fs::path root = argv[2];
    long total = std::stol(argv[3]);
    long made = 0;
    for (long dir = 0; made < total; ++dir) {
      fs::path d = root / ("d" + std::to_string(dir / 50)) / ("album " + std::to_string(dir));
      fs::create_directories(d);
      made += 3;
      for (int i = 0; i < 97 && made < total; ++i, ++made) {
        const char* ext = i % 4 == 0 ? ".txt" : i % 4 == 1 ? ".flac" : i % 4 == 2 ? ".MP3" : ".jpg";
        std::ofstream(d / ("track " + std::to_string(i) + ext));
      }
    }
    return 0;
  }
  if (cmd == "scan") {
    auto t0 = Clock::now();
    auto r = svt::media::scan_audio_folder_with_summary_blocking(argv[2]);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    std::printf("%.4f %llu\n", seconds_since(t0), static_cast<unsigned long long>(r->total_tracks));
    return 0;
  }
  if (cmd == "batch") {
    std::vector<std::string> paths(argv + 2, argv + argc);
    std::atomic<bool> done{false};
    std::size_t most = 0;
    std::thread sampler([&] {
      while (!done.load()) {
        most = std::max(most, children_now());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto t0 = Clock::now();
    svt::media::begin_batch(app, paths.size());
    auto tracks = svt::media::batch_import_blocking(app, paths);
    double s = seconds_since(t0);
    done = true;
    sampler.join();
    std::size_t fingerprinted = 0;
    for (const auto& t : tracks) fingerprinted += t.chromaprint && !t.chromaprint->empty();
    std::printf("%.4f %zu %zu %zu %zu\n", s, tracks.size(), fingerprinted, most,
                svt::platform::runtime::data_parallel().size());
    return 0;
  }
  if ((cmd == "import-again" || cmd == "import-serial") && argc == 4) {
    const bool serial = cmd == "import-serial";
    svt::media::ImportWay way;
    if (serial) way = {.parallel = false, .tag_workers = false, .memo = false};
    auto t0 = Clock::now();
    auto r = svt::media::import_audio_folder_blocking(argv[2], way);
    double first = seconds_since(t0);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    std::ofstream(argv[3], std::ios::binary) << svt::to_json(*r).dump();
    if (serial) {
      std::printf("%.4f %zu\n", first, r->size());
      return 0;
    }
    t0 = Clock::now();
    auto again = svt::media::import_audio_folder_blocking(argv[2], way);
    double rescan = seconds_since(t0);
    if (!again) return std::fprintf(stderr, "%s\n", again.error().c_str()), 1;
    if (svt::to_json(*again).dump() != svt::to_json(*r).dump()) return std::fprintf(stderr, "the rescan answered otherwise\n"), 1;
    std::printf("%.4f %.4f %zu\n", first, rescan, r->size());
    return 0;
  }
  if (cmd == "batch-mem" && argc == 4) {
    long n = std::stol(argv[2]);
    fs::path source = argv[3];
    fs::path dir = source.parent_path() / ("links" + std::to_string(n));
    fs::create_directories(dir);
    std::vector<std::string> paths;
    for (long i = 0; i < n; ++i) {
      fs::path p = dir / ("copy " + std::to_string(i) + source.extension().string());
      std::error_code ec;
      if (!fs::exists(p)) fs::create_hard_link(source, p, ec);
      paths.push_back(p.string());
    }
    long before = peak_kib();
    svt::media::begin_batch(app, paths.size());
    auto tracks = svt::media::batch_import_blocking(app, paths);
    long peak = peak_kib();
    std::size_t answer = svt::to_json(tracks).dump().size();
    std::printf("%ld %ld %zu %zu\n", before, peak, answer, tracks.size());
    return 0;
  }
  return usage();
}
