#include "platform/io_error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file.hpp"
#include "platform/memory.hpp"

namespace svt {

std::string io_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may answer a static text instead of filling the buffer.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return io_error_text(ec.value());
  }
  return ec.message();
}

tl::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path, std::size_t room_after) {
  // Opened as every read of a name is: a named pipe or a device there is refused, not
  // waited on or read without end.
  auto opened = platform::open_file(path, platform::OpenFor::read);
  if (!opened) return tl::unexpected(io_error_text(opened.error()));
  int fd = opened->release();
  // Sized once from the file's length (a file that grows meanwhile is still read whole),
  // and read straight into its place.
  struct stat st {};
  std::size_t expected = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  constexpr std::size_t kChunk = 64 * 1024;
  std::string out;
  platform::reserve_large(out, expected + room_after + 1);
  for (;;) {
    if (out.size() == out.capacity()) platform::reserve_large(out, 2 * out.capacity() + kChunk);
    const std::size_t used = out.size();
    out.resize(out.capacity());
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    int e = errno;
    out.resize(used + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n < 0) {
      if (e == EINTR) continue;
      ::close(fd);
      return tl::unexpected(io_error_text(e));
    }
    if (n == 0) break;
  }
  ::close(fd);
  platform::reserve_large(out, out.size() + room_after);
  return out;
}

}  // namespace svt
