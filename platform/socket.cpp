/*
 * Turns address text into socket addresses, opens TCP, Unix and UDP sockets, and moves bytes
 * through them with failures returned as text. Calls interrupted by a signal are mostly retried
 * here, so callers seldom see that case. Writing works in two modes, chosen by the write time-out
 * stored in the Socket: without one the calls block, with one they are non-blocking and wait in
 * poll. BufferedReader reads ahead from a Socket, so once it is in use, reading the Socket
 * directly would miss the bytes it holds.
 */
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/un.h>
#include <unistd.h>

#include <pthread.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/io_error.hpp"
#include "platform/net.hpp"
#include "platform/utf8.hpp"

namespace svt::platform {
namespace {

const std::string kInvalidAddress = "invalid socket address syntax";
const std::string kUnexpectedEnd = "failed to fill whole buffer";

// Reads errno, so it must come before any other call that could change it.
std::string last_error() { return io_error_text(errno); }

// Rust-style strict dotted quad: four decimal parts 0-255, no sign, no leading zeros.
bool parse_ipv4(std::string_view s, in_addr& out) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    std::size_t start = i;
    unsigned part = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      part = part * 10 + static_cast<unsigned>(s[i] - '0');
      // i - start is the number of digits before this one, so a fourth digit is refused, and "256"
      // fails at its third.
      if (part > 255 || i - start >= 3) return false;
      ++i;
    }
    // "0" is a valid part, "01" is not.
    if (i - start > 1 && s[start] == '0') return false;
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i != s.size()) return false;
  out.s_addr = htonl(value);
  return true;
}

bool parse_port(std::string_view s, std::uint16_t& out) {
  // Five digits reach at most 99999, so v cannot overflow before the range check. Leading zeros
  // are allowed here: "00080" is port 80.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs. A zero time-out tells the kernel to wait without limit.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

SocketAddress from_sockaddr(const sockaddr_storage& s, socklen_t len) {
  SocketAddress a;
  a.storage = s;
  a.len = len;
  return a;
}

}  // namespace

std::string SocketAddress::ip_text() const {
  // Starts empty, which is the answer for a family other than IPv4 and IPv6.
  char text[INET6_ADDRSTRLEN] = "";
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
  } else if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
  }
  return text;
}

std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string SocketAddress::text() const {
  // The brackets keep the address's own colons apart from the one before the port, as in
  // "[::1]:80".
  if (family() == AF_INET6) return "[" + ip_text() + "]:" + std::to_string(port());
  return ip_text() + ":" + std::to_string(port());
}

tl::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  SocketAddress a;
  if (!text.empty() && text.front() == '[') {
    // In "[::1]:80" the bracket closes at 4, so the host is the three characters from 1 and the
    // port starts at 6.
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return tl::unexpected(kInvalidAddress);
    }
    std::string host(text.substr(1, close - 1));
    std::uint16_t port = 0;
    // A scope such as "%eth0" is refused.
    if (!parse_port(text.substr(close + 2), port) || host.find('%') != std::string::npos) {
      return tl::unexpected(kInvalidAddress);
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    // inet_pton stops at the first NUL, so a host with one inside would otherwise be judged by its
    // beginning alone.
    if (host.find('\0') != std::string::npos || inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) {
      return tl::unexpected(kInvalidAddress);
    }
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  // IPv6 without brackets gets here too and fails, since what stands before its last colon is no
  // dotted quad.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return tl::unexpected(kInvalidAddress);
  auto* in4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  std::uint16_t port = 0;
  if (!parse_ipv4(text.substr(0, colon), in4->sin_addr) || !parse_port(text.substr(colon + 1), port)) {
    return tl::unexpected(kInvalidAddress);
  }
  in4->sin_family = AF_INET;
  in4->sin_port = htons(port);
  a.len = sizeof(sockaddr_in);
  return a;
}

// Takes the address as a plain number: 0x01020304 is 1.2.3.4.
SocketAddress ipv4_address(std::uint32_t host_order_ip, std::uint16_t port) {
  SocketAddress a;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(port);
  in4->sin_addr.s_addr = htonl(host_order_ip);
  a.len = sizeof(sockaddr_in);
  return a;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check, assigning a socket to itself would close the descriptor it is meant to
  // keep.
  if (this != &other) {
    close();
    // The time-out moves along with the descriptor, because write_all and send_file choose their
    // mode by it.
    write_timeout_ = other.write_timeout_;
    fd_ = other.release();
  }
  return *this;
}

// The caller takes over the duty to close the descriptor; this object then holds none.
int Socket::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // The kernel reuses descriptor numbers, so a second close with the old one could hit an
  // unrelated file.
  fd_ = -1;
}

bool Socket::set_read_timeout(std::chrono::milliseconds timeout) { return set_timeout(fd_, SO_RCVTIMEO, timeout); }
bool Socket::set_write_timeout(std::chrono::milliseconds timeout) {
  if (!set_timeout(fd_, SO_SNDTIMEO, timeout)) return false;
  // Remembered only once the kernel has accepted it, so both always agree after a successful call.
  write_timeout_ = timeout;
  return true;
}

// After an error some of the bytes may already be sent, and how many is not told, so the same
// stream cannot be resumed. Empty input succeeds without a call.
tl::expected<void, std::string> Socket::write_all(std::string_view bytes, bool more) {
  // With a time-out, each wait for room counts from the last byte the peer took: a send
  // that blocks in the kernel would restart its time-out after every partial write.
  const bool timed = write_timeout_.count() > 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a signal, MSG_DONTWAIT
    // makes just this call non-blocking, and MSG_MORE lets the kernel hold back a partial packet
    // for the data to follow.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done,
                       MSG_NOSIGNAL | (timed ? MSG_DONTWAIT : 0) | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (timed && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(write_timeout_.count()));
        // The same error a blocking send gives when its time-out runs out, so callers see one text
        // for both.
        if (r == 0) return tl::unexpected(io_error_text(EAGAIN));
        if (r < 0 && errno != EINTR) return tl::unexpected(last_error());
        // poll also wakes for a broken connection; the next send then reports the actual error.
        continue;
      }
      return tl::unexpected(last_error());
    }
    if (n == 0) return tl::unexpected(std::string("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// sendfile has no MSG_NOSIGNAL: a peer gone mid-copy raises SIGPIPE, which must not end
// the program even where it is not ignored. The signal is held for this thread and any
// one raised here is taken before it is let through again.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    // Taken before blocking: a signal already pending then is not from the copy and must be left
    // for its owner.
    sigpending(&pending_before_);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeHold() {
    if (!sigismember(&pending_before_, SIGPIPE)) {
      timespec zero{0, 0};
      // The zero time-out makes this a check without waiting. It must happen before the mask is
      // restored, or the pending signal would be delivered at that moment.
      while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
      }
    }
    // Puts back the former mask rather than unblocking, so a caller that had SIGPIPE blocked keeps
    // it so.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{}, old_{}, pending_before_{};
};

}  // namespace

tl::expected<void, std::string> Socket::send_file(int file_fd, std::uint64_t offset, std::uint64_t count) {
  // Where the signal is ignored (the program) there is nothing to hold.
  struct sigaction current{};
  const bool ignored = ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
  std::optional<SigpipeHold> hold;
  if (!ignored) hold.emplace();
  const bool timed = write_timeout_.count() > 0;
  int flags = ::fcntl(fd_, F_GETFL);
  // sendfile takes no per-call flag: the socket itself is non-blocking for the copy.
  if (timed && (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0)) return tl::unexpected(last_error());
  // Every return from here on has to call this, or the socket would stay non-blocking and later
  // reads would fail instead of waiting.
  auto restore = [&] {
    if (timed) ::fcntl(fd_, F_SETFL, flags);
  };
  auto off = static_cast<off_t>(offset);
  while (count > 0) {
    // sendfile advances off itself and leaves the file's own position alone. One call asks for at
    // most 1 GiB, so a count of 3 GiB takes at least three rounds.
    ssize_t n = ::sendfile(fd_, file_fd, &off, static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (timed && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(write_timeout_.count()));
        if (r == 0) {
          restore();
          return tl::unexpected(io_error_text(EAGAIN));
        }
        if (r < 0 && errno != EINTR) {
          // The text is made first, because the fcntl in restore may overwrite errno.
          std::string e = last_error();
          restore();
          return tl::unexpected(e);
        }
        continue;
      }
      std::string e = last_error();
      restore();
      return tl::unexpected(e);
    }
    // The file ended before count bytes were read from it.
    if (n == 0) {
      restore();
      return tl::unexpected(std::string("failed to write whole buffer"));
    }
    count -= static_cast<std::uint64_t>(n);
  }
  restore();
  return {};
}

// For n above 0, an answer of 0 means the peer has ended its stream. A read time-out comes back as
// an error.
tl::expected<std::size_t, std::string> Socket::read_some(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return tl::unexpected(last_error());
  }
}

tl::expected<std::string, std::string> Socket::read_exact(std::size_t n) {
  std::string out;
  // Grow with what arrives: a length announced by a peer is not trusted with memory.
  constexpr std::size_t kChunk = 64 * 1024;
  while (out.size() < n) {
    std::size_t want = std::min(kChunk, n - out.size());
    std::size_t at = out.size();
    out.resize(at + want);
    auto got = read_some(out.data() + at, want);
    if (!got) return tl::unexpected(got.error());
    // Cuts the chunk back to what came. For n = 100000 the first round asks for 65536; if 1000
    // arrive, the next starts at 1000 and asks for 65536 again.
    out.resize(at + *got);
    if (*got == 0) return tl::unexpected(kUnexpectedEnd);
  }
  return out;
}

// True means a read will not block, which also holds at the end of the stream or after a
// connection error; the read tells which it is.
bool Socket::wait_readable(std::chrono::milliseconds timeout) {
  // A fixed end time, so that interruptions by signals do not lengthen the wait.
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd readable{fd_, POLLIN, 0};
    // A negative time would make poll wait forever, so a passed deadline becomes 0, which still
    // checks once.
    int ready = ::poll(&readable, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
}

// Ends the sending side first, then reads and drops what the peer still sends: closing TCP with
// unread input sends a reset, which can cost the peer the last answer. The time-out applies to
// each read, not to the whole.
void Socket::finish(std::chrono::milliseconds timeout, std::size_t drain_limit) {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  set_read_timeout(timeout);
  char sink[8192];
  // Checked between reads, so the limit can be passed by part of a buffer: with 10000, two full
  // reads drain 16384.
  for (std::size_t drained = 0; drained < drain_limit;) {
    auto got = read_some(sink, sizeof sink);
    if (!got || *got == 0) break;
    drained += *got;
  }
  close();
}

tl::expected<SocketAddress, std::string> Socket::local_address() const {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len) != 0) return tl::unexpected(last_error());
  return from_sockaddr(s, len);
}

tl::expected<Socket, std::string> connect_tcp(const SocketAddress& to, std::chrono::milliseconds timeout) {
  // The address is checked before a socket is made for it.
  if (auto allowed = net::check_address(to.addr(), to.len); !allowed) return tl::unexpected(allowed.error());
  // Non-blocking, so that poll can bound the connecting by the caller's time-out instead of the
  // kernel's own.
  Socket s(::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return tl::unexpected(last_error());
  if (net::connect(s.fd(), to.addr(), to.len) != 0) {
    if (errno != EINPROGRESS) return tl::unexpected(last_error());
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return tl::unexpected(io_error_text(ETIMEDOUT));
      pollfd p{s.fd(), POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return tl::unexpected(last_error());
      if (r == 0) return tl::unexpected(io_error_text(ETIMEDOUT));
      // A failed attempt makes the socket writable as well, so only SO_ERROR tells whether the
      // connection stands.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return tl::unexpected(last_error());
      if (err != 0) return tl::unexpected(io_error_text(err));
      break;
    }
  }
  int flags = ::fcntl(s.fd(), F_GETFL);
  // Back to blocking, which read_some and an untimed write_all count on.
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return tl::unexpected(last_error());
  return s;
}

tl::expected<Socket, std::string> connect_unix(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path || path.find('\0') != std::string::npos) {
    return tl::unexpected(io_error_text(path.empty() ? ENOENT : ENAMETOOLONG));
  }
  // The length check left room for at least one byte after the path, and the zeroed structure
  // supplies the closing NUL.
  std::memcpy(a.sun_path, path.data(), path.size());
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return tl::unexpected(last_error());
  for (;;) {
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    if (errno != EINTR) return tl::unexpected(last_error());
  }
}

tl::expected<Socket, std::string> bind_udp(const SocketAddress& at) {
  Socket s(::socket(at.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return tl::unexpected(last_error());
  if (::bind(s.fd(), at.addr(), at.len) != 0) return tl::unexpected(last_error());
  return s;
}

// A datagram longer than capacity is cut to it, with the rest lost. An empty one is valid and
// comes back with no bytes; it is not an end of stream.
tl::expected<Datagram, std::string> receive_datagram(Socket& socket, std::size_t capacity) {
  Datagram d;
  d.bytes.resize(capacity);
  sockaddr_storage from{};
  for (;;) {
    // Set anew for each try, as recvfrom takes the room from it and writes the used length back.
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(socket.fd(), d.bytes.data(), capacity, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(last_error());
    d.bytes.resize(static_cast<std::size_t>(n));
    d.from = from_sockaddr(from, len);
    return d;
  }
}

// The capacity must be above 0: a read into an empty buffer returns 0, which fill takes for the
// end of the stream.
BufferedReader::BufferedReader(Socket& socket, std::size_t capacity) : socket_(socket), buffer_(capacity, '\0') {}

// Overwrites the buffer from its start, so it may be called only when everything in it has been
// used. False is the end of the stream.
tl::expected<bool, std::string> BufferedReader::fill() {
  begin_ = 0;
  end_ = 0;
  auto got = socket_.read_some(buffer_.data(), buffer_.size());
  if (!got) return tl::unexpected(got.error());
  end_ = *got;
  return *got > 0;
}

// The line keeps its '\n', which counts towards max_line: with 5, "abcd\n" passes and "abcde\n"
// does not. At the end of the stream whatever was gathered is returned, so a last line may lack
// the '\n' and an empty string means nothing is left.
tl::expected<std::string, std::string> BufferedReader::read_line_bytes(std::size_t max_line) {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      auto more = fill();
      if (!more) return tl::unexpected(more.error());
      if (!*more) return line;
    }
    const char* start = buffer_.data() + begin_;
    const void* lf = std::memchr(start, '\n', end_ - begin_);
    std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : end_ - begin_;
    // Tested before appending, so line never grows past the limit. The reader may then stand in
    // the middle of a line.
    if (line.size() + take > max_line) return tl::unexpected(kLineTooLong);
    line.append(start, take);
    begin_ += take;
    if (lf) return line;
  }
}

tl::expected<std::string, std::string> BufferedReader::read_line(std::size_t max_line) {
  auto line = read_line_bytes(max_line);
  if (!line) return line;
  // Checked on the whole line, since a character may be split between two fills. The bytes are
  // used up even when the check fails.
  if (!is_valid_utf8(*line)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  return line;
}

tl::expected<std::string, std::string> BufferedReader::read_exact(std::uint64_t n) {
  std::string out;
  // Buffered bytes come first in the stream. With n = 10 and 4 buffered, 4 are taken here and 6
  // straight from the socket, which keeps the order because the buffer is then empty.
  std::size_t buffered = std::min<std::uint64_t>(n, end_ - begin_);
  out.append(buffer_.data() + begin_, buffered);
  begin_ += buffered;
  if (out.size() == n) return out;
  auto rest = socket_.read_exact(static_cast<std::size_t>(std::min<std::uint64_t>(n - out.size(), SIZE_MAX)));
  if (!rest) return tl::unexpected(rest.error());
  // Nothing was buffered, so the socket's string is handed on without a copy.
  if (out.empty()) return std::move(*rest);
  out += *rest;
  return out;
}

}  // namespace svt::platform
