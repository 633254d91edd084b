#pragma once
// JSON text for files that other programs read (the phone app, an export's reader), in
// the one layout they rely on. Pretty: one member per line, two spaces of indentation,
// ": " between key and value, empty containers as [] and {}, no line end after the last
// brace. Compact: no spaces or line breaks. In both, strings are UTF-8 (each invalid
// sequence, its longest invalid start, written as U+FFFD) and escape only the quotation
// mark, the backslash and control characters (\b \f \n \r \t, others as lower-case
// \u00xx); floating-point numbers are written in the shortest form that reads back
// exactly, whole ones with ".0" (non-finite ones as null). Object keys are written in
// insertion order or sorted by their bytes, at every level.
// Pure functions, safe from any thread.
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace svt {

enum class JsonLayout { pretty, compact };
enum class JsonKeyOrder { insertion, sorted };

std::string write_json(const Json& value, JsonLayout layout, JsonKeyOrder order);

// One string as the layouts above write it, appended.
void write_json_string(std::string& out, std::string_view s);
// The same escapes with every byte kept, valid UTF-8 or not: only for a pipe whose reader
// wants the bytes it was given (the tag reader, which answers as ffprobe does with
// string_validation=ignore). Never for the page or a file.
void write_json_string_keeping_bytes(std::string& out, std::string_view s);

// The text of one floating-point number as the layout above writes it.
std::string json_float_text(double value);

}  // namespace svt
