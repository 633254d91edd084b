/*
 * Decides which local files may be served by path, and supplies the byte range and content type
 * for them. The constructor turns each pattern into a list of path components, with its leading
 * variable replaced by a folder from the environment or user-dirs.dirs. A request goes through
 * resolve, which makes the path canonical before allows compares it with those lists component by
 * component. Both sides must be in canonical form for the comparison to mean anything. The lists
 * are filled only in the constructor, so later changes to HOME or the XDG files have no effect on
 * an existing scope.
 */
#include "platform/asset_scope.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "platform/dirs.hpp"
#include "platform/env.hpp"

namespace fs = std::filesystem;

namespace svt::platform {
namespace {

std::optional<fs::path> home_dir() {
  auto home = env_text("HOME");
  if (!home || home->front() != '/') return std::nullopt;
  return fs::path(*home);
}

// Reads XDG_<NAME>_DIR="$HOME/..." from user-dirs.dirs.
std::optional<fs::path> xdg_user_dir(const std::string& name) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  auto cfg = env_text("XDG_CONFIG_HOME");
  fs::path file = (cfg && cfg->front() == '/') ? fs::path(*cfg) / "user-dirs.dirs" : *home / ".config" / "user-dirs.dirs";
  std::ifstream in(file);
  std::string line, key = "XDG_" + name + "_DIR=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // Only a leading $HOME is expanded; 5 is its length. Any other relative value fails the
    // absolute-path check below.
    if (value.rfind("$HOME", 0) == 0) value = home->string() + value.substr(5);
    if (value.empty() || value.front() != '/') return std::nullopt;
    fs::path p(value);
    // A user folder set to the home folder itself means "not set".
    if (p.lexically_normal() == home->lexically_normal()) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

// Drops the root and the empty part that a trailing slash leaves, so "/a/b/" and "/a/b" both give
// {a, b}. A ".." would be kept as an ordinary component, which is why callers pass resolved paths.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || s == "/") continue;
    out.push_back(s);
  }
  return out;
}

bool has_glob(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

// Matches pat from pi onwards against path from si onwards; both must be used up together.
bool match_from(const std::vector<std::string>& pat, std::size_t pi, const std::vector<std::string>& path,
                std::size_t si) {
  while (pi < pat.size()) {
    if (pat[pi] == "**") {
      // Tries each length for "**", from no components up to all that remain, and lets the rest of
      // the pattern decide. For {home, **, *}, the path {home, notes.txt} matches with "**" empty,
      // while {home} alone fails because "*" still needs a component.
      for (std::size_t k = si; k <= path.size(); ++k)
        if (match_from(pat, pi + 1, path, k)) return true;
      return false;
    }
    if (si >= path.size()) return false;
    // Components hold no slash, so "*" cannot reach into the next folder even without
    // FNM_PATHNAME. With no flags set, it also matches names that begin with a dot.
    if (fnmatch(pat[pi].c_str(), path[si].c_str(), 0) != 0) return false;
    ++pi;
    ++si;
  }
  return si == path.size();
}

}  // namespace

std::optional<fs::path> standard_folder(const std::string& variable) {
  if (variable == "$HOME") return home_dir();
  if (variable == "$AUDIO") return xdg_user_dir("MUSIC");
  if (variable == "$DOCUMENT") return xdg_user_dir("DOCUMENTS");
  if (variable == "$DOWNLOAD") return xdg_user_dir("DOWNLOAD");
  if (variable == "$DESKTOP") return xdg_user_dir("DESKTOP");
  return std::nullopt;
}

AssetScope::AssetScope(const std::vector<std::string>& patterns) {
  for (const std::string& raw : patterns) {
    std::string text = raw;
    if (!text.empty() && text.front() == '$') {
      auto slash = text.find('/');
      std::string var = text.substr(0, slash);
      auto folder = standard_folder(var);
      if (!folder) continue;
      text = folder->string() + (slash == std::string::npos ? "" : text.substr(slash));
    }
    if (text.empty() || text.front() != '/') continue;
    // The fixed leading folders are resolved like a request's path, so that the two
    // compare in the same form.
    std::vector<std::string> parts = components(fs::path(text));
    // Counts the components before the first glob. Only these can be resolved on disk; the rest
    // are appended untouched.
    std::size_t fixed = 0;
    while (fixed < parts.size() && !has_glob(parts[fixed])) ++fixed;
    fs::path prefix("/");
    for (std::size_t i = 0; i < fixed; ++i) prefix /= parts[i];
    std::error_code ec;
    // The weak form accepts folders that do not exist yet: the existing part is resolved and the
    // remainder is kept, so such a pattern stays in the scope. On an error the path is only tidied
    // as text.
    fs::path canon = fs::weakly_canonical(prefix, ec);
    if (ec) canon = prefix.lexically_normal();
    std::vector<std::string> resolved = components(canon);
    resolved.insert(resolved.end(), parts.begin() + static_cast<long>(fixed), parts.end());
    patterns_.push_back(std::move(resolved));
  }
}

// The path must already be canonical; nothing is resolved here. One matching pattern is enough,
// and an empty scope allows nothing.
bool AssetScope::allows(const fs::path& canonical) const {
  std::vector<std::string> path = components(canonical);
  for (const auto& p : patterns_)
    if (match_from(p, 0, path, 0)) return true;
  return false;
}

tl::expected<fs::path, std::string> AssetScope::resolve(const std::string& decoded_path) const {
  // The NUL check comes first because the system calls would stop at the NUL and look up a shorter
  // path than the one requested.
  if (has_nul(decoded_path) || decoded_path.empty() || decoded_path.front() != '/')
    return tl::unexpected(std::string("not found"));
  std::error_code ec;
  // Needs the file to exist, so a missing path is "not found" whether or not it lies in the scope.
  fs::path canon = fs::canonical(fs::path(decoded_path), ec);
  if (ec) return tl::unexpected(std::string("not found"));
  if (!allows(canon)) return tl::unexpected(std::string("forbidden"));
  if (!fs::is_regular_file(canon, ec)) return tl::unexpected(std::string("forbidden"));
  return canon;
}

std::optional<ByteRange> parse_range(const std::string& header, std::uint64_t size) {
  const std::string unit = "bytes=";
  // An empty file has no satisfiable range, and size - 1 would wrap around below.
  if (header.rfind(unit, 0) != 0 || size == 0) return std::nullopt;
  std::string spec = header.substr(unit.size());
  if (spec.find(',') != std::string::npos) return std::nullopt;  // one range only
  auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto number = [](const std::string& t) -> std::optional<std::uint64_t> {
    // Nineteen digits always fit in 64 bits, so stoull cannot overflow; longer numbers are
    // refused. The digit test also rules out signs and spaces.
    if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(t);
  };
  ByteRange r;
  if (a.empty()) {  // the last N bytes
    auto n = number(b);
    if (!n || *n == 0) return std::nullopt;
    // For size 100, "-10" gives 90 to 99, and "-500" is longer than the file and gives 0 to 99.
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
    return r;
  }
  auto first = number(a);
  if (!first || *first >= size) return std::nullopt;
  r.first = *first;
  if (b.empty()) {
    r.last = size - 1;
  } else {
    auto last = number(b);
    if (!last || *last < *first) return std::nullopt;
    // An end past the file is cut to its last byte: "90-200" of 100 bytes becomes 90 to 99.
    r.last = std::min(*last, size - 1);
  }
  return r;
}

std::string content_type_for(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // Lowercases the extension so that ".MP3" finds ".mp3"; the unsigned cast keeps tolower defined
  // for bytes past ASCII.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> types[] = {
      {".mp3", "audio/mpeg"},   {".m4a", "audio/mp4"},        {".aac", "audio/aac"},
      {".flac", "audio/flac"},  {".wav", "audio/wav"},        {".aiff", "audio/aiff"},
      {".aif", "audio/aiff"},   {".ogg", "audio/ogg"},        {".opus", "audio/ogg"},
      {".caf", "audio/x-caf"},  {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".png", "image/png"},    {".webp", "image/webp"},      {".gif", "image/gif"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},     {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},       {".json", "application/json"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"},       {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},     {".map", "application/json"}};
  for (const auto& [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

}  // namespace svt::platform
