#pragma once
// AFC, the phone's file protocol, over a Link that house_arrest has turned into one: a
// 40-byte header ("CFA6LPAA", then the whole length, the length of header and fixed part,
// the packet number and the operation, each a little-endian 64-bit number), the fixed part
// of the operation, and its data. Every answer is checked before its bytes are taken: the
// magic, the packet number of the request, header length at least the header and at most
// the whole, and the whole within kAfcBound.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/xcrun/link.hpp"

namespace xcrun {

// The largest data of one AFC answer taken from the phone.
inline constexpr std::uint64_t kAfcBound = 64ull << 20;

// The phone's status codes (0 success, 8 not found, 18 no space left, ...), and two of
// our own for an exchange that did not come back whole.
using AfcCode = std::int64_t;
inline constexpr AfcCode kAfcOk = 0;
inline constexpr AfcCode kAfcNotFound = 8;
inline constexpr AfcCode kAfcLost = -1;     // the connection ended
inline constexpr AfcCode kAfcGarbled = -2;  // an answer out of its bounds or not the one asked for

// The file modes of an open.
inline constexpr std::uint64_t kAfcReadOnly = 1;
inline constexpr std::uint64_t kAfcWriteOnly = 3;  // created, truncated

class Afc {
 public:
  explicit Afc(Link& link) : link_(link) {}

  // "key", "value", ... of the file's information.
  AfcCode file_info(const std::string& path, std::vector<std::string>& pairs);
  AfcCode read_directory(const std::string& path, std::vector<std::string>& names);
  AfcCode make_directory(const std::string& path);
  AfcCode remove_path(const std::string& path);
  AfcCode rename_path(const std::string& from, const std::string& to);
  AfcCode file_open(const std::string& path, std::uint64_t mode, std::uint64_t& handle);
  AfcCode file_write(std::uint64_t handle, const char* data, std::uint32_t n);
  // At most `want` bytes (0 at the end of the file).
  AfcCode file_read(std::uint64_t handle, char* out, std::uint32_t want, std::uint32_t& got);
  AfcCode file_close(std::uint64_t handle);

 private:
  // Sends one request and takes its answer: the status it carries, or, for an answer of
  // operation `answer_op`, its bytes (fixed part and data together) in `answer`.
  AfcCode exchange(std::uint64_t op, const std::string& fixed, std::string_view data, std::uint64_t answer_op,
                   std::string* answer);

  Link& link_;
  std::uint64_t packet_ = 0;
};

}  // namespace xcrun
