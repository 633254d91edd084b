#pragma once
// Blocking sockets for the program's own peers (the phone's bridge, usbmuxd, the beacon).
// Every socket is close-on-exec, and every TCP connect and UDP send goes through the
// loopback net (platform/net): with SVT_LOOPBACK_ONLY=1 a destination outside loopback
// is refused before any system call. Error texts are the system's (io_error_text), so
// a read that outlasts its time-out answers "Resource temporarily unavailable (os error
// 11)" and a peer gone mid-write "Broken pipe (os error 32)" (SIGPIPE is ignored).
//
// A Socket is owned by one thread at a time; different sockets are independent.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace svt::platform {

// An IP socket address: "a.b.c.d:port" (four decimal parts, no leading zeros) or
// "[v6]:port". Host names are not resolved; anything else answers
// "invalid socket address syntax".
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  // "a.b.c.d:port" or "[v6]:port".
  std::string text() const;
  // The address without the port ("a.b.c.d", or the bare IPv6 text).
  std::string ip_text() const;
  std::uint16_t port() const;
};

tl::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);
SocketAddress ipv4_address(std::uint32_t host_order_ip, std::uint16_t port);

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : write_timeout_(other.write_timeout_), fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void close();

  // Time-outs (0 means none). A read fails when no byte arrives for that long; a write
  // when the peer takes no byte for that long, however long the whole buffer takes.
  // False when it could not be set.
  bool set_read_timeout(std::chrono::milliseconds timeout);
  bool set_write_timeout(std::chrono::milliseconds timeout);

  // The whole buffer, or the system error's text. `more`: further bytes follow at once, so
  // the system may hold these back to fill a packet with them.
  tl::expected<void, std::string> write_all(std::string_view bytes, bool more = false);
  // `count` bytes of an open file from `offset`, sent without passing through our memory
  // (sendfile), with the same time-out rule as write_all. A file that ends early answers
  // "failed to write whole buffer".
  tl::expected<void, std::string> send_file(int file_fd, std::uint64_t offset, std::uint64_t count);
  // One read: the number of bytes read (0 at the end of the stream), or the error's text.
  tl::expected<std::size_t, std::string> read_some(char* buf, std::size_t n);
  // Exactly n bytes read straight from the descriptor, never one more (no buffering), so
  // what follows stays in the socket for the next reader. Memory grows with the bytes
  // that arrive, not with n. An early end answers "failed to fill whole buffer".
  tl::expected<std::string, std::string> read_exact(std::size_t n);

  // True when a byte (or the end of the stream) can be read within the time-out.
  bool wait_readable(std::chrono::milliseconds timeout);
  // Ends a server's answer: our side is shut, and what the peer still sends is read and
  // dropped (at most `drain_limit` bytes, each read waiting at most `timeout`) before the
  // socket closes, so that closing with the peer's bytes unread does not reset the
  // connection and cut the answer off on the peer's side.
  void finish(std::chrono::milliseconds timeout, std::size_t drain_limit);

  // Local and peer addresses (AF_INET/AF_INET6 only).
  tl::expected<SocketAddress, std::string> local_address() const;

 private:
  std::chrono::milliseconds write_timeout_{0};
  int fd_ = -1;
};

// A TCP connection within the time-out ("Connection timed out (os error 110)" past it).
tl::expected<Socket, std::string> connect_tcp(const SocketAddress& to, std::chrono::milliseconds timeout);
// A stream connection to a Unix-domain socket.
tl::expected<Socket, std::string> connect_unix(const std::string& path);
// A UDP socket bound to the address, without SO_REUSEADDR: a second binder of the same
// port is refused.
tl::expected<Socket, std::string> bind_udp(const SocketAddress& at);
// One datagram into at most `capacity` bytes (longer ones are cut), with its sender.
struct Datagram {
  std::string bytes;
  SocketAddress from;
};
tl::expected<Datagram, std::string> receive_datagram(Socket& socket, std::size_t capacity);

// A reader with a buffer of its own over a socket (8 KiB by default): lines, then exact
// runs of bytes taken first from the buffer, then from the socket.
class BufferedReader {
 public:
  explicit BufferedReader(Socket& socket, std::size_t capacity = 8192);

  // The bytes up to and including the next line feed, or up to the end of the stream
  // (empty there). A line longer than `max_line` bytes answers an error instead of
  // growing without bound.
  tl::expected<std::string, std::string> read_line_bytes(std::size_t max_line = kMaxLine);
  // The same as text: a line that is not UTF-8 answers "stream did not contain valid UTF-8".
  tl::expected<std::string, std::string> read_line(std::size_t max_line = kMaxLine);
  // Exactly n bytes; memory grows with the bytes that arrive. An early end answers
  // "failed to fill whole buffer".
  tl::expected<std::string, std::string> read_exact(std::uint64_t n);

  static constexpr std::size_t kMaxLine = 64 * 1024;
  static inline const std::string kLineTooLong = "línea de respuesta demasiado larga";

 private:
  tl::expected<bool, std::string> fill();  // false at the end of the stream

  Socket& socket_;
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace svt::platform
