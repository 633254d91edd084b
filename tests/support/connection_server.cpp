#include "tests/support/connection_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace svt::test {

ConnectionServer::ConnectionServer(int listener, Handler handler) : listener_(listener), handler_(std::move(handler)) {
  std::lock_guard lock(mutex_);
  workers_.emplace_back([this] { work(); });
}

ConnectionServer::~ConnectionServer() { stop(); }

void ConnectionServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Wake every handler blocked in a read, and every thread blocked in accept.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    ::shutdown(listener_, SHUT_RDWR);
  }
  // Stopping: nobody adds a worker any more.
  for (auto& w : workers_) w.join();
  ::close(listener_);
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

void ConnectionServer::work() {
  // Every idle worker waits in accept itself: the one the system wakes serves the
  // connection, with no hand-off to another thread. The last idle one to take a
  // connection starts a successor first, so one always waits.
  //
  // A splice to a peer that has gone raises SIGPIPE (it takes no MSG_NOSIGNAL): held for
  // these threads, whose writes then simply fail.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    ++idle_;
    lock.unlock();
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&storage), &len, SOCK_CLOEXEC);
    int error = errno;
    lock.lock();
    --idle_;
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // Out of descriptors or an aborted handshake: try again, without spinning.
      if (error != EINTR && error != ECONNABORTED) {
        lock.unlock();
        ::poll(nullptr, 0, 1);
        lock.lock();
      }
      continue;
    }
    open_fds_.push_back(fd);
    if (idle_ == 0) workers_.emplace_back([this] { work(); });
    lock.unlock();
    platform::SocketAddress peer;
    peer.storage = storage;
    peer.len = len;
    handler_(fd, peer);
    lock.lock();
    std::erase(open_fds_, fd);
    ::close(fd);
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

namespace {

// A pipe of this thread's, kept from one relay to the next; one left holding bytes (a
// direction cut mid-copy) is replaced.
class RelayPipe {
 public:
  ~RelayPipe() { reset(); }
  bool ready() {
    if (fds_[0] >= 0) return true;
    if (::pipe2(fds_, O_CLOEXEC) != 0) return false;
    // Room for a socket's whole queue at once; the default stays when refused.
    (void)::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
    return true;
  }
  void reset() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[0] = fds_[1] = -1;
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// One pass of a direction: what `from` holds now, moved on to `to`. The bytes read (0 at
// the end of the stream), or -1 with errno (EPIPE when `to` took not all of them).
ssize_t splice_once(int from, int to, RelayPipe& pipe) {
  ssize_t n = ::splice(from, nullptr, pipe.write_end(), nullptr, 1 << 20, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n <= 0) return n;
  std::size_t held = static_cast<std::size_t>(n);
  while (held > 0) {
    ssize_t m = ::splice(pipe.read_end(), nullptr, to, nullptr, held, SPLICE_F_MOVE);
    if (m < 0 && errno == EINTR) continue;
    if (m <= 0) {
      pipe.reset();
      errno = EPIPE;
      return -1;
    }
    held -= static_cast<std::size_t>(m);
  }
  return n;
}

}  // namespace

bool relay(int a, int b, std::string_view a_to_b_first) {
  thread_local RelayPipe pipes[2];  // a -> b, b -> a
  bool open[2] = {true, true};
  bool ended[2] = {false, false};  // the direction's source reached its end
  if (!a_to_b_first.empty() && !send_all(b, a_to_b_first)) {
    ::shutdown(b, SHUT_WR);
    open[0] = false;
  }
  const bool spliced = pipes[0].ready() && pipes[1].ready();
  // Without pipes (out of descriptors), through a buffer of ours.
  thread_local std::vector<char> buf;
  if (!spliced) buf.resize(1 << 20);
  while (open[0] || open[1]) {
    pollfd fds[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0}, {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int side = 0; side < 2; ++side) {
      if (fds[side].revents == 0) continue;
      int from = side == 0 ? a : b;
      int to = side == 0 ? b : a;
      ssize_t n = 0;
      bool passed = false;
      if (spliced) {
        n = splice_once(from, to, pipes[side]);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        passed = n > 0;
        ended[side] = n == 0;
        if (n < 0 && errno == EPIPE) n = 0;  // the reading side is fine: end this direction only
      } else {
        n = ::recv(from, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        ended[side] = n == 0;
        passed = n > 0 && send_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n)));
      }
      if (!passed) {
        // This direction is done: pass the end on.
        ::shutdown(to, SHUT_WR);
        open[side] = false;
        if (n < 0) return false;
      }
    }
  }
  return ended[0] && ended[1];
}

}  // namespace svt::test
