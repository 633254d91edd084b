#include "platform/json_text.hpp"

#include <charconv>
#include <cstring>
#include <cmath>

#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "platform/utf8.hpp"

namespace svt {

namespace {
constexpr std::uint8_t kReadySubtype = 0x53;

// Skips, eight bytes at a time, the bytes a string writes as they are (no quotation mark,
// backslash or control character); answers where the first other byte is, or the end.
std::size_t plain_run_end(std::string_view s, std::size_t i) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Any byte below 0x20 sets its high bit here (bytes of 0x80 and above never do; a
    // borrow can only flag bytes above one that is flagged already).
    std::uint64_t control = (w - ones * 0x20) & ~w & highs;
    if (control | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) break;
  }
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return i;
}
}

void JsonText::string(std::string_view s) {
  if (!is_valid_utf8(s)) {
    // The rare text with broken bytes: replaced as the file writer replaces them.
    std::string text;
    write_json_string(text, s);
    raw(text);
    return;
  }
  static const char* hex = "0123456789abcdef";
  room(s.size() + 2);  // escapes, the rare case, make their own room
  buf_.push_back('"');
  std::size_t run = 0;
  auto flush = [&](std::size_t end) {
    room(end - run);
    if (end > run) buf_.insert(buf_.end(), s.begin() + static_cast<std::ptrdiff_t>(run), s.begin() + static_cast<std::ptrdiff_t>(end));
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    i = plain_run_end(s, i);
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    flush(i);
    run = i + 1;
    switch (c) {
      case '"': raw("\\\""); break;
      case '\\': raw("\\\\"); break;
      case '\b': raw("\\b"); break;
      case '\f': raw("\\f"); break;
      case '\n': raw("\\n"); break;
      case '\r': raw("\\r"); break;
      case '\t': raw("\\t"); break;
      default: {
        char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        raw(std::string_view(e, 6));
      }
    }
  }
  flush(s.size());
  raw('"');
}

void JsonText::number(std::int64_t i) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, i);
  raw(std::string_view(b, static_cast<std::size_t>(r.ptr - b)));
}

void JsonText::number(std::uint64_t u) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, u);
  raw(std::string_view(b, static_cast<std::size_t>(r.ptr - b)));
}

void JsonText::number(double d) {
  raw(json_float_text(d));
}

void JsonText::value(const Json& v) {
  if (platform::is_ready_json(v)) return raw(platform::ready_text(v));
  raw(dump_compact(v));
}

std::string dump_compact(const Json& v) {
  if (platform::is_ready_json(v)) return std::string(platform::ready_text(v));
  return write_json(v, JsonLayout::compact, JsonKeyOrder::insertion);
}

namespace platform {

Json ready_json(JsonText&& text) { return Json::binary(text.take(), kReadySubtype); }

bool is_ready_json(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kReadySubtype;
}

std::string_view ready_text(const Json& v) {
  if (!is_ready_json(v)) return {};
  const auto& b = v.get_binary();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

std::vector<std::uint8_t>& ready_bytes(Json& v) { return v.get_binary(); }

Json answer_value(Json v) {
  if (!is_ready_json(v)) return v;
  auto parsed = parse_json(ready_text(v));
  return parsed ? std::move(*parsed) : Json(nullptr);
}

}  // namespace platform
}  // namespace svt
