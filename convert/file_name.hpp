#pragma once
// The one rule that turns a title, artist, album or id into a single path component:
// never empty, no separator, none of the characters other systems refuse in names, no
// control character, at most 120 scalar values. Pure functions, safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace svt::convert {

std::string sanitize_file_component(std::string_view text);

// The most bytes a name may hold on the file systems we write to.
inline constexpr std::size_t max_name_bytes = 255;

// Shortens `stem` at a scalar-value boundary so that `stem + suffix` fits in
// `max_name_bytes` (long titles in three-byte scripts would pass it); a fitting name
// comes back whole.
std::string fit_name(std::string_view stem, std::string_view suffix);

}  // namespace svt::convert
