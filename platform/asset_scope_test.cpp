/*
 * Tests the asset scope against real folders and links in a temporary home, and checks percent
 * decoding and range parsing with tables of cases. The fixture points HOME at the temporary home
 * before a test builds its AssetScope, because the patterns are resolved in the constructor. Each
 * scope test then asks resolve for paths and compares the outcome.
 */
#include "platform/asset_scope.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/text_codec.hpp"
#include "tests/support/fixture.hpp"

namespace fs = std::filesystem;
using svt::platform::AssetScope;

namespace {

// A fake home with XDG user folders, and a folder outside it.
class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() / "home";
    outside = tmp.path() / "outside";
    fs::create_directories(home / "Música" / "Álbum");
    fs::create_directories(home / ".config");
    fs::create_directories(outside);
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // scope reads it. The desktop entry names the home folder itself, the case that counts as
    // unset.
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Música\"\nXDG_DESKTOP_DIR=\"$HOME\"\n";
    write(home / "Música" / "Álbum" / "pista 01.flac", "0123456789");
    write(home / "notes.txt", "x");
    write(outside / "secret.txt", "s");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    // With this variable unset, the lookup falls back to .config under the temporary home rather
    // than the settings of whoever runs the test.
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override { setenv("HOME", old_home.c_str(), 1); }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  svt::test::TempDir tmp;
  fs::path home, outside;
  std::string old_home;
};

TEST_F(ScopeTest, ServesInsideAndRefusesOutsideOnTheCanonicalPath) {
  // Two ways out of the scope through links: a linked folder and a linked file. Both lie inside
  // the home by name, but their canonical paths are under outside.
  fs::create_directory_symlink(outside, home / "link-out");
  fs::create_symlink(outside / "secret.txt", home / "Música" / "secret-link.txt");
  AssetScope scope({"$AUDIO/**/*", "$DESKTOP/**/*", "$HOME/**/*"});
  // $DESKTOP set to the home folder itself counts as unset; $AUDIO and $HOME resolve.
  EXPECT_EQ(scope.patterns().size(), 2u);

  // Paths built from home or outside exist unless marked "not found". The last one is given its
  // length, 13, so that the string keeps the NUL and the byte after it instead of ending at
  // "/etc/passwd".
  struct Case {
    std::string path;
    std::string expected;  // "ok", "forbidden" or "not found"
  } cases[] = {
      {(home / "Música/Álbum/pista 01.flac").string(), "ok"},
      {(home / "notes.txt").string(), "ok"},
      {(outside / "secret.txt").string(), "forbidden"},
      {(home / "../outside/secret.txt").string(), "forbidden"},
      {home.string() + "/./Música/../../outside/secret.txt", "forbidden"},
      {(home / "link-out/secret.txt").string(), "forbidden"},
      {(home / "Música/secret-link.txt").string(), "forbidden"},
      {home.string(), "forbidden"},                    // the folder itself, not a file under it
      {(home / "Música/Álbum").string(), "forbidden"},  // a folder inside
      {(home / "missing.mp3").string(), "not found"},
      {"relative/file.mp3", "not found"},
      {std::string("/etc/passwd\0x", 13), "not found"},
  };
  // Folds success and both refusals into one word, so a single comparison covers each case.
  for (const auto& c : cases) {
    auto got = scope.resolve(c.path);
    EXPECT_EQ(got ? std::string("ok") : got.error(), c.expected) << c.path;
  }
}

TEST_F(ScopeTest, PatternRootsAreCanonical) {
  // A home reached through a link still matches its canonical files.
  fs::create_directory_symlink(home, tmp.path() / "home-link");
  // Replaces the HOME set by the fixture; it has to happen before the scope is built.
  setenv("HOME", (tmp.path() / "home-link").c_str(), 1);
  AssetScope scope({"$HOME/**/*", "/nonexistent-root-svt/**/*", "$NOPE/**/*"});
  // The home and the root that does not exist are kept; the pattern with the unknown variable is
  // dropped.
  EXPECT_EQ(scope.patterns().size(), 2u);
  EXPECT_TRUE(scope.resolve((tmp.path() / "home-link/notes.txt").string()).has_value());
  EXPECT_TRUE(scope.resolve((home / "notes.txt").string()).has_value());
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  // A plus sign stays a plus, as this is path decoding and not form decoding, and the two escaped
  // bytes C3 A1 join into one UTF-8 letter.
  EXPECT_EQ(svt::platform::percent_decode("%2Fhome%2Fa%20b+c%C3%A1"), "/home/a b+cá");
  EXPECT_EQ(svt::platform::percent_decode("plain"), "plain");
  // An escape with no digits, with one digit, with letters that are not hexadecimal, and one cut
  // off after ordinary text.
  for (const char* bad : {"%", "%2", "%zz", "abc%4"}) EXPECT_FALSE(svt::platform::percent_decode(bad)) << bad;
}

TEST(ByteRanges, ParsesSingleSatisfiableRanges) {
  using svt::platform::parse_range;
  // The rows cover open, closed and suffix ranges, ends beyond the file, a start exactly at the
  // size, reversed bounds, several ranges, another unit, and an empty file.
  struct Case {
    const char* header;
    std::uint64_t size;
    long first, last;  // -1: none
  } cases[] = {
      {"bytes=0-", 100, 0, 99},     {"bytes=10-19", 100, 10, 19}, {"bytes=90-200", 100, 90, 99},
      {"bytes=-10", 100, 90, 99},   {"bytes=-500", 100, 0, 99},   {"bytes=100-", 100, -1, -1},
      {"bytes=20-10", 100, -1, -1}, {"bytes=0-1,5-6", 100, -1, -1}, {"items=0-1", 100, -1, -1},
      {"bytes=a-b", 100, -1, -1},   {"bytes=-0", 100, -1, -1},    {"bytes=0-", 0, -1, -1},
  };
  for (const auto& c : cases) {
    auto r = parse_range(c.header, c.size);
    if (c.first < 0) {
      EXPECT_FALSE(r) << c.header;
    } else {
      ASSERT_TRUE(r) << c.header;
      // The casts are exact, since negative values took the branch above.
      EXPECT_EQ(r->first, static_cast<std::uint64_t>(c.first)) << c.header;
      EXPECT_EQ(r->last, static_cast<std::uint64_t>(c.last)) << c.header;
    }
  }
}

}  // namespace
