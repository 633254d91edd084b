#pragma once
// The page's files, embedded in the program at build time (Brotli-compressed): the
// interface's built output, the host object's script and the window icon. Safe from any
// thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host.hpp"

namespace svt::app {

struct EmbeddedAsset {
  const char* path;  // relative, "/"-separated: "index.html", "assets/index-1a2b.js"
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

// The table, ended by an entry whose path is null.
const EmbeddedAsset* embedded_assets();

// The file's bytes, decompressed; none when no file has this path.
std::optional<std::string> asset(std::string_view path);

// The page as both hosts serve it: the interface's files (with the program's icon at
// "favicon.ico" unless the interface brings its own), the host script, the window icon.
platform::PageFiles page_files();

}  // namespace svt::app
