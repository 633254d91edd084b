#pragma once
// Removing converted files: by path (anywhere), or in the default "converted" folder by
// track id or all of it. Each stops at the first file it cannot size or remove; files
// removed before stay removed. Sub-folders are never entered.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "shell/app.hpp"

namespace svt::convert {

// (files removed, bytes removed)
using Removed = std::pair<std::uint64_t, std::uint64_t>;

tl::expected<Removed, std::string> cleanup_converted_paths(const std::vector<std::string>& paths);
tl::expected<std::uint64_t, std::string> cleanup_converted_files(shell::App& app, const std::vector<std::string>& track_ids);
tl::expected<Removed, std::string> cleanup_all_converted(shell::App& app);

}  // namespace svt::convert
