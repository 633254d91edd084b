/*
 * Checks, repairs and walks UTF-8 text, with utf8_sequence_at as the one place that decides what a
 * valid sequence is. The other functions step through the bytes by the size of its result: a
 * positive one is a whole sequence, a negative one the bad bytes to pass over. As it is never
 * zero, each such loop moves forward and ends. Trimming and splitting decode through
 * utf8_code_point_at and return views, which last only as long as the caller's text.
 */
#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace svt {

// Length of the valid UTF-8 sequence at i, or the number of bytes that form its invalid
// maximal prefix (at least 1) as a negative number.
int utf8_sequence_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  // The first byte is read without a bounds check, so i must be less than s.size().
  unsigned c0 = b(i);
  if (c0 < 0x80) return 1;
  int need;
  // These bounds hold for the second byte only; later ones take 0x80 to 0xBF. Narrowing them by
  // lead byte refuses overlong forms (0xE0, 0xF0), surrogates (0xED) and values past U+10FFFF
  // (0xF4).
  unsigned lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) need = 1;
  else if (c0 == 0xE0) need = 2, lo = 0xA0;
  else if ((c0 >= 0xE1 && c0 <= 0xEC) || c0 == 0xEE || c0 == 0xEF) need = 2;
  else if (c0 == 0xED) need = 2, hi = 0x9F;
  else if (c0 == 0xF0) need = 3, lo = 0x90;
  else if (c0 >= 0xF1 && c0 <= 0xF3) need = 3;
  else if (c0 == 0xF4) need = 3, hi = 0x8F;
  else return -1;
  // k counts the bytes accepted so far, lead included, so it is also the length of the bad prefix.
  // E6 97 followed by "z" fails at k = 2 and gives -2, leaving the "z" to be read on its own.
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    unsigned c = b(i + k);
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) return -k;
  }
  return need + 1;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Plain ASCII, the bulk of most texts, eight bytes at a time.
    std::uint64_t w;
    // The mask picks the top bit of each of the eight bytes, so the test does not depend on byte
    // order. memcpy allows a start at any alignment. If one byte is not ASCII, the loop takes a
    // single sequence and tries again.
    if (i + 8 <= bytes.size() && (std::memcpy(&w, bytes.data() + i, 8), (w & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    int n = utf8_sequence_at(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    int n = utf8_sequence_at(bytes, i);
    if (n < 0) {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    } else {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    }
  }
  return out;
}

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    int n = utf8_sequence_at(bytes, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    auto k = static_cast<std::size_t>(-n);
    auto lead = static_cast<unsigned char>(bytes[i]);
    bool valid_lead = lead >= 0xC2 && lead <= 0xF4;
    // Incomplete means that the text ended while the sequence could still have been completed. A
    // wrong byte always sits at i + k inside the text, so ED A0 at the very end is still reported
    // as invalid, with k = 1.
    if (valid_lead && i + k >= bytes.size()) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    }
    return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

// One invalid sequence makes the whole text read as Windows-1252, including parts that were valid
// UTF-8.
std::string utf8_or_windows_1252(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  // 0x80..0x9F; 0 marks the undefined ones (0x81, 0x8D, 0x8F, 0x90, 0x9D).
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    unsigned c = static_cast<unsigned char>(ch);
    // Bytes from 0xA0 up already equal their code points, and undefined ones keep their number. So
    // 0x80 becomes U+20AC in three bytes, and 0xE9 becomes C3 A9 in two. No table value needs a
    // fourth byte.
    if (c >= 0x80 && c < 0xA0 && kHigh[c - 0x80] != 0) c = kHigh[c - 0x80];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::pair<char32_t, std::size_t> utf8_code_point_at(std::string_view s, std::size_t i) {
  int n = utf8_sequence_at(s, i);
  if (n < 0) return {0xFFFD, static_cast<std::size_t>(-n)};
  auto c0 = static_cast<unsigned char>(s[i]);
  // Masks the length marker off the lead byte; each later byte then adds six bits. E6 97 A5 goes
  // 0x6, 0x197, 0x65E5.
  char32_t cp = n == 1 ? c0 : n == 2 ? (c0 & 0x1F) : n == 3 ? (c0 & 0x0F) : (c0 & 0x07);
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, static_cast<std::size_t>(n)};
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_view(std::string_view text) {
  // b equal to the size means that no visible character has been found yet. If none is, e stays 0
  // and the result is empty. The scan runs forward only, moving e past each visible character, so
  // inner white space is kept.
  std::size_t b = text.size(), e = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = utf8_code_point_at(text, i);
    if (!is_unicode_whitespace(cp)) {
      if (b == text.size()) b = i;
      e = i + len;
    }
    i += len;
  }
  return b < e ? text.substr(b, e - b) : std::string_view();
}

bool is_blank(std::string_view text) { return trim_unicode_view(text).empty(); }

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0, start = 0;
  bool in_piece = false;
  while (i < text.size()) {
    auto [cp, len] = utf8_code_point_at(text, i);
    if (is_unicode_whitespace(cp)) {
      // Pushing only when a piece is open keeps leading, trailing and repeated white space from
      // yielding empty pieces.
      if (in_piece) pieces.push_back(text.substr(start, i - start));
      in_piece = false;
    } else if (!in_piece) {
      in_piece = true;
      start = i;
    }
    i += len;
  }
  if (in_piece) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace svt
