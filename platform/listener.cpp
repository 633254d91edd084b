/*
 * Turns a port into a bound, listening socket in one step, so the port stored in a
 * LoopbackListener is one the kernel has confirmed; wait and accept then work on that same
 * descriptor.
 */
#include "platform/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "platform/io_error.hpp"

namespace svt::platform {

tl::expected<LoopbackListener, std::string> LoopbackListener::open(std::uint16_t port, int backlog) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return tl::unexpected(io_error_text(errno));
  SocketAddress at = ipv4_address(INADDR_LOOPBACK, port);
  if (::bind(socket.fd(), at.addr(), at.len) != 0 || ::listen(socket.fd(), backlog) != 0) {
    return tl::unexpected(io_error_text(errno));
  }
  // Asked of the kernel because with port 0 the number is chosen at bind: open(0) may end up
  // storing 40123.
  auto bound = socket.local_address();
  if (!bound) return tl::unexpected(bound.error());
  return LoopbackListener(std::move(socket), bound->port());
}

tl::expected<Socket, std::string> LoopbackListener::accept() {
  for (;;) {
    int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    // A signal, or a peer that left while queued, says nothing about the listener, so the next
    // connection is tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    return tl::unexpected(io_error_text(errno));
  }
}

bool LoopbackListener::wait(std::chrono::milliseconds timeout) { return socket_.wait_readable(timeout); }

}  // namespace svt::platform
