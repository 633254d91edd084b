/*
 * Turns local media files into WAV streams for clients on the loopback address by copying ffmpeg's
 * output to a socket. Start-up binds a listener once, publishes its port and leaves a detached
 * thread accepting; each connection is then handled on another thread. A handler reads the whole
 * request head under the limits, checks the host, target and file in that order, and starts ffmpeg
 * before it sends a success status. Handlers share the atomic port, and the limits and thread
 * starter kept under one mutex.
 */
#include "shell/stream_server.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/dirs.hpp"
#include "platform/io_error.hpp"
#include "platform/listener.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text_codec.hpp"
#include "platform/utf8.hpp"
#include "shell/tools.hpp"

namespace svt::shell {
namespace {

// Sizes both the request reader's buffer and the chunks copied from ffmpeg to the client.
constexpr std::size_t kBufferSize = 8192;

// 0 while unset: a bound listener never has port 0.
std::atomic<std::uint32_t> g_port{0};

// Guards the limits and the starter, which are copied out under it. A handler keeps the limits it
// copied at its start, so a later change does not touch it.
std::mutex g_knobs_mutex;
StreamLimits g_limits;
stream_testing::ThreadStarter g_starter;

StreamLimits current_limits() {
  std::lock_guard lock(g_knobs_mutex);
  return g_limits;
}

// The starter is copied and then called with the lock released: one that ran serve directly would
// otherwise deadlock when the handler calls current_limits. A std::system_error from either branch
// goes to accept_loop.
void start_thread(std::function<void()> serve) {
  stream_testing::ThreadStarter starter;
  {
    std::lock_guard lock(g_knobs_mutex);
    starter = g_starter;
  }
  if (starter) starter(std::move(serve));
  else std::thread(std::move(serve)).detach();
}

std::shared_ptr<spdlog::logger> logger() { return svt::log::get("shell::stream_server"); }

// The encoded value of the first "path" pair, or nullopt when the request names none.
std::optional<std::string_view> path_value(std::string_view target) {
  auto q = target.find('?');
  // The part before the "?" must match exactly, so "/stream/?path=a" gives nullopt, as does
  // "/stream" without a query.
  if (q == std::string_view::npos || target.substr(0, q) != "/stream") return std::nullopt;
  std::string_view query = target.substr(q + 1);
  std::size_t start = 0;
  for (;;) {
    auto amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // The value is returned still encoded and points into the request line. Since decoding comes
    // after the split, a "%26" in a path does not end the pair.
    if (pair.substr(0, eq) == "path") return pair.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

// True for a Host header line that names anything but this server: 127.0.0.1 or
// localhost with our port. Other header lines, and a request without Host, pass.
bool names_foreign_host(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  // Only the first argument is lowered, so the second must already be in lower case.
  auto lower_equals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
  };
  if (!lower_equals(name, "host")) return false;
  std::string_view value = line.substr(colon + 1);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  // The port is part of the match. With port 4000, "LocalHost:4000" is accepted, while "localhost"
  // alone or with another port counts as foreign.
  const std::string port = ":" + std::to_string(g_port.load());
  for (std::string_view own : {"127.0.0.1", "localhost"})
    if (lower_equals(value, std::string(own) + port)) return false;
  return true;
}

// After a whole answer: end our side, and let the client's unread bytes drain briefly,
// so that closing with data still queued does not reset the connection and cut off
// the answer on the client's side.
void close_gracefully(platform::Socket& socket) { socket.finish(std::chrono::seconds(2), 64 * 1024); }

tl::expected<void, std::string> answer_status(platform::Socket& socket, std::uint16_t status, const char* reason) {
  // A failed write skips the drain, and its error goes back to the caller.
  auto written = write_stream_headers(socket, status, reason);
  if (written) close_gracefully(socket);
  return written;
}

void accept_loop(platform::LoopbackListener listener) {
  for (;;) {
    auto connection = listener.accept();
    if (!connection) continue;
    // Shared so that the catch below can still close the socket when no thread could be started; a
    // socket moved into the lambda would be out of its reach.
    auto shared = std::make_shared<platform::Socket>(std::move(*connection));
    try {
      start_thread([shared] {
        if (auto served = handle_stream_connection(std::move(*shared)); !served) {
          logger()->debug("Playback stream connection ended: {}", served.error());
        }
      });
    } catch (const std::system_error& e) {
      // This one connection is dropped; the server goes on, so the announced port
      // never names a dead listener.
      shared->close();
      logger()->warn("Playback stream connection dropped: failed to spawn thread: {}", e.what());
    }
  }
}

}  // namespace

tl::expected<void, std::string> write_stream_headers(platform::Socket& socket, std::uint16_t status,
                                                    const std::string& reason) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: audio/wav\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n", status,
      reason);
  return socket.write_all(head);
}

tl::expected<void, std::string> handle_stream_connection(platform::Socket socket) {
  const StreamLimits limits = current_limits();
  socket.set_read_timeout(limits.read_timeout);

  platform::BufferedReader reader(socket, kBufferSize);
  auto request_line = reader.read_line(limits.max_line_bytes);
  if (!request_line) return tl::unexpected(request_line.error());
  bool foreign_host = false;
  for (std::size_t headers = 0;;) {
    auto line = reader.read_line(limits.max_line_bytes);
    if (!line) return tl::unexpected(line.error());
    if (line->empty() || *line == "\n" || *line == "\r\n") break;
    // The count rises before the test, so with the default of 100 the 100th header line is still
    // read and the 101st ends the connection. The blank line that closes the head is not counted.
    if (++headers > limits.max_header_lines) {
      return tl::unexpected(fmt::format("more than {} header lines", limits.max_header_lines));
    }
    // One foreign Host line is enough, whatever other Host lines say. The loop reads on, so the
    // refusal is sent only after the whole head was taken in.
    foreign_host |= names_foreign_host(*line);
  }
  // A page whose name was rebound to 127.0.0.1 still sends its own name: it gets nothing.
  if (foreign_host) return answer_status(socket, 404, "Not Found");

  auto pieces = split_unicode_whitespace(*request_line);
  // "GET /stream?path=a HTTP/1.1" splits into three pieces and the second is the target. A line
  // without a version is accepted too.
  if (pieces.size() < 2) return answer_status(socket, 404, "Not Found");
  auto encoded = path_value(pieces[1]);
  if (!encoded) return answer_status(socket, 404, "Not Found");
  // A "%" without two hex digits stays as it is.
  std::string path = *platform::percent_decode(*encoded, platform::BadEscape::keep);
  // Checked after decoding, because escapes such as "%00" or "%FF" only become a NUL or a stray
  // byte there. A NUL would cut the path short where it is passed as a C string.
  if (!is_valid_utf8(path) || platform::has_nul(path)) return answer_status(socket, 404, "Not Found");
  std::error_code ec;
  // The error_code overload does not throw, so a missing file, a folder and a path that cannot be
  // examined all answer 404.
  if (!std::filesystem::is_regular_file(path, ec)) return answer_status(socket, 404, "Not Found");

  platform::ProcessSpec spec = ffmpeg_cmd();
  // "-nostdin" keeps ffmpeg from reading standard input, "-vn" leaves out video such as cover art,
  // and the last "-" sends the WAV to standard output, which the loop below reads.
  spec.args = {"-nostdin", "-loglevel", "error", "-i", platform::tool_path_arg(path), "-vn", "-ar", "44100",
               "-ac", "2", "-f", "wav", "-acodec", "pcm_s16le", "-"};
  // Started before any header is written, so a failed start can still be answered with 500.
  auto child = platform::StreamingChild::start(spec);
  if (!child) {
    logger()->warn("Playback stream ffmpeg spawn failed: {}", child.error());
    return answer_status(socket, 500, "Internal Server Error");
  }

  if (auto written = write_stream_headers(socket, 200, "OK"); !written) {
    child->kill(SIGKILL);
    child->wait();
    return written;
  }
  tl::expected<void, std::string> outcome;
  char buf[kBufferSize];
  for (;;) {
    long n = child->read(buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // errno is read straight after the failed read, before another call can change it.
      outcome = tl::unexpected(io_error_text(errno));
      break;
    }
    if (auto written = socket.write_all(std::string_view(buf, static_cast<std::size_t>(n))); !written) {
      outcome = written;
      break;
    }
  }
  // After a failed write ffmpeg may be blocked on a full pipe that nobody reads, and wait would
  // not return without the kill. The wait also reaps the child.
  child->kill(SIGKILL);  // it may have ended already
  child->wait();
  if (outcome) close_gracefully(socket);
  return outcome;
}

void start_stream_server() {
  static std::once_flag once;
  // A failed bind returns normally and so uses up the flag: later calls do not try again, and the
  // port stays unset.
  std::call_once(once, [] {
    auto log = logger();
    auto listener = platform::LoopbackListener::open(0, platform::LoopbackListener::kLargestBacklog);
    if (!listener) {
      log->warn("Failed to start playback stream server: {}", listener.error());
      return;
    }
    std::uint16_t port = listener->port();
    // Stored before the accepting thread starts, because names_foreign_host compares against it on
    // every connection. The release pairs with the acquire in stream_server_port.
    g_port.store(port, std::memory_order_release);
    log->info("Playback stream server listening on 127.0.0.1:{}", port);
    try {
      std::thread(accept_loop, std::move(*listener)).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
      std::_Exit(101);
    }
  });
}

std::optional<std::uint16_t> stream_server_port() {
  std::uint32_t port = g_port.load(std::memory_order_acquire);
  if (port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

namespace stream_testing {

void set_limits(const StreamLimits& limits) {
  std::lock_guard lock(g_knobs_mutex);
  g_limits = limits;
}

// Returns a copy; changing it has no effect until it is passed to set_limits.
StreamLimits limits() { return current_limits(); }

void set_thread_starter(ThreadStarter starter) {
  std::lock_guard lock(g_knobs_mutex);
  g_starter = std::move(starter);
}

}  // namespace stream_testing

}  // namespace svt::shell
