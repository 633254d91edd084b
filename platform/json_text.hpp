#pragma once
// JSON written as text straight from the program's values, byte for byte as the file
// writer (platform/json_writer.hpp) writes it compactly. Large answers are built this way
// and carried to the page as ready text, never as a value tree.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/memory.hpp"

namespace svt {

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
  // Any value, as the `Json` type writes it.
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

// Compact text of a value, as the file writer writes it: what the hosts send.
std::string dump_compact(const Json& v);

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
