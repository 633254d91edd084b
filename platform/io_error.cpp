#include "platform/io_error.hpp"

#include <cstring>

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

}  // namespace svt
