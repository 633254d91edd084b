#pragma once
// The playback stream server: a minimal HTTP/1.1 server on 127.0.0.1 at a port the system
// chooses. Each connection carries one request, "/stream?path=<percent-encoded path>"
// (the method is not looked at); the server runs ffmpeg on the named file and streams
// the decoded audio back as WAV (16-bit PCM, 44 100 Hz, two channels) until ffmpeg ends,
// then closes the connection. The player falls back to it when the asset protocol fails.
// A request whose Host header names anything but 127.0.0.1 or localhost with the
// server's port (a page whose name was rebound to loopback) gets 404 and no ffmpeg; a
// request without Host is served.
//
// Threads: `start_stream_server` runs once, in the set-up step; it starts one accepting
// thread, and every connection is served on a detached thread of its own. The port is
// set once and may be read from any thread without a lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/socket.hpp"

namespace svt::shell {

// Binds the listener and starts the accepting thread. Later calls do nothing: there is
// one server per process.
void start_stream_server();

// The listener's port once it is bound; nullopt when the server did not start.
std::optional<std::uint16_t> stream_server_port();

// Serves one accepted connection (closed before it returns). The error is the reason the
// connection ended without its answer being written whole.
tl::expected<void, std::string> handle_stream_connection(platform::Socket socket);

// Writes the status line and the fixed headers in one write.
tl::expected<void, std::string> write_stream_headers(platform::Socket& socket, std::uint16_t status,
                                                    const std::string& reason);

// What a client can make a connection hold before ffmpeg starts. Past a bound the
// connection is closed without an answer. Writes have no time-out: a slow player
// throttles ffmpeg through the pipe.
struct StreamLimits {
  std::size_t max_line_bytes = 16 * 1024;  // the request line and each header line
  std::size_t max_header_lines = 100;
  std::chrono::milliseconds read_timeout{15000};  // each read of the request
};

// Tests narrow the limits and replace the thread starter to see the server's own
// handling of those cases. Set before the server sees the connections concerned.
namespace stream_testing {
void set_limits(const StreamLimits& limits);
StreamLimits limits();
// Starts `serve` on a new thread; throws std::system_error when no thread can be made.
using ThreadStarter = std::function<void(std::function<void()> serve)>;
void set_thread_starter(ThreadStarter starter);  // an empty one restores the default
}  // namespace stream_testing

}  // namespace svt::shell
