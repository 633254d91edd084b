#pragma once
// A TCP listener on 127.0.0.1 for the program's own loopback servers (the playback
// stream server, the sign-in redirect). Its descriptor and every accepted connection
// are close-on-exec; the listener closes when dropped.
//
// A listener is owned by one thread at a time.
#include <chrono>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "platform/socket.hpp"

namespace svt::platform {

class LoopbackListener {
 public:
  // The longest queue of waiting connections worth asking for (the system caps it).
  static constexpr int kLargestBacklog = 4096;

  // Bound to 127.0.0.1 at `port` (0: one the system picks) and listening, or the system
  // error's text.
  static tl::expected<LoopbackListener, std::string> open(std::uint16_t port = 0, int backlog = 128);

  std::uint16_t port() const { return port_; }

  // The next connection. A failure for want of descriptors or memory waits a moment and
  // tries again rather than spinning on it; other failures answer the system's text.
  tl::expected<Socket, std::string> accept();
  // True when a connection waits to be accepted, within the time-out.
  bool wait(std::chrono::milliseconds timeout);

 private:
  LoopbackListener(Socket socket, std::uint16_t port) : socket_(std::move(socket)), port_(port) {}

  Socket socket_;
  std::uint16_t port_ = 0;
};

}  // namespace svt::platform
