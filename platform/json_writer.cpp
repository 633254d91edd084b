#include "platform/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/utf8.hpp"

namespace svt {

void write_json_string_keeping_bytes(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void write_json_string(std::string& out, std::string_view s) {
  if (is_valid_utf8(s)) return write_json_string_keeping_bytes(out, s);
  write_json_string_keeping_bytes(out, utf8_lossy(s));
}

namespace {

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

struct Writer {
  std::string& out;
  bool pretty;
  bool sorted;

  void value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::object: object(v, depth); break;
      case Json::value_t::array: array(v, depth); break;
      case Json::value_t::string: write_json_string(out, v.get_ref<const std::string&>()); break;
      case Json::value_t::number_float: out += json_float_text(v.get<double>()); break;
      case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
      default: out += "null"; break;  // null, and the binary and discarded kinds JSON lacks
    }
  }

  void array(const Json& v, int depth) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      if (pretty) newline(out, depth + 1);
      value(item, depth + 1);
    }
    if (pretty) newline(out, depth);
    out.push_back(']');
  }

  void object(const Json& v, int depth) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    std::vector<Json::const_iterator> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.push_back(it);
    if (sorted) {
      // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.key() < b.key(); });
    }
    out.push_back('{');
    bool first = true;
    for (const auto& it : members) {
      if (!first) out.push_back(',');
      first = false;
      if (pretty) newline(out, depth + 1);
      write_json_string(out, it.key());
      out += pretty ? ": " : ":";
      value(it.value(), depth + 1);
    }
    if (pretty) newline(out, depth);
    out.push_back('}');
  }
};

}  // namespace

std::string json_float_text(double value) {
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits and exponent, then laid out: plain decimals for values
  // whose exponent lies within -5..16 digits, else d.ddde±x without a plus sign.
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  const int exp10 = std::atoi(std::string(text.substr(e + 1)).c_str());
  if (digits == "0") return out + "0.0";
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // the decimal point sits after kk digits
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string write_json(const Json& value, JsonLayout layout, JsonKeyOrder order) {
  std::string out;
  Writer{out, layout == JsonLayout::pretty, order == JsonKeyOrder::sorted}.value(value, 0);
  return out;
}

}  // namespace svt
