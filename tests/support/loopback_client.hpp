#pragma once
// Test support: a raw TCP client to 127.0.0.1, for tests that speak HTTP on the wire
// byte by byte. Every read has a receive time-out, so that a fault shows as a failed
// expectation rather than a hung test.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace svt::test {

class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  void set_timeout(std::chrono::milliseconds timeout);
  void send(const std::string& bytes);
  void shutdown_write();
  // Reads up to `limit` bytes, or to the end; `timed_out` tells a time-out from the end.
  std::string read(std::size_t limit = SIZE_MAX, bool* timed_out = nullptr);
  // Reads one HTTP/1.1 response: the head up to the empty line, and a body of the
  // Content-Length it names (none for `head_only`). Empty when the connection ends or
  // times out before a whole head.
  std::string read_response(bool head_only = false);
  void close();

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;  // bytes read past the last response
};

}  // namespace svt::test
