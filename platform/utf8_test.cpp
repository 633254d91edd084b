/*
 * Checks the validator, the lossy reader and the error texts against tables of good, malformed and
 * cut-short byte strings.
 */
#include <gtest/gtest.h>

#include "platform/utf8.hpp"

namespace svt {
namespace {

// The count of replacement marks follows the maximal prefixes. ED refuses A0 as its second byte,
// so ED, A0 and 80 each fail alone and give three marks, while E6 97 at the end is one prefix and
// gives one. In new rows, a hex escape takes in any hex digits after it, so "\xFF" cannot be
// directly followed by a letter from a to f.
TEST(Utf8, StrictAndLossy) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xB5", true, "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xB5"},
      {"a\xFFz", false, "a" + r + "z"},
      {"\xC0\xAF", false, r + r},                 // overlong "/"
      {"\xED\xA0\x80", false, r + r + r},         // a surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r}, // past U+10FFFF
      {"\xE6\x97", false, r},                      // cut short: one maximal prefix
      {"\xF0\x9F\x8Ez", false, r + "z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

// The same bytes E6 97 are "invalid" before a "z" but "incomplete" at the end of the text.
TEST(Utf8, ErrorTexts) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"caf\xC3\xA9", std::nullopt},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xE6\x97z", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"x\xF0\x9F\x8Ez", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xE6\x97", "incomplete utf-8 byte sequence from index 2"},
      {"ok\xF0", "incomplete utf-8 byte sequence from index 2"},
      {"ok\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error_text(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace svt
