/*
 * Turns `Json` values, strings and numbers into JSON text. TreeWriter walks a value recursively
 * and hands strings, integers and floats to the helpers above it, which write to a sink: either a
 * std::string or a JsonText. Since both targets share the helpers, a value reads the same in
 * either for the same layout and key order. A binary value tagged as ready text is copied in
 * unchanged, and the functions at the end make, recognise and read back such values.
 */
#include "platform/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/json_reader.hpp"
#include "platform/utf8.hpp"

namespace svt {

namespace {

// The tag `ready_json` sets and `is_ready_json` looks for; the two have to agree.
constexpr std::uint8_t kReadySubtype = 0x53;

// Where the text goes: a string (files, small answers) or a JsonText (large answers).
struct StringSink {
  std::string& out;
  void put(std::string_view s) { out.append(s); }
  void put(char c) { out.push_back(c); }
};
struct TextSink {
  JsonText& out;
  void put(std::string_view s) { out.raw(s); }
  void put(char c) { out.raw(c); }
};

// Skips, eight bytes at a time, the bytes a string writes as they are (no quotation mark,
// backslash or control character); answers where the first other byte is, or the end.
std::size_t plain_run_end(std::string_view s, std::size_t i) {
  // Multiplying `ones` by a byte repeats it in all eight places, and the XOR below turns each
  // matching byte into zero, which `has_zero` detects. For the control test, 0x0A minus 0x20 gives
  // 0xEA, whose high bit is set, while 'a' (0x61) gives 0x41 and passes.
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    // Copied because the position in the string need not be aligned for a 64-bit read.
    std::memcpy(&w, s.data() + i, 8);
    // Any byte below 0x20 sets its high bit here (bytes of 0x80 and above never do; a
    // borrow can only flag bytes above one that is flagged already).
    std::uint64_t control = (w - ones * 0x20) & ~w & highs;
    // This only tells that the block holds such a byte; the loop below finds which one, and also
    // covers a tail shorter than eight bytes.
    if (control | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) break;
  }
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return i;
}

// Copies plain stretches whole and stops only at bytes that need an escape. For a"b the first stop
// is at 1: "a" is copied, the escape written and `run` set to 2; the next search reaches the end,
// and "b" is copied after the loop.
template <class Sink>
void put_escaped(Sink& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.put('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = plain_run_end(s, 0); i < s.size(); i = plain_run_end(s, run)) {
    out.put(s.substr(run, i - run));
    run = i + 1;
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      case '\b': out.put("\\b"); break;
      case '\f': out.put("\\f"); break;
      case '\n': out.put("\\n"); break;
      case '\r': out.put("\\r"); break;
      case '\t': out.put("\\t"); break;
      default: {
        const char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        out.put(std::string_view(e, 6));
      }
    }
  }
  out.put(s.substr(run));
  out.put('"');
}

// Valid text is written without a copy; other text is repaired first, so the output is valid UTF-8
// either way.
template <class Sink>
void put_string(Sink& out, std::string_view s) {
  if (is_valid_utf8(s)) return put_escaped(out, s);
  put_escaped(out, utf8_lossy(s));  // the rare text with broken bytes
}

// The text of a floating-point number, written into `out` (room for 32); its length.
std::size_t float_text(double value, char* out) {
  // JSON has no form for NaN and the infinities, so they become null. The result has no
  // terminating zero here or below; callers go by the length.
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  // Shortest round-trip digits and exponent, then laid out as the header says.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* s = sci;
  char* o = out;
  // The sign is copied first and the rest works on bare digits; negative zero thus comes out as
  // -0.0.
  if (*s == '-') *o++ = *s++;
  char digits[24];
  int length = 0;
  for (; s < r.ptr && *s != 'e'; ++s)
    if (*s != '.') digits[length++] = *s;
  ++s;  // past 'e'
  const bool negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  int exp10 = 0;
  for (; s < r.ptr; ++s) exp10 = exp10 * 10 + (*s - '0');
  if (negative) exp10 = -exp10;
  auto put = [&](const char* p, int n) {
    std::memcpy(o, p, static_cast<std::size_t>(n));
    o += n;
  };
  if (length == 1 && digits[0] == '0') {
    put("0.0", 3);
    return static_cast<std::size_t>(o - out);
  }
  // 1234.5 arrives as 1.2345e+03, which gives the digits 12345, an exponent of 3 and kk = 4.
  const int kk = exp10 + 1;  // the decimal point sits after kk digits
  // Whole numbers are filled up with zeros and keep a ".0" that marks them as floating: 100 has
  // the digit 1 and kk = 3, giving 100.0. The limit of 16 makes 1e15 the last power of ten written
  // out; the next is 1e16.
  if (length <= kk && kk <= 16) {
    put(digits, length);
    for (int i = length; i < kk; ++i) *o++ = '0';
    put(".0", 2);
  } else if (0 < kk && kk <= 16) {
    // With kk = 4 the digits 12345 split into 1234 and 5.
    put(digits, kk);
    *o++ = '.';
    put(digits + kk, length - kk);
  } else if (-5 < kk && kk <= 0) {
    // 0.00012 has the digits 12 and kk = -3, so three zeros follow the point. 0.00001 (kk = -4)
    // still comes here, while 0.000001 is written as 1e-6.
    put("0.", 2);
    for (int i = kk; i < 0; ++i) *o++ = '0';
    put(digits, length);
  } else {
    *o++ = digits[0];
    if (length > 1) {
      *o++ = '.';
      put(digits + 1, length - 1);
    }
    *o++ = 'e';
    // `to_chars` writes a minus sign but no plus, so the results look like 1.5e-7 and 1e16.
    o = std::to_chars(o, out + 32, kk - 1).ptr;
  }
  return static_cast<std::size_t>(o - out);
}

template <class Sink>
void put_float(Sink& out, double d) {
  char b[32];
  out.put(std::string_view(b, float_text(d, b)));
}

template <class Sink, class Int>
void put_integer(Sink& out, Int i) {
  // The longest 64-bit integer takes 20 characters with its sign, so the conversion cannot run out
  // of room.
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, i);
  out.put(std::string_view(b, static_cast<std::size_t>(r.ptr - b)));
}

// The two flags hold for the whole tree. The methods call each other once per level of nesting, so
// stack use grows with the depth of the value.
template <class Sink>
struct TreeWriter {
  Sink& out;
  bool pretty;
  bool sorted;

  void newline(int depth) {
    static constexpr std::string_view spaces = "                                ";
    out.put('\n');
    // Two spaces a level, written in pieces of at most 32: depth 20 needs 40 spaces, written as 32
    // and 8.
    for (auto n = static_cast<std::size_t>(depth) * 2; n > 0;) {
      const std::size_t k = std::min(n, spaces.size());
      out.put(spaces.substr(0, k));
      n -= k;
    }
  }

  void value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::object: object(v, depth); break;
      case Json::value_t::array: array(v, depth); break;
      case Json::value_t::string: put_string(out, v.get_ref<const std::string&>()); break;
      case Json::value_t::number_float: put_float(out, v.get<double>()); break;
      case Json::value_t::number_integer: put_integer(out, v.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: put_integer(out, v.get<std::uint64_t>()); break;
      case Json::value_t::boolean: out.put(v.get<bool>() ? std::string_view("true") : std::string_view("false")); break;
      case Json::value_t::binary:
        // The stored bytes go out as they are, so ready text inside a larger value keeps its own
        // layout and key order even when the rest is pretty or sorted.
        if (platform::is_ready_json(v)) {
          out.put(platform::ready_text(v));
          break;
        }
        [[fallthrough]];
      default: out.put("null"); break;  // null, and the kinds JSON lacks
    }
  }

  void array(const Json& v, int depth) {
    // An empty array stays on one line in the pretty layout too, as does an empty object below.
    if (v.empty()) return out.put("[]");
    out.put('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.put(',');
      first = false;
      if (pretty) newline(depth + 1);
      value(item, depth + 1);
    }
    if (pretty) newline(depth);
    out.put(']');
  }

  // `first` belongs to the caller's loop and is passed by reference, so that the comma is left out
  // before the first member only.
  void member(bool& first, const std::string& key, const Json& v, int depth) {
    if (!first) out.put(',');
    first = false;
    if (pretty) newline(depth + 1);
    put_string(out, key);
    out.put(pretty ? std::string_view(": ") : std::string_view(":"));
    value(v, depth + 1);
  }

  void object(const Json& v, int depth) {
    if (v.empty()) return out.put("{}");
    out.put('{');
    bool first = true;
    if (sorted) {
      // Iterators are sorted instead of members, which leaves the value untouched and copies no
      // member.
      std::vector<Json::const_iterator> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.push_back(it);
      // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
      for (const auto& it : members) member(first, it.key(), it.value(), depth);
    } else {
      for (auto it = v.begin(); it != v.end(); ++it) member(first, it.key(), it.value(), depth);
    }
    if (pretty) newline(depth);
    out.put('}');
  }
};

}  // namespace

std::string write_json(const Json& value, JsonLayout layout, JsonKeyOrder order) {
  std::string out;
  StringSink sink{out};
  TreeWriter<StringSink>{sink, layout == JsonLayout::pretty, order == JsonKeyOrder::sorted}.value(value, 0);
  return out;
}

// Appends to `out` and keeps what is already there; the quotation marks are included.
void write_json_string(std::string& out, std::string_view s) {
  StringSink sink{out};
  put_string(sink, s);
}

// Skips the UTF-8 check, so broken bytes pass through unchanged; quotation marks, backslashes and
// control characters are still escaped.
void write_json_string_keeping_bytes(std::string& out, std::string_view s) {
  StringSink sink{out};
  put_escaped(sink, s);
}

std::string json_float_text(double value) {
  char b[32];
  return std::string(b, float_text(value, b));
}

void JsonText::string(std::string_view s) {
  TextSink sink{*this};
  put_string(sink, s);
}

void JsonText::number(std::int64_t i) {
  TextSink sink{*this};
  put_integer(sink, i);
}

void JsonText::number(std::uint64_t u) {
  TextSink sink{*this};
  put_integer(sink, u);
}

void JsonText::number(double d) {
  TextSink sink{*this};
  put_float(sink, d);
}

// Compact and in insertion order. The text is appended, so a caller can put a larger document
// together from several calls.
void JsonText::value(const Json& v) {
  TextSink sink{*this};
  TreeWriter<TextSink>{sink, false, false}.value(v, 0);
}

namespace platform {

// The buffer is moved out of `text` and not copied, which leaves `text` without its content.
Json ready_json(JsonText&& text) { return Json::binary(text.take(), kReadySubtype); }

bool is_ready_json(const Json& v) {
  // The order of the tests matters, because `get_binary` throws on a value that is not binary.
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kReadySubtype;
}

// The view points into the bytes held by `v`, so it lasts only while `v` lives and is not changed.
std::string_view ready_text(const Json& v) {
  if (!is_ready_json(v)) return {};
  const auto& b = v.get_binary();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Does not look at the tag: `v` has to be binary, or `get_binary` throws.
std::vector<std::uint8_t>& ready_bytes(Json& v) { return v.get_binary(); }

Json answer_value(Json v) {
  if (!is_ready_json(v)) return v;
  auto parsed = parse_json(ready_text(v));
  // Text that cannot be parsed, or that is nested beyond the reader's bound, gives null instead of
  // an error.
  return parsed ? std::move(*parsed) : Json(nullptr);
}

}  // namespace platform
}  // namespace svt
