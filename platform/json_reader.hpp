#pragma once
// The program's JSON reader: fast (simdjson), linear in the number of members, bounded in
// nesting, and blind to nothing: a member given twice stays visible to whoever reads the
// object, so that record readers can refuse it.
//
// - `ParsedJson` owns one parsed document; `JsonRef` is a cheap view into it, valid while
//   the document lives. Views are read-only and safe to use from any thread.
// - `parse_json` gives the program's ordinary `Json` value, for small texts read from files,
//   tools and web services (repeated members: the last value wins, at the first one's place).
// - Every reader refuses nesting deeper than `kJsonMaxDepth` with `json_depth_error()`;
//   other syntax errors are described in the same words as before (the `Json` parser's).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace svt {

// Deeper than any record of the program, far below what the stack could take.
inline constexpr std::size_t kJsonMaxDepth = 256;
// "JSON nested deeper than 256 levels"
const std::string& json_depth_error();

class ParsedJson;
struct JsonMember;

class JsonRef {
 public:
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };

  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_string() const { return kind() == Kind::string; }

  bool get_bool() const;
  std::int64_t get_int64() const;    // Kind::integer
  std::uint64_t get_uint64() const;  // Kind::unsigned_integer (above the signed range)
  double get_double() const;         // any number
  std::string_view get_string() const;

  // Elements of an array (known without walking it for all but huge arrays).
  std::size_t size() const;

  class ElementIter;
  class MemberIter;
  using Member = JsonMember;
  struct Elements {
    const JsonRef* of;
    ElementIter begin() const;
    ElementIter end() const;
  };
  struct Members {
    const JsonRef* of;
    MemberIter begin() const;
    MemberIter end() const;
  };
  Elements elements() const { return {this}; }  // an array's
  Members members() const { return {this}; }    // an object's, in text order, repeats included

  // The value as the program's JSON type (repeated members: the last value wins).
  Json to_json() const;
  // Lets readers written against `Json` take a view.
  operator Json() const { return to_json(); }

 private:
  friend class ParsedJson;
  friend struct JsonRefAccess;
  alignas(8) unsigned char raw_[16] = {};
};

struct JsonMember {
  std::string_view key;
  JsonRef value;
};

class JsonRef::ElementIter {
 public:
  JsonRef operator*() const;
  ElementIter& operator++();
  bool operator!=(const ElementIter& o) const;

 private:
  friend struct JsonRefAccess;
  alignas(8) unsigned char raw_[16] = {};
};

class JsonRef::MemberIter {
 public:
  Member operator*() const;
  MemberIter& operator++();
  bool operator!=(const MemberIter& o) const;

 private:
  friend struct JsonRefAccess;
  alignas(8) unsigned char raw_[16] = {};
};

class ParsedJson {
 public:
  ~ParsedJson();
  ParsedJson(ParsedJson&&) noexcept;
  ParsedJson& operator=(ParsedJson&&) noexcept;

  // Parses a text. Text whose buffer has room past its end is read in place; other text
  // is padded once by the reader. The error is the depth text or the syntax error's.
  static tl::expected<ParsedJson, std::string> parse(std::string_view text);
  static tl::expected<ParsedJson, std::string> parse(const std::string& text) {
    return parse_padded(text.data(), text.size(), text.capacity());
  }
  static tl::expected<ParsedJson, std::string> parse_padded(const char* data, std::size_t size,
                                                             std::size_t capacity);
  // The room a buffer should have past its text to be read in place.
  static std::size_t padding();
  // An empty document, for parse_again.
  static ParsedJson empty() { return ParsedJson(); }
  // Parses another text into this document, reusing its memory: a reader of many texts in
  // turn touches fresh memory once. Views into what it held before are no longer valid; on
  // an error the document holds nothing readable.
  tl::expected<void, std::string> parse_again(const std::string& text);

  JsonRef root() const;

 private:
  ParsedJson();
  static tl::expected<void, std::string> parse_into(ParsedJson& out, const char* data, std::size_t size,
                                                    std::size_t capacity);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A small text as a `Json` value, with the bound.
tl::expected<Json, std::string> parse_json(std::string_view text);

}  // namespace svt
