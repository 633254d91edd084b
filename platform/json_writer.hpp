#pragma once
// The program's one JSON writer: answers to the page, events, and the files that other
// programs read (the phone app, an export's reader). Whatever the layout, each thing is
// written one way:
// - strings in UTF-8, each invalid sequence (its longest invalid start) written as U+FFFD;
//   only the quotation mark, the backslash and control characters escaped (\b \f \n \r \t,
//   the others as lower-case \u00xx); the solidus and everything past ASCII as it is;
// - integers in decimal; floating-point numbers in the shortest form that reads back
//   exactly: plain decimals from 1e-5 up to (not including) 1e16 in magnitude, whole ones
//   with ".0" (1e15 as 1000000000000000.0, 0.00001), else d.ddde±x with no plus sign and
//   no leading zeros (1e16, 1.25e-7); non-finite ones as null;
// - a ready text (below) as its bytes, wherever it stands.
// Layouts: compact (no spaces or line breaks), or pretty (one member or element per line,
// two spaces of indentation per level, ": " between key and value, empty containers as []
// and {}, no line end after the last brace). Object keys in insertion order, or sorted by
// their bytes at every level.
// Pure functions, safe from any thread.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/memory.hpp"

namespace svt {

enum class JsonLayout { pretty, compact };
enum class JsonKeyOrder { insertion, sorted };

std::string write_json(const Json& value, JsonLayout layout = JsonLayout::compact,
                       JsonKeyOrder order = JsonKeyOrder::insertion);

// One string as written above, appended.
void write_json_string(std::string& out, std::string_view s);
// The same escapes with every byte kept, valid UTF-8 or not: only for a pipe whose reader
// wants the bytes it was given (the tag reader, which answers as ffprobe does with
// string_validation=ignore). Never for the page or a file.
void write_json_string_keeping_bytes(std::string& out, std::string_view s);

// The text of one floating-point number as written above.
std::string json_float_text(double value);

// JSON written as text straight from the program's values, without a value tree: large
// answers are built this way and carried to the page as ready text. The same bytes as
// `write_json` (compact) of the same value.
class JsonText {
 public:
  void raw(std::string_view text) {
    room(text.size());
    buf_.insert(buf_.end(), text.begin(), text.end());
  }
  void raw(char c) {
    room(1);
    buf_.push_back(static_cast<std::uint8_t>(c));
  }
  void null() { raw("null"); }
  void boolean(bool b) { raw(b ? std::string_view("true") : std::string_view("false")); }
  void string(std::string_view s);
  void number(std::int64_t i);
  void number(std::uint64_t u);
  void number(double d);
  // Any value, compact.
  void value(const Json& v);

  std::size_t size() const { return buf_.size(); }
  void reserve(std::size_t n) { platform::reserve_large(buf_, n); }
  std::vector<std::uint8_t>& bytes() { return buf_; }
  std::vector<std::uint8_t> take() { return std::move(buf_); }

 private:
  // Grows as the vector would (doubling), through room that a large text gets large pages for.
  void room(std::size_t more) {
    if (buf_.size() + more > buf_.capacity()) reserve(std::max(buf_.size() + more, 2 * buf_.capacity()));
  }
  std::vector<std::uint8_t> buf_;
};

namespace platform {

// An answer that carries ready JSON text: the hosts send its bytes as they are. It travels
// inside the answer's value as a tagged byte string, which no parsed text can produce.
Json ready_json(JsonText&& text);
bool is_ready_json(const Json& v);
// The text of a ready answer (empty for any other value).
std::string_view ready_text(const Json& v);
// The bytes of a ready answer, to move out.
std::vector<std::uint8_t>& ready_bytes(Json& v);
// The answer's value as the page would read it: a ready text is read back. For in-process
// callers (tests, benchmarks) that look into answers.
Json answer_value(Json v);

}  // namespace platform
}  // namespace svt
