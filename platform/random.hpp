#pragma once
// Unguessable tokens from the system's randomness (getrandom), for secrets the program
// hands out: the bridge's launch token, the sign-in's state.
#include <cstddef>
#include <string>

#include <tl/expected.hpp>

namespace svt::platform {

// `bytes` random bytes as lower-case hexadecimal (twice as many digits), or the system
// error's text when no randomness can be had.
tl::expected<std::string, std::string> random_hex(std::size_t bytes);

}  // namespace svt::platform
