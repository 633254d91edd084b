/*
 * Serves HTTP on loopback: one thread accepts, and a thread per connection reads a single request,
 * records it, asks the script for a reply, sends it and closes. One mutex guards the request log,
 * the connection threads and the stop flag; the script runs outside it, so a slow script holds up
 * just its own connection. Shutdown has a fixed order: flag, wake-ups, the acceptor's join, then
 * the connections' joins. The audio database fake is this server with a script that returns a copy
 * of the reply last set.
 */
#include "tests/support/fake_audiodb.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace svt::test {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the zeroed address is 0, so bind picks a free one; getsockname writes it back into
  // `a`, where port_ is read from.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 128) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("fake server: ") + std::strerror(errno));
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex: a connection about to wait out its delay either sees the flag or is
    // already waiting when the notification comes.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  // With the acceptor joined nobody adds threads any more. They are moved out and joined without
  // the mutex, which a connection still needs to record its request or to leave its delay.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<FakeRequest> FakeHttpServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeHttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so a stop wins over a connection that arrives at the same
    // moment.
    if (fds[1].revents) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeHttpServer::serve(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[8192];
  std::size_t head_end;
  // The whole of `data` is searched after each read, so a blank line split across two reads is
  // still found.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ::close(fd);
      return;
    }
    data.append(buf, static_cast<std::size_t>(r));
  }
  FakeRequest req;
  std::string head = data.substr(0, head_end);
  std::string request_line = head.substr(0, head.find("\r\n"));
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 10 - 3 - 1 = 6
  // characters from index 4.
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t content_length = 0;
  // `at` stands on the line break before a header. The head was cut before its blank line, so the
  // last header has no break after it: `next` is npos, the rest is taken and the loop ends.
  for (std::size_t at = head.find("\r\n"); at != std::string::npos && at < head.size();) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
      if (name == "content-type") req.content_type = value;
      if (name == "content-length") content_length = std::stoul(value);
    }
    at = next;
  }
  req.body = data.substr(head_end + 4);
  while (req.body.size() < content_length) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    req.body.append(buf, static_cast<std::size_t>(r));
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the script runs, so a client that has its answer finds the request in the
    // log.
    requests_.push_back(req);
  }
  FakeReply reply = script_(req);
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    stop_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
  }
  if (!reply.close_without_answer) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                      "\r\nContent-Type: " + reply.content_type + "\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    const char* p = out.data();
    std::size_t n = out.size();
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  ::close(fd);
}

// server_ is the last member: its threads start after mutex_ and reply_ exist and are joined
// before those two go away.
FakeAudioDb::FakeAudioDb()
    : server_([this](const FakeRequest&) {
        std::lock_guard lock(mutex_);
        return reply_;
      }) {}

void FakeAudioDb::set_reply(FakeReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

std::vector<std::string> FakeAudioDb::targets() {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) out.push_back(r.target);
  return out;
}

}  // namespace svt::test
