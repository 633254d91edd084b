// The file-name rule and the byte-length fit of final names.
#include <gtest/gtest.h>

#include <string>

#include "convert/file_name.hpp"

namespace svt::convert {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::size_t scalars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(FileName, SanitizeCases) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"AC/DC", "AC_DC"},
      {"What?", "What_"},
      {"\"*/:<>?\\|", "_________"},
      {"  Live at Wembley.  ", "Live at Wembley"},
      {"Song...", "Song"},
      {"Song. . .", "Song"},
      {"...", "Sin título"},
      {"", "Sin título"},
      {"   ", "Sin título"},
      {".hidden", ".hidden"},
      {"\tSong", "_Song"},
      {"Song\n", "Song_"},
      {"\x7f" "a\x01", "_a_"},
      {"a\xc2\x80" "b\xc2\x9f" "c\xc2\xa1", "a_b_c\xc2\xa1"},    // C1 controls, then ¡ stays
      {"\xc2\xa0" "Song\xc2\xa0", "Song"},                         // no-break space trimmed
      {"So\xc2\xa0ng", "So\xc2\xa0ng"},                            // ... kept inside
      {"Song\xc2\xa0.", "Song\xc2\xa0"},                           // dot goes, NBSP stays
      {"\xe3\x80\x80" "曲\xe2\x80\xa8", "曲"},                      // ideographic space, line separator
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},                    // zero-width space is not white space
      {"Ünïcødé 🎵 ok", "Ünïcødé 🎵 ok"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},                          // an invalid byte never reaches a name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_component(c.in), c.out) << c.in;
    EXPECT_EQ(sanitize_file_component(c.in), c.out) << c.in;
  }
}

TEST(FileName, CutsAtOneHundredTwentyScalarValues) {
  EXPECT_EQ(sanitize_file_component(repeat("a", 130)), repeat("a", 120));
  EXPECT_EQ(sanitize_file_component(repeat("a", 120)), repeat("a", 120));
  // Three-byte characters count once each: 120 of them are 360 bytes.
  std::string cjk = sanitize_file_component(repeat("曲", 150));
  EXPECT_EQ(scalars(cjk), 120u);
  EXPECT_EQ(cjk.size(), 360u);
  EXPECT_EQ(sanitize_file_component(repeat("🎵", 121)), repeat("🎵", 120));
  // The cut comes after the trims, so the answer may end in a blank.
  EXPECT_EQ(sanitize_file_component(repeat("a", 119) + " bcd"), repeat("a", 119) + " ");
}

TEST(FileName, FitNameKeepsWithinTheByteLimitAtScalarBoundaries) {
  EXPECT_EQ(fit_name("Song", "_0123abcd.m4a"), "Song_0123abcd.m4a");
  std::string title = sanitize_file_component(repeat("曲", 120));
  std::string suffix = "_0123abcd.m4a";
  std::string fitted = fit_name(title, suffix);
  EXPECT_LE(fitted.size(), max_name_bytes);
  EXPECT_EQ(fitted.substr(fitted.size() - suffix.size()), suffix);
  std::string stem = fitted.substr(0, fitted.size() - suffix.size());
  EXPECT_EQ(stem, repeat("曲", static_cast<int>(stem.size() / 3)));  // whole characters only
  EXPECT_EQ(stem.size(), (max_name_bytes - suffix.size()) / 3 * 3);
  // A four-byte character is never split either.
  std::string emoji = fit_name(repeat("🎵", 100), "");
  EXPECT_EQ(emoji, repeat("🎵", 63));
}

}  // namespace
}  // namespace svt::convert
