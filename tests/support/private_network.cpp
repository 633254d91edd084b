#include "tests/support/private_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace svt::test {
namespace {

bool enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "note: no network namespace of its own for this test process (%s); it shares loopback\n",
                 std::strerror(errno));
    return false;
  }
  // A new namespace starts with its loopback interface down.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  if (!up) std::fprintf(stderr, "note: the test's loopback interface could not be brought up\n");
  return up;
}

// Before main, while the process has a single thread: every thread and child started
// later lives in the new namespace.
const bool g_private = enter_private_network();

}  // namespace

bool in_private_network() { return g_private; }

}  // namespace svt::test
