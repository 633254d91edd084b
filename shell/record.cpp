/*
 * Turns mismatches between JSON and a record's fields into ReadError texts, for parsed trees and
 * reader views alike. The throwers join a description of the value found to the caller's expected
 * name, and from_json and from_json_text catch the result and answer its text.
 */
#include "shell/record.hpp"

namespace svt {

// Scalars show their value, containers only their kind; dump() brings a string's own quotes, so it
// gets no backticks.
std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

void throw_invalid_type(const Json& v, const std::string& expected) {
  throw ReadError("invalid type: " + describe_unexpected(v) + ", expected " + expected);
}

// For a number of the right kind but out of range: 300 read as u8 gives "invalid value: integer
// `300`, expected u8".
void throw_invalid_value(const Json& v, const std::string& expected) {
  throw ReadError("invalid value: " + describe_unexpected(v) + ", expected " + expected);
}

}  // namespace svt

namespace svt {

// Arrays and objects are answered from their kind alone, so a large one is never built as a tree.
std::string describe_unexpected(const JsonRef& v) {
  switch (v.kind()) {
    case JsonRef::Kind::array:
      return "sequence";
    case JsonRef::Kind::object:
      return "map";
    default:
      // Scalars are named from their value, as a `Json` one would be.
      return describe_unexpected(v.to_json());
  }
}

void throw_invalid_type(const JsonRef& v, const std::string& expected) {
  throw ReadError("invalid type: " + describe_unexpected(v) + ", expected " + expected);
}

void throw_invalid_value(const JsonRef& v, const std::string& expected) {
  throw ReadError("invalid value: " + describe_unexpected(v) + ", expected " + expected);
}

ParsedJson reparse(const Json& v) {
  std::string text = write_json(v);
  // Makes spare capacity behind the text for the parser; size and contents stay as they are.
  text.reserve(text.size() + ParsedJson::padding());
  auto doc = ParsedJson::parse(text);
  if (!doc) throw ReadError(doc.error());
  return std::move(*doc);
}

}  // namespace svt
