#pragma once
// Small text rules that every subsystem shares: ASCII case, the characters file names
// refuse, unsigned decimals and URL percent escapes. Bytes in, bytes out; no locale.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace svt::platform {

// "A"-"Z" lowered; every other byte kept.
std::string ascii_lower(std::string_view text);

// The printable ASCII characters that a file system somewhere refuses in a name:
// '"', '*', '/', ':', '<', '>', '?', '\\' and '|'.
bool refused_in_file_names(char c);

// An unsigned 64-bit decimal with an optional single leading "+"; none for anything else
// (an empty text, another byte, a value past 2^64 - 1).
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Unreserved characters of RFC 3986 (letters, digits, "-", ".", "_", "~") stay; every
// other byte becomes "%" and two hexadecimal digits, upper or lower case.
std::string percent_encode_upper(std::string_view text);
std::string percent_encode_lower(std::string_view text);

// "%" and two hex digits give their byte; "+" stays "+". How a "%" without two hex
// digits after it is taken:
enum class BadEscape {
  refuse,  // the whole text decodes to none
  keep,    // the "%" stays as it is
};
std::optional<std::string> percent_decode(std::string_view text, BadEscape bad = BadEscape::refuse);

}  // namespace svt::platform
