#pragma once
// Deflate on every core: text cut into pieces deflated side by side on the data-parallel
// pool, whose check values combine into the whole text's.
#include <cstdint>
#include <optional>
#include <vector>

namespace svt::platform {

// The gzip stream of `in` at level 1 (one member, no name, no time), or nothing when zlib
// fails or the text is past 2 GiB.
std::optional<std::vector<std::uint8_t>> gzip_in_pieces(const std::vector<std::uint8_t>& in);

}  // namespace svt::platform
