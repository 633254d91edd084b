#pragma once
// Test support: a compact JSON text rewritten with white space between its tokens, as other
// writers lay JSON out, its strings left exactly as they are.
#include <string>
#include <string_view>

namespace svt::test {

struct WhiteSpace {
  std::string comma;   // after every comma
  std::string colon;   // after every colon
  std::string inside;  // after every opening bracket and before every closing one
  std::string before;  // before every comma and colon
};

inline std::string spaced_json(std::string_view compact, const WhiteSpace& w) {
  std::string out;
  out.reserve(compact.size() * 2);
  bool in_string = false, escaped = false;
  for (char c : compact) {
    if (in_string) {
      out += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        out += w.inside;
        break;
      case '}':
      case ']':
        out += w.inside;
        out += c;
        break;
      case ',':
        out += w.before;
        out += c;
        out += w.comma;
        break;
      case ':':
        out += w.before;
        out += c;
        out += w.colon;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace svt::test
