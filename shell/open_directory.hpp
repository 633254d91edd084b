#pragma once
// Shows a folder in the desktop's file browser (xdg-open). Blocks until the opener ends:
// callers run it on the blocking pool.
#include <string>

#include <tl/expected.hpp>

namespace svt::shell {

tl::expected<void, std::string> open_directory(const std::string& path);

}  // namespace svt::shell
