#pragma once
// Helpers shared across subsystems: base64 for cover data URIs and the Unix time.
// Pure functions, safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace svt {

std::string base64_encode(std::string_view bytes);
// Lenient: every character outside the standard alphabet is skipped, never an error.
std::string base64_decode(std::string_view text);

tl::expected<std::uint64_t, std::string> current_epoch_seconds();

}  // namespace svt
