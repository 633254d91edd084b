#include "platform/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/io_error.hpp"

namespace fs = std::filesystem;

namespace svt::platform {
namespace {

// The abstract socket's address: a digest of the folder's path keeps it within the
// address's room whatever the path's length.
sockaddr_un door_address(const fs::path& data_dir, socklen_t& len) {
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(data_dir, ec);
  if (ec) dir = data_dir;
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : dir.string()) h = (h ^ c) * 1099511628211ull;
  char name[64];
  int n = std::snprintf(name, sizeof name, "com.sorvanta.desktop/%016llx", static_cast<unsigned long long>(h));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name, static_cast<std::size_t>(n));  // sun_path[0] = 0: abstract
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(n));
  return a;
}

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<std::optional<InstanceLock>, std::string> InstanceLock::take(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return tl::unexpected(io_error_text(ec));
  fs::path file = data_dir / kInstanceLockFile;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(io_error_text(errno));
  InstanceLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    return tl::unexpected(io_error_text(errno));
  }
  return std::optional<InstanceLock>(std::move(lock));
}

tl::expected<void, std::string> InstanceLock::check_room() const {
  // The database's log index alone takes 32 KiB and each logged page 16 KiB: a folder
  // that cannot give this much would refuse the first save.
  constexpr off_t kRoom = 256 * 1024;
  // Reserved on the lock file itself (ours alone) and given back at once; the space is
  // really taken, so a file system that promises room it lacks says so here.
  int rc;
  do rc = ::posix_fallocate(fd_, 0, kRoom);
  while (rc == EINTR);
  while (::ftruncate(fd_, 0) != 0 && errno == EINTR) {
  }
  if (rc != 0) return tl::unexpected(io_error_text(rc));
  return {};
}

void listen_for_second_window(const fs::path& data_dir, std::function<bool()> present) {
  socklen_t len = 0;
  sockaddr_un a = door_address(data_dir, len);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  try {
    std::thread([fd, present = std::move(present)] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        if (present()) (void)!::write(c, "ok\n", 3);
        ::close(c);
      }
    }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
  }
}

bool ask_running_window(const fs::path& data_dir) {
  socklen_t len = 0;
  sockaddr_un a = door_address(data_dir, len);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
    // An interrupted wait is waited again: it is not the window's silence.
    char buf[3];
    std::size_t got = 0;
    while (got < sizeof buf) {
      ssize_t r = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    answered = got == sizeof buf && std::memcmp(buf, "ok\n", 3) == 0;
  }
  ::close(fd);
  return answered;
}

}  // namespace svt::platform
