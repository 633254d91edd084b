/*
 * Converts bytes to and from base64 and reads the system clock as Unix seconds. Encoding and
 * decoding share one alphabet, from which the decoding table is computed at compile time, so the
 * two cannot drift apart.
 */
#include "shell/helpers.hpp"

#include <array>
#include <chrono>

namespace svt {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decode_table() {
  std::array<int, 256> t{};
  // -1 marks a byte outside the alphabet; zero could not, being the value of "A".
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}

constexpr auto kDecode = decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Three bytes are regrouped as four six-bit indexes: "abc" is 61 62 63, giving 24, 22, 9 and 35,
  // so "YWJj". One or two bytes left over are padded with "=" below.
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned x1 = at(i), x2 = at(i + 1), x3 = at(i + 2);
    out += kAlphabet[x1 >> 2];
    out += kAlphabet[((x1 & 3) << 4) | (x2 >> 4)];
    out += kAlphabet[((x2 & 15) << 2) | (x3 >> 6)];
    out += kAlphabet[x3 & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 2) {
    unsigned x1 = at(i), x2 = at(i + 1);
    out += kAlphabet[x1 >> 2];
    out += kAlphabet[((x1 & 3) << 4) | (x2 >> 4)];
    out += kAlphabet[(x2 & 15) << 2];
    out += '=';
  } else if (rest == 1) {
    unsigned x1 = at(i);
    out += kAlphabet[x1 >> 2];
    out += kAlphabet[(x1 & 3) << 4];
    out += "==";
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char ch : text) {
    // kept holds six-bit values, not characters. "=" is outside the alphabet and is dropped too,
    // so padding ends nothing: "YW", "=" and "Jj" in a row still join into one group.
    int v = kDecode[static_cast<unsigned char>(ch)];
    if (v >= 0) kept += static_cast<char>(v);
  }
  std::string out;
  out.reserve(3 * kept.size() / 4);
  for (std::size_t i = 0; i < kept.size(); i += 4) {
    // A short last group gives what bits it has: two values make one byte and three make two. A
    // lone value still makes one byte, shifted up with zeros: "Y" is 24, giving 0x60.
    std::size_t n = std::min<std::size_t>(4, kept.size() - i);
    unsigned c1 = static_cast<unsigned char>(kept[i]);
    unsigned c2 = n > 1 ? static_cast<unsigned char>(kept[i + 1]) : 0;
    unsigned c3 = n > 2 ? static_cast<unsigned char>(kept[i + 2]) : 0;
    unsigned c4 = n > 3 ? static_cast<unsigned char>(kept[i + 3]) : 0;
    out += static_cast<char>(((c1 << 2) | (c2 >> 4)) & 255);
    if (n >= 3) out += static_cast<char>(((c2 << 4) | (c3 >> 2)) & 255);
    if (n == 4) out += static_cast<char>(((c3 << 6) | c4) & 255);
  }
  return out;
}

tl::expected<std::uint64_t, std::string> current_epoch_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
  // huge number.
  if (since.count() < 0) return tl::unexpected(std::string("second time provided was later than self"));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace svt
