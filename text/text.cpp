/*
 * Splits path texts into parent, last component, stem and extension, and lower-cases Unicode text.
 * The path functions work on the text alone and never consult the file system. Both last_component
 * and parent_view first normalise the end of the path the same way, so they agree on which
 * component is last. The lowered extension and the file stem build on that and add a UTF-8 check.
 */
#include "text/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <vector>

namespace svt::text {
namespace {

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  // Each step advances by the length reported for that code point, so the loop relies on it being
  // at least 1.
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = utf8_code_point_at(s, i);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Appends cp as one to four bytes, six bits per continuation byte: 0xE9 becomes C3 A9. The value
// isn't checked, so it must be within the Unicode range.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The path without trailing separators and "." components ("/a/b/." and "/a/b/" give
// "/a/b"); they do not count as components.
std::string_view without_trailing_dots(std::string_view p) {
  // Removing one kind of ending can expose the other, hence the loop: "/a/./" becomes "/a/.", then
  // "/a". A lone "/" is kept, but "/." ends up empty, so callers test for both.
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") p.remove_suffix(2);
    else return p;
  }
}

}  // namespace

std::optional<std::string> last_component(std::string_view path) {
  // The walk calls this per file, so it works in place without splitting the path.
  std::string_view p = without_trailing_dots(path);
  if (p.empty() || p == "/" || p == ".") return std::nullopt;
  std::size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<std::string_view> parent_view(std::string_view path) {
  // Drop trailing separators and "." components, then the last component itself.
  std::string_view p = without_trailing_dots(path);
  if (p.empty() || p == "/" || p == ".") return std::nullopt;
  std::size_t slash = p.rfind('/');
  // A bare name has an empty parent, which differs from having none.
  if (slash == std::string_view::npos) return std::string_view();
  // The slash is kept at first so that "/a.mp3" gives "/" and not an empty text; the loop then
  // reduces "/x//" to "/x".
  p = p.substr(0, slash + 1);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

std::optional<std::string> parent_text(std::string_view path) {
  auto p = parent_view(path);
  if (!p) return std::nullopt;
  return std::string(*p);
}

std::optional<std::string> component_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // Only a last dot in first place is ruled out: ".hidden" has no extension, but ".a.b" has "b".
  // component_stem uses the same test, so the two always split a name alike.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string component_stem(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string lowered_extension(std::string_view path) {
  auto name = last_component(path);
  if (!name) return {};
  auto ext = component_extension(*name);
  // Only the extension must be valid UTF-8; bad bytes in the stem don't matter here.
  if (!ext || !is_valid_utf8(*ext)) return {};
  return unicode_lower(*ext);
}

std::optional<std::string> file_stem(std::string_view path) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  std::string stem = component_stem(*name);
  if (!is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  out.reserve(text.size());
  // Pure ASCII needs neither decoding nor a locale.
  if (ascii) {
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  // Created once, on the first non-ASCII text, and kept for the life of the process. If it cannot
  // be created, only A to Z are lowered below.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  for (char32_t c : decode(text)) {
    // towlower_l maps one character to one, so this two-character result is written by hand.
    if (c == 0x130) {  // capital I with dot above lowers to i and a combining dot
      out += "i\xCC\x87";
      continue;
    }
    char32_t lower = c;
    if (utf8 != static_cast<locale_t>(0)) lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    else if (c >= 'A' && c <= 'Z') lower = c - 'A' + 'a';
    encode(lower, out);
  }
  return out;
}

std::string trim_unicode(std::string_view text) { return utf8_lossy(trim_unicode_view(text)); }

}  // namespace svt::text
