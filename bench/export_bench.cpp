// The export's benchmark program (bench/export.sh drives it against zip -6):
//   export_bench package DEST FILE...   writes one package of those files as tracks and
//                                        prints "<seconds> <peak KiB> <totalBytes> <CPU seconds>"
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "convert/export.hpp"

namespace {

// The process's peak resident size so far.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// User and system time of the whole process so far.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace svt::convert;
  if (argc < 3 || std::string(argv[1]) != "package") {
    std::cerr << "usage: export_bench package DEST FILE...\n";
    return 2;
  }
  CreateExportRequest request;
  request.destination_directory = argv[2];
  for (int i = 3; i < argc; ++i) {
    ExportTrack t;
    t.id = "track_" + std::to_string(i - 3);
    t.title = "Track " + std::to_string(i - 3);
    t.artist = "Bench";
    t.output_path = argv[i];
    t.file_name = std::to_string(i - 3) + ".m4a";
    t.sha256 = std::string(64, '0');
    t.codec = "aac";
    t.bitrate_kbps = 256;
    request.tracks.push_back(std::move(t));
  }
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto result = create_manual_export_blocking(request);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::cerr << "export failed: " << result.error() << "\n";
    return 1;
  }
  std::printf("%.3f %ld %llu %.3f\n", seconds, peak_kib(), static_cast<unsigned long long>(result->total_bytes),
              cpu_seconds() - cpu_before);
  return 0;
}
