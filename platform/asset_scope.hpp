#pragma once
// The asset protocol's scope: which local files the page may load by path.
//
// Patterns are globs over whole path components ("**" any number of components, "*" and
// "?" inside one) whose leading variable names a standard folder: $HOME, $AUDIO,
// $DOCUMENT, $DOWNLOAD, $DESKTOP (the XDG user directories). A pattern whose folder is
// unknown is dropped. A request is matched on its canonical path (percent-decoded by the
// caller, "..", "." and links resolved), and each pattern's fixed leading folders are
// canonical too, so neither "$HOME/../.." nor a link inside the scope leads out of it.
// Built once; `allows` is safe from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace svt::platform {

// The XDG user directory for $AUDIO, $DOCUMENT, $DOWNLOAD or $DESKTOP (from
// $XDG_CONFIG_HOME/user-dirs.dirs), $HOME for $HOME; none when it is not set.
std::optional<std::filesystem::path> standard_folder(const std::string& variable);

class AssetScope {
 public:
  explicit AssetScope(const std::vector<std::string>& patterns);

  // The canonical path of an existing regular file inside the scope, or the reason the
  // file is not served: "not found" (no such file, a NUL byte, not absolute) or
  // "forbidden" (outside the scope, or not a regular file).
  tl::expected<std::filesystem::path, std::string> resolve(const std::string& decoded_path) const;
  bool allows(const std::filesystem::path& canonical) const;

  // The resolved patterns (for tests and diagnostics).
  const std::vector<std::vector<std::string>>& patterns() const { return patterns_; }

 private:
  std::vector<std::vector<std::string>> patterns_;  // path components; "**" kept as is
};

// One byte range of a "Range: bytes=..." header, inclusive; none when the header is not a
// single satisfiable range of a file of this size.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
std::optional<ByteRange> parse_range(const std::string& header, std::uint64_t size);

// The Content-Type the hosts send for a file, by its extension.
std::string content_type_for(const std::filesystem::path& path);

}  // namespace svt::platform
