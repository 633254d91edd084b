// The shared text rules: decimals, percent escapes both ways, the refused name characters.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/text_codec.hpp"

namespace svt::platform {
namespace {

// The third and fourth rows stand on either side of the limit: 2^64 - 1 is read, and one more is
// refused rather than wrapped to 0.
TEST(TextCodec, UnsignedDecimals) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"+42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_u64(text), want) << text;
}

// Each text is decoded under both policies. "%zz%41" shows that a kept "%" does not swallow what
// follows: "zz" is copied and "%41" still becomes "A".
TEST(TextCodec, PercentDecodingRefusesOrKeepsABadEscape) {
  struct Case {
    const char* text;
    std::optional<std::string> refused, kept;
  };
  const Case cases[] = {
      {"%2Fa%20b+c%c3%A1", "/a b+c\xC3\xA1", "/a b+c\xC3\xA1"},
      {"plain", "plain", "plain"},
      {"%", std::nullopt, "%"},
      {"a%2", std::nullopt, "a%2"},
      {"%zz%41", std::nullopt, "%zzA"},
      {"100%", std::nullopt, "100%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text, BadEscape::refuse), c.refused) << c.text;
    EXPECT_EQ(percent_decode(c.text, BadEscape::keep), c.kept) << c.text;
  }
}

TEST(TextCodec, PercentEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode_upper("aZ09-._~ /\xC3\xA1"), "aZ09-._~%20%2F%C3%A1");
  EXPECT_EQ(percent_encode_lower("aZ09-._~ /\xC3\xA1"), "aZ09-._~%20%2f%c3%a1");
  // The control byte 0x01 needs its leading zero, "%01", or the decoder would not find two digits.
  EXPECT_EQ(*percent_decode(percent_encode_upper("x y\x01")), "x y\x01");
}

TEST(TextCodec, RefusedNameCharactersAndCase) {
  std::string refused;
  // Codes are tried in ascending order, so the expected text below must list the characters in
  // ASCII order. Zero is left out of the loop.
  for (int c = 1; c < 128; ++c)
    if (refused_in_file_names(static_cast<char>(c))) refused.push_back(static_cast<char>(c));
  EXPECT_EQ(refused, "\"*/:<>?\\|");
  EXPECT_EQ(ascii_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
}

}  // namespace
}  // namespace svt::platform
