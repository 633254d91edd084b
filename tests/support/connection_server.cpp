#include "tests/support/connection_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace svt::test {

ConnectionServer::ConnectionServer(int listener, Handler handler) : listener_(listener), handler_(std::move(handler)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listener_);
    throw std::runtime_error(std::string("connection server: ") + std::strerror(errno));
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectionServer::~ConnectionServer() { stop(); }

void ConnectionServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Wake every handler blocked in a read.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  // The acceptor has ended: nobody adds a worker any more.
  for (auto& w : workers_) w.join();
  for (const auto& a : waiting_) ::close(a.fd);
  waiting_.clear();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

bool ConnectionServer::track(int fd) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  open_fds_.push_back(fd);
  return true;
}

void ConnectionServer::close(int fd) {
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

void ConnectionServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&storage), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    platform::SocketAddress peer;
    peer.storage = storage;
    peer.len = len;
    std::unique_lock lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    waiting_.push_back(Accepted{fd, peer});
    if (idle_ >= waiting_.size()) {
      lock.unlock();
      cv_.notify_one();
    } else {
      workers_.emplace_back([this] { work(); });
    }
  }
}

void ConnectionServer::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    --idle_;
    if (stopping_) return;  // stop() closes what still waits
    Accepted next = waiting_.front();
    waiting_.pop_front();
    lock.unlock();
    handler_(next.fd, next.peer);
    lock.lock();
    std::erase(open_fds_, next.fd);
    ::close(next.fd);
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool recv_exact(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void relay(int a, int b) {
  // One buffer per worker thread, large enough to take a socket's whole queue at once.
  thread_local std::vector<char> buf(1 << 20);
  bool open[2] = {true, true};  // a -> b, b -> a
  while (open[0] || open[1]) {
    pollfd fds[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0}, {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int side = 0; side < 2; ++side) {
      if (fds[side].revents == 0) continue;
      int from = side == 0 ? a : b;
      int to = side == 0 ? b : a;
      ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !send_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
        // This direction is done: pass the end on.
        ::shutdown(to, SHUT_WR);
        open[side] = false;
        if (n < 0) return;
      }
    }
  }
}

}  // namespace svt::test
