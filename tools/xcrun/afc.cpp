/*
 * Turns file operations on the phone into request and answer packets over a borrowed Link, one at
 * a time. The public methods pack their arguments into the fixed part, as NUL-ended paths or
 * little-endian numbers, and name the answer operation they expect. Then exchange numbers the
 * packet, sends it and checks what comes back. A nonzero status from the phone is returned
 * unchanged, while a cut connection or an answer that fails a check gives a negative code.
 */
#include "tools/xcrun/afc.hpp"

#include <cstring>

namespace xcrun {
namespace {

constexpr char kMagic[] = "CFA6LPAA";
constexpr std::uint64_t kHeader = 40;

constexpr std::uint64_t kStatus = 0x01, kData = 0x02, kReadDirectory = 0x03, kRemovePath = 0x08,
                        kMakeDirectory = 0x09, kFileInfo = 0x0A, kFileOpen = 0x0D, kFileOpenResult = 0x0E,
                        kFileRead = 0x0F, kFileWrite = 0x10, kFileClose = 0x14, kRenamePath = 0x18;

void put_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t le64(const char* p) {
  std::uint64_t v = 0;
  // Starts at the last byte so that p[0] ends lowest. The cast keeps a byte of 0x80 or more from
  // sign-extending over the bytes already gathered.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string le64_text(std::uint64_t v) {
  std::string out;
  put_le64(out, v);
  return out;
}

// The extra one takes in the NUL that c_str() guarantees; in a rename it is what separates the two
// paths.
std::string c_string(const std::string& s) { return std::string(s.c_str(), s.size() + 1); }

// NUL-terminated strings, one after another.
std::vector<std::string> strings_of(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\0', at);
    // A last string without its NUL is still taken, up to the end of the bytes.
    if (end == std::string::npos) end = bytes.size();
    out.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

AfcCode Afc::exchange(std::uint64_t op, const std::string& fixed, std::string_view data, std::uint64_t answer_op,
                      std::string* answer) {
  const std::uint64_t packet = ++packet_;
  std::string head(kMagic, 8);
  // Writing 100 bytes has a fixed part of 8 (the handle), so the whole length is 148 and the
  // second length 48.
  put_le64(head, kHeader + fixed.size() + data.size());
  put_le64(head, kHeader + fixed.size());
  put_le64(head, packet);
  put_le64(head, op);
  head += fixed;
  if (!link_.send(head) || !link_.send(data)) return kAfcLost;

  char reply[kHeader];
  if (!link_.receive(reply, sizeof reply)) return kAfcLost;
  const std::uint64_t entire = le64(reply + 8), this_length = le64(reply + 16), number = le64(reply + 24),
                      reply_op = le64(reply + 32);
  // The two length tests together prove that entire is at least 40, so the subtraction after them
  // cannot wrap, and the bound is tested before body is allocated.
  if (std::memcmp(reply, kMagic, 8) != 0 || number != packet || this_length < kHeader || this_length > entire ||
      entire - kHeader > kAfcBound)
    return kAfcGarbled;
  std::string body(entire - kHeader, '\0');
  if (!link_.receive(body.data(), body.size())) return kAfcLost;
  if (reply_op == kStatus) {
    // The status lies in the fixed part; eight bytes there also mean that body holds what le64
    // reads.
    if (this_length - kHeader < 8) return kAfcGarbled;
    std::uint64_t status = le64(body.data());
    // Keeps the phone's codes positive in the signed AfcCode, apart from kAfcLost and kAfcGarbled.
    if (status > 0xFFFF) return kAfcGarbled;
    if (status != 0) return static_cast<AfcCode>(status);
    // A bare success where bytes were expected counts as an empty answer: file_read reports 0
    // bytes, while file_open finds no handle in it and returns kAfcGarbled.
    if (answer != nullptr) answer->clear();
    return kAfcOk;
  }
  if (reply_op != answer_op || answer == nullptr) return kAfcGarbled;
  *answer = std::move(body);
  return kAfcOk;
}

AfcCode Afc::file_info(const std::string& path, std::vector<std::string>& pairs) {
  std::string answer;
  AfcCode e = exchange(kFileInfo, c_string(path), {}, kData, &answer);
  if (e == kAfcOk) pairs = strings_of(answer);
  return e;
}

AfcCode Afc::read_directory(const std::string& path, std::vector<std::string>& names) {
  std::string answer;
  AfcCode e = exchange(kReadDirectory, c_string(path), {}, kData, &answer);
  if (e == kAfcOk) names = strings_of(answer);
  return e;
}

AfcCode Afc::make_directory(const std::string& path) { return exchange(kMakeDirectory, c_string(path), {}, kStatus, nullptr); }

AfcCode Afc::remove_path(const std::string& path) { return exchange(kRemovePath, c_string(path), {}, kStatus, nullptr); }

AfcCode Afc::rename_path(const std::string& from, const std::string& to) {
  return exchange(kRenamePath, c_string(from) + c_string(to), {}, kStatus, nullptr);
}

AfcCode Afc::file_open(const std::string& path, std::uint64_t mode, std::uint64_t& handle) {
  std::string answer;
  AfcCode e = exchange(kFileOpen, le64_text(mode) + c_string(path), {}, kFileOpenResult, &answer);
  if (e != kAfcOk) return e;
  if (answer.size() < 8) return kAfcGarbled;
  handle = le64(answer.data());
  return kAfcOk;
}

AfcCode Afc::file_write(std::uint64_t handle, const char* data, std::uint32_t n) {
  return exchange(kFileWrite, le64_text(handle), std::string_view(data, n), kStatus, nullptr);
}

AfcCode Afc::file_read(std::uint64_t handle, char* out, std::uint32_t want, std::uint32_t& got) {
  std::string answer;
  AfcCode e = exchange(kFileRead, le64_text(handle) + le64_text(want), {}, kData, &answer);
  if (e != kAfcOk) return e;
  // More than was asked for is no answer to this read.
  if (answer.size() > want) return kAfcGarbled;
  std::memcpy(out, answer.data(), answer.size());
  got = static_cast<std::uint32_t>(answer.size());
  return kAfcOk;
}

AfcCode Afc::file_close(std::uint64_t handle) { return exchange(kFileClose, le64_text(handle), {}, kStatus, nullptr); }

}  // namespace xcrun
