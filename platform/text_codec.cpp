/*
 * Turns text into and out of percent escapes, reads unsigned decimals and lowers ASCII letters,
 * byte by byte against fixed ASCII ranges. The two public encoders share one routine and differ
 * only in the digit table they pass, while the decoder takes digits of either case through
 * hex_value. Nothing is kept between calls.
 */
#include "platform/text_codec.hpp"

namespace svt::platform {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_encode(std::string_view text, const char* digits) {
  std::string out;
  out.reserve(text.size() * 3);
  // The unsigned type matters: as a signed char, byte 0xC3 would be negative and c >> 4 would
  // index before the digit table. Here it gives digits 12 and 3, so "%C3".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool refused_in_file_names(char c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow wraps silently. At v =
    // 1844674407370955161, d = 5 just fits and d = 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string percent_encode_upper(std::string_view text) { return percent_encode(text, "0123456789ABCDEF"); }
std::string percent_encode_lower(std::string_view text) { return percent_encode(text, "0123456789abcdef"); }

std::optional<std::string> percent_decode(std::string_view text, BadEscape bad) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%2" i is 1 and i + 2 equals the size, so hi and
    // lo become -1 without a read past the end.
    int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi >= 0 && lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (bad == BadEscape::keep) {
      // Only the "%" is consumed; the bytes after it are read again as ordinary text or as a new
      // escape.
      out.push_back('%');
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace svt::platform
