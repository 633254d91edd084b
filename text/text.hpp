#pragma once
// Path texts and the name rules that the import, the conversion and the device code
// share: lossy UTF-8 conversion, the last component, stem and extension, lower-casing and
// white-space trimming. Pure functions, safe from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace svt::text {

// The last component of a path: none when the path is empty, the root, or ends in "..".
// Trailing separators and "." components are ignored ("/a/b/" and "/a/b/." give "b").
std::optional<std::string> last_component(std::string_view path);
// The path without its last component; none for the root or an empty path.
std::optional<std::string> parent_text(std::string_view path);
// The same as a view into `path`.
std::optional<std::string_view> parent_view(std::string_view path);

// Of a last component: the extension is the text after its last dot; a component without
// a dot, or whose only dot is its first character, has none. "song." has the empty one.
std::optional<std::string> component_extension(std::string_view name);
std::string component_stem(std::string_view name);

// The path's extension lower-cased, or the empty text (none, or not valid UTF-8).
std::string lowered_extension(std::string_view path);
// The stem of the path's last component, when there is one and it is valid UTF-8.
std::optional<std::string> file_stem(std::string_view path);

std::string unicode_lower(std::string_view text);
// Trims Unicode white space at both ends.
std::string trim_unicode(std::string_view text);

}  // namespace svt::text
