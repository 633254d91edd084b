/*
 * Exchanges raw bytes with a server on the loopback address over one blocking TCP socket, leaving
 * the caller in charge of what goes on the wire. Both ways of reading share pending_, where bytes
 * received beyond one response wait for the next read. Socket failures aren't thrown: they show as
 * an unset connected_, a short result or an empty string.
 */
#include "tests/support/loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>

#include "platform/net.hpp"

namespace svt::test {

LoopbackClient::LoopbackClient(std::uint16_t port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && platform::net::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  set_timeout(timeout);
}

LoopbackClient::~LoopbackClient() { close(); }

void LoopbackClient::set_timeout(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  // 1500 ms becomes 1 s and 500000 µs. A zero timeout means that receiving waits without limit.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void LoopbackClient::send(const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process.
    ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Closes only the sending direction: the peer sees the end of the input, and its answer can still
// be read.
void LoopbackClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::string LoopbackClient::read(std::size_t limit, bool* timed_out) {
  std::string out = std::move(pending_);
  pending_.clear();
  char buf[65536];
  if (timed_out) *timed_out = false;
  while (out.size() < limit) {
    ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, limit - out.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    // Tells silence from an ended connection: a close or a reset leaves the flag false.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && timed_out) *timed_out = true;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

std::string LoopbackClient::read_response(bool head_only) {
  char buf[65536];
  auto fill = [&] {
    for (;;) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(r));
      return true;
    }
  };
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return {};
  std::string head = pending_.substr(0, end + 4);
  std::size_t length = 0;
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Lowercasing keeps the length, so the offset also fits head; 17 is the length of the search
  // text. The leading line break stops a match inside a longer header name.
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos && !head_only)
    length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
  while (pending_.size() < end + 4 + length)
    if (!fill()) break;
  // With a 40-byte head, Content-Length 5 and 60 bytes pending, 45 are returned and 15 stay. If
  // the connection ended early, what came is returned.
  std::size_t take = std::min(pending_.size(), end + 4 + length);
  std::string out = pending_.substr(0, take);
  pending_.erase(0, take);
  return out;
}

void LoopbackClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace svt::test
