/*
 * Fills a buffer from the kernel's getrandom and spells each byte as two hex digits, high half
 * first: 0xa7 becomes "a7".
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "platform/io_error.hpp"

namespace svt::platform {

tl::expected<std::string, std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < raw.size()) {
    // One call may give fewer bytes than asked, or be interrupted by a signal, hence the loop.
    ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(io_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace svt::platform
