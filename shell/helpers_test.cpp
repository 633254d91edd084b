/*
 * Tests base64, the clock, the build stamp and the open_directory command. The first three call
 * the functions directly; the command tests go through one application fixture shared by the
 * suite. Opening a folder is observed by changing PATH, so that a recording script, or nothing at
 * all, is found in place of the real opener. PATH belongs to the whole process, so these tests
 * must put it back and cannot run beside others in the same process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "shell/build_info.hpp"
#include "shell/helpers.hpp"
#include "tests/support/fixture.hpp"

namespace fs = std::filesystem;

namespace svt {
namespace {

TEST(Base64, EncodeAndDecodeTable) {
  struct Case {
    std::string input, output;
  };
  Case encode[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}};
  for (const auto& c : encode) EXPECT_EQ(base64_encode(c.input), c.output) << c.input;
  // The rows fix the lenient reading: white space, stray "=", URL-safe characters and non-ASCII
  // bytes vanish, and missing padding is accepted. "YWJjY" ends in a lone character, whose 24
  // shifted left by two is the byte 0x60.
  Case decode[] = {{"YWJj", "abc"},      {"YW Jj\n", "abc"}, {"YWJj====", "abc"}, {"Y-W_J=j", "abc"},
                   {"YQ==", "a"},        {"YQ", "a"},        {"YWI", "ab"},       {"YWJjY", std::string("abc") + '\x60'},
                   {"", ""},             {"====", ""},       {"\xC3\xA9YWJj", "abc"}};
  for (const auto& c : decode) EXPECT_EQ(base64_decode(c.input), c.output) << c.input;
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves 1 when divided by 3, so the lengths 0, 37, 74 and on pass through all three endings:
  // no padding, "==" and "=".
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    EXPECT_EQ(base64_decode(base64_encode(all.substr(0, n))), all.substr(0, n));
  }
  // The URL-safe alphabet is not read: "-" and "_" are dropped.
  EXPECT_NE(base64_decode("-_-_"), base64_decode("+/+/"));
}

TEST(EpochSeconds, IsNow) {
  auto now = current_epoch_seconds();
  ASSERT_TRUE(now.has_value());
  // The two clock readings are taken one after the other, so a second may turn between them; the
  // tolerance allows for it.
  EXPECT_NEAR(static_cast<double>(*now), static_cast<double>(std::time(nullptr)), 2.0);
}

TEST(BuildInfo, FallsBackOnAnyDefect) {
  const shell::BuildInfo unknown{"unknown", "unknown", "unknown", false};
  // The rows cover text that does not parse, a document that is not an object, a missing field and
  // fields of the wrong type. One bad field discards the good ones too: the result is wholly the
  // fallback.
  for (std::string text : std::vector<std::string>{"", "not json", "[]", R"({"version":"1","buildHash":"h","timestamp":"t"})",
                           R"({"version":"1","buildHash":"h","timestamp":"t","gitDirty":"yes"})",
                           R"({"version":1,"buildHash":"h","timestamp":"t","gitDirty":true})"}) {
    auto info = shell::parse_build_info(text);
    EXPECT_EQ(to_json(info), to_json(unknown)) << text;
  }
  // Unknown keys are ignored, and the output follows the order of the record's field list rather
  // than that of the input.
  auto ok = shell::parse_build_info(R"({"gitDirty":true,"extra":1,"timestamp":"t","buildHash":"h","version":"v"})");
  EXPECT_EQ(to_json(ok).dump(), R"({"version":"v","buildHash":"h","timestamp":"t","gitDirty":true})");
}

// The fixture is built once before the first test and deleted after the last, so whatever one test
// changes in the application is there for the next.
class ShellCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app = new test::AppFixture(); }
  static void TearDownTestSuite() { delete app; }
  static test::AppFixture* app;
};
test::AppFixture* ShellCommands::app = nullptr;

TEST_F(ShellCommands, BuildInfoIsTheBuildsStamp) {
  auto a = app->invoke("get_build_info");
  ASSERT_TRUE(a.has_value());
  std::vector<std::string> keys;
  for (auto it = a->begin(); it != a->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "buildHash", "timestamp", "gitDirty"}));
  // The expected version is written out here, so it has to change together with the one stamped by
  // the build.
  EXPECT_EQ((*a)["version"], "0.1.2");
  EXPECT_TRUE((*a)["gitDirty"].is_boolean());
  std::string ts = (*a)["timestamp"];
  ASSERT_EQ(ts.size(), 24u) << ts;  // 2026-08-30T11:38:48.036Z
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts[19], '.');
  EXPECT_EQ(ts.back(), 'Z');
}

// A stand-in for xdg-open, first on PATH, that records its arguments and exits with the
// status written in a file beside it.
class FakeOpener {
 public:
  FakeOpener() {
    script_ = dir_.path() / "xdg-open";
    // The script appends each argument on its own line, so calls add up over the object's life. It
    // exits with the number in the status file, or 0 while there is none. The temporary stream is
    // closed at the end of this statement, before the script is made executable.
    std::ofstream(script_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << log().string() << "\"\nexit $(cat \""
                           << (dir_.path() / "status").string() << "\" 2>/dev/null || echo 0)\n";
    fs::permissions(script_, fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Putting the folder first makes the script win over an installed opener, while the old
    // entries stay reachable for the sh and cat it needs.
    setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeOpener() { setenv("PATH", old_path_.c_str(), 1); }
  void exit_with(int status) { std::ofstream(dir_.path() / "status") << status; }
  fs::path log() const { return dir_.path() / "calls.log"; }
  std::string calls() const {
    std::ifstream in(log());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  test::TempDir dir_;
  fs::path script_;
  std::string old_path_;
};

TEST_F(ShellCommands, OpenDirectory) {
  FakeOpener opener;
  test::TempDir folder;
  auto opened = app->invoke("open_directory", {{"path", folder.path().string()}});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*opened, nullptr);
  EXPECT_EQ(opener.calls(), folder.path().string() + "\n");

  std::ofstream(folder.path() / "file.txt") << "x";
  // A file, a missing path, and a path with a zero byte inside. Cut at that byte, the last would
  // name the existing folder, so it checks that the whole text is judged.
  for (std::string bad : std::vector<std::string>{(folder.path() / "file.txt").string(), (folder.path() / "gone").string(),
                          folder.path().string() + std::string(1, '\0') + "x"}) {
    auto a = app->invoke("open_directory", {{"path", bad}});
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), "La carpeta de salida ya no existe");
  }
  EXPECT_EQ(opener.calls(), folder.path().string() + "\n") << "no opener run for a bad path";

  // The folder is good this time, so the error comes from the opener's exit status alone.
  opener.exit_with(4);
  auto refused = app->invoke("open_directory", {{"path", folder.path().string()}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "No se pudo abrir la carpeta");

  EXPECT_EQ(app->invoke("open_directory", Json::object()).error(),
            "invalid args `path` for command `open_directory`: command open_directory missing required key path");
}

TEST_F(ShellCommands, OpenDirectoryWithoutAnOpener) {
  test::TempDir empty;
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::string old = std::getenv("PATH");
  setenv("PATH", empty.path().c_str(), 1);
  test::TempDir folder;
  auto a = app->invoke("open_directory", {{"path", folder.path().string()}});
  // Restored before the assertions, since a failing ASSERT returns at once and would leave later
  // tests with the empty PATH.
  setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace svt
