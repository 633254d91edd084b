// The playback stream server against the same ffmpeg command run bare, on a five-minute
// FLAC: the time to the first byte of audio and the throughput of the whole stream.
// Prints ours, the baseline and the ratio (bar: first byte within 1.2x of bare); fails when
// ours did not stream the same bytes as the bare command.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "shell/stream_server.hpp"
#include "tests/support/fixture.hpp"

using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  double first_byte_ms = 0;
  double total_s = 0;
  std::size_t bytes = 0;
  bool status_ok = true;
};

std::vector<std::string> ffmpeg_args(const std::string& path) {
  return {"-nostdin", "-loglevel", "error", "-i", path, "-vn", "-ar", "44100", "-ac", "2",
          "-f", "wav", "-acodec", "pcm_s16le", "-"};
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

Run bare(const std::string& path) {
  svt::platform::ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = ffmpeg_args(path);
  Run run;
  auto t0 = Clock::now();
  auto child = svt::platform::StreamingChild::start(spec);
  if (!child) {
    std::fprintf(stderr, "ffmpeg: %s\n", child.error().c_str());
    std::exit(1);
  }
  static char buf[65536];
  for (long n; (n = child->read(buf, sizeof buf)) > 0;) {
    if (run.bytes == 0) run.first_byte_ms = ms_since(t0);
    run.bytes += static_cast<std::size_t>(n);
  }
  child->wait();
  run.total_s = ms_since(t0) / 1000;
  return run;
}

Run ours(std::uint16_t port, const std::string& path) {
  std::string encoded;
  for (unsigned char c : path) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    encoded += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  // The server answers only a Host that names it with its port.
  std::string request = "GET /stream?path=" + encoded + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\n\r\n";
  Run run;
  auto t0 = Clock::now();
  auto socket = svt::platform::connect_tcp(svt::platform::ipv4_address(0x7f000001, port), std::chrono::seconds(5));
  if (!socket || !socket->write_all(request)) {
    std::fprintf(stderr, "connect: %s\n", socket ? "write failed" : socket.error().c_str());
    std::exit(1);
  }
  static char buf[65536];
  std::string head;
  bool in_body = false;
  for (;;) {
    auto got = socket->read_some(buf, sizeof buf);
    if (!got || *got == 0) break;
    std::size_t n = *got, body = n;
    if (!in_body) {
      head.append(buf, n);
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      run.status_ok = head.rfind("HTTP/1.1 200", 0) == 0;
      body = head.size() - (end + 4);
    }
    if (body > 0 && run.bytes == 0) run.first_byte_ms = ms_since(t0);
    run.bytes += body;
  }
  run.total_s = ms_since(t0) / 1000;
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  ::setenv("SVT_LOOPBACK_ONLY", "1", 1);
  svt::platform::ignore_sigpipe();
  svt::test::TempDir dir;
  std::string flac = (dir.path() / "five-minutes.flac").string();
  svt::platform::ProcessSpec make;
  make.program = "ffmpeg";
  make.args = {"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "anoisesrc=d=300:c=pink:r=44100:a=0.3",
               "-ac", "2", flac};
  auto made = svt::platform::run_process(make);
  if (!made || !made->success()) {
    std::fprintf(stderr, "could not make the fixture\n");
    return 1;
  }
  svt::shell::start_stream_server();
  auto port = svt::shell::stream_server_port();
  if (!port) {
    std::fprintf(stderr, "the stream server did not start\n");
    return 1;
  }

  constexpr int kRuns = 5;
  std::vector<double> ours_first, bare_first, ours_rate, bare_rate;
  bool did_the_work = true;
  std::size_t ours_bytes = 0, bare_bytes = 0;
  for (int i = 0; i < kRuns; ++i) {
    // Alternating which goes first keeps a warm cache from favouring either side.
    Run b, o;
    if (i % 2 == 0) {
      b = bare(flac);
      o = ours(*port, flac);
    } else {
      o = ours(*port, flac);
      b = bare(flac);
    }
    // Ours streams the same WAV as the bare command: anything else (an error page, a cut
    // stream) measured nothing.
    if (!o.status_ok || o.bytes == 0 || o.bytes != b.bytes) did_the_work = false;
    bare_first.push_back(b.first_byte_ms);
    ours_first.push_back(o.first_byte_ms);
    bare_rate.push_back(b.bytes / b.total_s / 1e6);
    ours_rate.push_back(o.bytes / o.total_s / 1e6);
    ours_bytes = o.bytes;
    bare_bytes = b.bytes;
  }
  double of = median(ours_first), bf = median(bare_first), orate = median(ours_rate), brate = median(bare_rate);
  std::printf("stream first byte (median of %d): ours %.2f ms, bare ffmpeg %.2f ms, ratio %.3f (bar <= 1.2)\n", kRuns,
              of, bf, of / bf);
  std::printf("stream throughput (median of %d): ours %.1f MB/s, bare ffmpeg %.1f MB/s, ratio %.3f\n", kRuns, orate,
              brate, orate / brate);
  std::printf("stream bytes: ours %zu, bare %zu\n", ours_bytes, bare_bytes);
  if (!did_the_work) {
    std::printf("stream: ours did not stream the whole audio (a refused request or a short stream)\n");
    return 1;
  }
  return of / bf <= 1.2 ? 0 : 2;
}
