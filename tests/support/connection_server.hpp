#pragma once
// The socket loop the stream doubles share (the phone app, usbmuxd): it accepts on a
// listening socket and serves every connection on a thread of its own, so a stalled
// connection never holds up the next one.
//
// - The connection's descriptor is closed when its handler returns.
// - Idle threads wait in accept themselves, so the thread the system wakes serves the
//   connection without handing it on; a new thread starts only when none is left
//   waiting. A run of short connections (a benchmark's hundreds of uploads) pays neither
//   a thread start nor a hand-off for each, which a real phone or usbmuxd does not pay.
// - stop() shuts down the listener and every descriptor still open (the connections and
//   whatever a handler registered with track()), which wakes threads blocked in accept
//   or a read, then joins all.
//
// Thread-safe. The owner keeps its own records and its own "stopping" flag for waits of
// its handlers (stalls); it calls stop() first in its destructor, before anything the
// handlers use goes away.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.hpp"

namespace svt::test {

class ConnectionServer {
 public:
  using Handler = std::function<void(int fd, const platform::SocketAddress& peer)>;

  // Takes ownership of the listening socket and starts accepting.
  ConnectionServer(int listener, Handler handler);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  void stop();
  // An extra descriptor to cut at stop() (the far side of a relay). False when stopping:
  // the caller keeps it and closes it itself.
  bool track(int fd);
  // Unregisters a descriptor given to track() and closes it.
  void close(int fd);

 private:
  void work();

  int listener_ = -1;
  Handler handler_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::size_t idle_ = 0;  // threads waiting in accept
  std::vector<std::thread> workers_;
};

// Whole writes and reads on a raw descriptor: false when the peer has gone.
bool send_all(int fd, std::string_view bytes);
bool recv_exact(int fd, char* buf, std::size_t n);

// Copies bytes both ways between two connected stream sockets until both directions have
// ended, passing each end on as a half-close (as a TCP relay would). `a_to_b_first`: bytes
// already read from a, sent to b before anything else. The bytes move through a pipe in
// the kernel (splice), never through our memory, as a fast daemon would move them.
// True when both directions came to their ends (a's too), false after a failure.
bool relay(int a, int b, std::string_view a_to_b_first = {});

}  // namespace svt::test
