#pragma once
// UTF-8 as the program reads outside text (file names, tool output, requests): strict
// (no overlong forms, no surrogates, nothing past U+10FFFF) or lossy, each maximal
// invalid sequence becoming U+FFFD. Pure functions, safe from any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace svt {

// The length of the valid sequence starting at i, or minus the length of its maximal
// invalid prefix (at least 1).
int utf8_sequence_at(std::string_view s, std::size_t i);
bool is_valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);
// Why bytes are not UTF-8, in the decoder's words: "invalid utf-8 sequence of {} bytes
// from index {}" or "incomplete utf-8 byte sequence from index {}"; nothing when they are.
std::optional<std::string> utf8_error_text(std::string_view bytes);
// Valid UTF-8 unchanged; any other bytes read as Windows-1252 (what ID3v1 and old taggers
// write), the five bytes it leaves undefined as the control characters of the same number.
std::string utf8_or_windows_1252(std::string_view bytes);

}  // namespace svt
