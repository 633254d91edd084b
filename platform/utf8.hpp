#pragma once
// UTF-8 as the program reads outside text (file names, tool output, requests): strict
// (no overlong forms, no surrogates, nothing past U+10FFFF) or lossy, each maximal
// invalid sequence becoming U+FFFD. Pure functions, safe from any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The code point starting at i and its length in bytes; an invalid sequence reads as
// U+FFFD over its maximal invalid prefix.
std::pair<char32_t, std::size_t> utf8_code_point_at(std::string_view s, std::size_t i);
// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// The text without Unicode white space at either end, as a view into it.
std::string_view trim_unicode_view(std::string_view text);
// The pieces of the text between runs of Unicode white space, as views into it.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);
// Nothing remains of the text after removing Unicode white space at both ends.
bool is_blank(std::string_view text);
// An optional text counts as given when it is there and not blank.
inline bool is_given(const std::optional<std::string>& text) { return text && !is_blank(*text); }

}  // namespace svt
