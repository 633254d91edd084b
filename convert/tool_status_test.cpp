// The custom tool paths, the tool status and the preset list, through the commands.
#include <gtest/gtest.h>

#include <filesystem>

#include "convert/module.hpp"
#include "platform/dirs.hpp"
#include "shell/custom_paths.hpp"
#include "store/store.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace fs = std::filesystem;

namespace svt::convert {
namespace {

// An ffmpeg stand-in: "-version" and "-encoders" print the given texts (printf formats)
// and exit with the given status.
fs::path fake_ffmpeg(const fs::path& dir, const std::string& name, const std::string& version,
                     const std::string& encoders, int status = 0, const std::string& err = "") {
  // The status and the stderr text apply to both options, so a failing tool can still print a
  // version. The texts sit inside single quotes as printf formats: they must hold no single quote,
  // a percent sign must be doubled, and "\\n" in the C++ source becomes a newline only in the
  // shell.
  fs::path p = dir / name;
  test::write_script(p, "case \"$1\" in\n"
                        "  -version) printf '" + version + "' ;;\n"
                        "  -encoders) printf '" + encoders + "' ;;\n"
                        "esac\n"
                        "printf '" + err + "' >&2\n"
                        "exit " + std::to_string(status));
  return p;
}

// Keeps the list order, so comparing ids checks the order of the presets too.
std::vector<std::string> ids(const Json& presets) {
  std::vector<std::string> out;
  for (const auto& p : presets) out.push_back(p["id"]);
  return out;
}

// The tests share one app, while each gets its own temporary directory. The custom paths live in
// the shell layer, outside the fixture, and would carry over from one test to the next if they
// were not cleared.
class ToolTest : public ::testing::Test {
 protected:
  // The store is registered as well because the tests read the saved paths back as app settings.
  static void SetUpTestSuite() { app_ = new test::AppFixture({&store::register_store, &register_convert}); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  // Clears the paths in force without saving, so saved settings can outlast a test. A test that
  // checks a setting first writes it through a command.
  void TearDown() override {
    shell::set_custom_ffmpeg_path(std::nullopt);
    shell::set_custom_ffprobe_path(std::nullopt);
  }
  // A failed command is reported with its name and yields a null value, so the test goes on to its
  // next check. The error text is read only when the expectation fails, which is when the result
  // holds one.
  static Json invoke(const std::string& name, const Json& args = Json::object()) {
    auto r = app_->invoke(name, args);
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : Json();
  }
  static Json setting(const char* key) { return invoke("get_app_setting", {{"key", key}}); }
  // Dereferences the resource directory, so it may be called only where that directory resolves.
  static std::string companion(const char* tool) { return (*platform::resource_dir() / tool).string(); }

  test::TempDir tmp;
  static inline test::AppFixture* app_ = nullptr;
};

TEST_F(ToolTest, CustomPathCommandsAnswerTheActivePathsAndSaveThem) {
  const Json companions = {{"ffmpegPath", companion("ffmpeg")}, {"ffprobePath", companion("ffprobe")}};
  EXPECT_EQ(invoke("get_ffmpeg_custom_path"), companions);

  // Two spaces are not empty text, so they count as a custom path and hide the companion ffprobe.
  Json set = invoke("set_ffmpeg_custom_path", {{"request", {{"ffmpegPath", "/opt/ff/ffmpeg"}, {"ffprobePath", "  "}}}});
  EXPECT_EQ(set.dump(), R"({"ffmpegPath":"/opt/ff/ffmpeg","ffprobePath":"  "})");  // blanks kept as given
  EXPECT_EQ(invoke("get_ffmpeg_custom_path"), set);
  EXPECT_EQ(setting("ffmpeg_path"), "/opt/ff/ffmpeg");
  EXPECT_EQ(setting("ffprobe_path"), "  ");

  // Only one given: the other is cleared. An array reads in field order.
  Json one = invoke("set_ffmpeg_custom_path", {{"request", Json::array({nullptr, "/opt/ff/ffprobe"})}});
  EXPECT_EQ(one, (Json{{"ffmpegPath", companion("ffmpeg")}, {"ffprobePath", "/opt/ff/ffprobe"}}));
  // A cleared path is saved as empty text, although the command's answer shows the companion in
  // its place.
  EXPECT_EQ(setting("ffmpeg_path"), "");

  // Empty text and null both clear, here one for each tool.
  EXPECT_EQ(invoke("set_ffmpeg_custom_path", {{"request", {{"ffmpegPath", ""}, {"ffprobePath", nullptr}}}}), companions);
  EXPECT_EQ(setting("ffprobe_path"), "");

  // Both paths are set first, so that the reset has something to clear in each.
  invoke("set_ffmpeg_custom_path", {{"request", {{"ffmpegPath", "/x"}, {"ffprobePath", "/y"}}}});
  EXPECT_EQ(invoke("reset_ffmpeg_custom_path"), companions);
  EXPECT_EQ(setting("ffmpeg_path"), "");
  EXPECT_EQ(setting("ffprobe_path"), "");
}

TEST_F(ToolTest, SetRequestOfTheWrongShape) {
  struct Case {
    Json args;
    std::string error;
  };
  // In turn: the paths given without the `request` wrapper, a string in place of the record, and a
  // field of the wrong type.
  const Case cases[] = {
      {{{"ffmpegPath", "/x"}, {"ffprobePath", "/y"}},
       "invalid args `request` for command `set_ffmpeg_custom_path`: command set_ffmpeg_custom_path missing required key request"},
      {{{"request", "/x"}},
       "invalid args `request` for command `set_ffmpeg_custom_path`: invalid type: string \"/x\", expected struct SetFfmpegCustomPathRequest"},
      {{{"request", {{"ffmpegPath", 5}}}},
       "invalid args `request` for command `set_ffmpeg_custom_path`: invalid type: integer `5`, expected a string"},
  };
  // Sent as raw text because a `Json` object cannot hold the same key twice.
  auto twice = app_->invoke_text("set_ffmpeg_custom_path", R"({"request":{"ffmpegPath":"/a","ffmpegPath":"/b"}})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "invalid args `request` for command `set_ffmpeg_custom_path`: duplicate field `ffmpegPath`");
  for (const auto& c : cases) {
    auto r = app_->invoke("set_ffmpeg_custom_path", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the refused requests may have changed a path, so the companion is still active.
  EXPECT_EQ(invoke("get_ffmpeg_custom_path")["ffmpegPath"], companion("ffmpeg"));
}

TEST_F(ToolTest, StatusOfTheActiveFfmpeg) {
  struct Case {
    const char* what;
    fs::path tool;
    Json expected;  // without isCustom and path
  };
  const Json no_encoders = Json::array();
  // The scripts need distinct names because the whole table is built before the first case runs.
  // In "runs", the version is cut at the newline and then loses its carriage return. An empty
  // first line gives "" while no output at all gives null. "noisy" prints a version but exits with
  // 2, so its version stays null and its trimmed stderr becomes the error.
  const Case cases[] = {
      {"runs", fake_ffmpeg(tmp.path(), "ok", "ffmpeg version 9.9-fake\\r\\nbuilt with sh\\n", " A..... libopus  Opus\\n V..... flac\\n"),
       {{"available", true}, {"version", "ffmpeg version 9.9-fake"}, {"encoders", {"libopus", "flac"}}, {"error", nullptr}}},
      {"first line empty", fake_ffmpeg(tmp.path(), "blank", "\\nffmpeg version x\\n", ""),
       {{"available", true}, {"version", ""}, {"encoders", no_encoders}, {"error", nullptr}}},
      {"prints nothing", fake_ffmpeg(tmp.path(), "quiet", "", ""),
       {{"available", true}, {"version", nullptr}, {"encoders", no_encoders}, {"error", nullptr}}},
      {"fails silently", fake_ffmpeg(tmp.path(), "silent", "", "", 1),
       {{"available", false}, {"version", nullptr}, {"encoders", no_encoders}, {"error", ""}}},
      {"fails with a message", fake_ffmpeg(tmp.path(), "noisy", "ffmpeg version 1\\n", "", 2, "  \\tlibrary missing\\n"),
       {{"available", false}, {"version", nullptr}, {"encoders", no_encoders}, {"error", "library missing"}}},
      {"missing", tmp.path() / "nothing-here",
       {{"available", false}, {"version", nullptr}, {"encoders", no_encoders}, {"error", "No such file or directory (os error 2)"}}},
  };
  for (const auto& c : cases) {
    // Only ffmpeg is named; the absent ffprobe field reads as null and clears that path.
    invoke("set_ffmpeg_custom_path", {{"request", {{"ffmpegPath", c.tool.string()}}}});
    Json expected = c.expected;
    // Added last, in the order of the record's fields, because the dumped texts are compared and
    // key order counts.
    expected["isCustom"] = true;
    expected["path"] = c.tool.string();
    Json status = invoke("get_ffmpeg_status");
    EXPECT_EQ(status.dump(), expected.dump()) << c.what;
  }

  // From here on the companion ffmpeg is probed, not a script.
  invoke("reset_ffmpeg_custom_path");
  Json real = invoke("get_ffmpeg_status");
  EXPECT_TRUE(real["available"]);
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(real["version"]).rfind("ffmpeg version ", 0), 0u) << real.dump();
  // The companion offers neither "aac_at" nor "libfdk_aac", which is why the rare presets need a
  // scripted ffmpeg in another test.
  EXPECT_EQ(real["encoders"], (Json{"aac", "alac", "libvorbis", "libopus", "flac"}));
  EXPECT_FALSE(real["isCustom"]);
  EXPECT_EQ(real["path"], companion("ffmpeg"));
}

TEST_F(ToolTest, PresetListFollowsTheEncodersAndTheAfconvertProbe) {
  fs::path with_af = tmp.path() / "with";
  fs::path failing_af = tmp.path() / "failing";
  // Left empty, so the lookup falls through to the executable's directory and then to PATH. The
  // case that uses it holds only where neither offers an `afconvert`.
  fs::path without_af = tmp.path() / "without";
  for (const auto& d : {with_af, failing_af, without_af}) fs::create_directories(d);
  test::write_script(with_af / "afconvert", "exit 0");
  test::write_script(failing_af / "afconvert", "echo usage >&2; exit 64");  // started: counts

  const std::vector<std::string> aac = {"aac-lc-256", "aac-lc-128", "aac-lc-96", "aac-lc-64"};
  const std::vector<std::string> opus = {"opus-caf-128", "opus-caf-96", "opus-caf-64", "opus-caf-48"};
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::string encoders;
    int status;
    fs::path afconvert_dir;
    std::vector<std::string> ids;
  };
  // "ffmpeg fails" prints usable names but exits with 1, so the names are dropped and only the
  // four fixed presets remain. The next two cases each lack one half of the Opus condition and get
  // no Opus preset.
  const Case cases[] = {
      {"everything", " A aac_at\\n A libfdk_aac\\n A flac\\n A libopus\\n", 0, with_af,
       plus(plus(aac, {"aac-at-48", "he-aac-48", "flac"}), opus)},
      {"ffmpeg fails", " A flac libopus\\n", 1, with_af, aac},
      {"opus without afconvert", " A flac libopus\\n", 0, without_af, plus(aac, {"flac"})},
      {"afconvert without opus", " A flac\\n", 0, with_af, plus(aac, {"flac"})},
      {"afconvert that fails still starts", " A libopus\\n", 0, failing_af, plus(aac, opus)},
      {"names inside other words count", "xlibopusx flacky\\n", 0, with_af, plus(plus(aac, {"flac"}), opus)},
  };
  for (const auto& c : cases) {
    // The same script file is rewritten for each case, which works because the cases run one after
    // another.
    fs::path tool = fake_ffmpeg(tmp.path(), "enc", "v\\n", c.encoders, c.status);
    invoke("set_ffmpeg_custom_path", {{"request", {{"ffmpegPath", tool.string()}}}});
    // Points the `afconvert` lookup at the case's directory for one iteration. The ffmpeg in use
    // is not affected, since a custom path comes before the companion.
    test::ScopedEnv resources("SVT_RESOURCE_DIR", c.afconvert_dir.string());
    EXPECT_EQ(ids(invoke("get_converter_presets")), c.ids) << c.what;
  }
}

TEST_F(ToolTest, PresetRecordsAndTheRealTools) {
  invoke("reset_ffmpeg_custom_path");
  Json presets = invoke("get_converter_presets");  // the staged afconvert stand-in is found
  // Four AAC presets, FLAC and four Opus presets make nine entries, so index 4 is FLAC and index 8
  // the last Opus one.
  EXPECT_EQ(ids(presets), (std::vector<std::string>{"aac-lc-256", "aac-lc-128", "aac-lc-96", "aac-lc-64", "flac",
                                                    "opus-caf-128", "opus-caf-96", "opus-caf-64", "opus-caf-48"}));
  // The dumped text pins the key names and their order as well as the values.
  EXPECT_EQ(presets[0].dump(),
            R"({"id":"aac-lc-256","name":"AAC-LC 256k","codec":"aac-lc","bitrateKbps":256,)"
            R"("ffmpegArgs":["-vn","-c:a","aac","-b:a","256k"],"outputExt":"m4a","iosCompatible":true})");
  EXPECT_EQ(presets[4].dump(),
            R"({"id":"flac","name":"FLAC lossless","codec":"flac","bitrateKbps":0,)"
            R"("ffmpegArgs":["-vn","-c:a","flac"],"outputExt":"flac","iosCompatible":true})");
  EXPECT_EQ(presets[8].dump(),
            R"({"id":"opus-caf-48","name":"Opus 48k","codec":"opus","bitrateKbps":48,)"
            R"("ffmpegArgs":[],"outputExt":"caf","iosCompatible":true})");
}

TEST_F(ToolTest, EncoderAndPresetTextsOfTheRarePresets) {
  // With neither "flac" nor "libopus" in the listing, the two rare presets follow the four fixed
  // ones at indexes 4 and 5, whatever the `afconvert` probe finds.
  fs::path tool = fake_ffmpeg(tmp.path(), "all", "v\\n", "aac_at libfdk_aac\\n");
  invoke("set_ffmpeg_custom_path", {{"request", {{"ffmpegPath", tool.string()}}}});
  Json presets = invoke("get_converter_presets");
  // Stops the test here if the list is too short, before the indexing below.
  ASSERT_GE(presets.size(), 6u);
  EXPECT_EQ(presets[4].dump(),
            R"({"id":"aac-at-48","name":"AAC AudioToolbox 48k","codec":"aac-lc","bitrateKbps":48,)"
            R"("ffmpegArgs":["-vn","-c:a","aac_at","-b:a","48k"],"outputExt":"m4a","iosCompatible":true})");
  EXPECT_EQ(presets[5].dump(),
            R"({"id":"he-aac-48","name":"HE-AAC 48k","codec":"he-aac","bitrateKbps":48,)"
            R"("ffmpegArgs":["-vn","-c:a","libfdk_aac","-profile:a","aac_he","-b:a","48k"],"outputExt":"m4a","iosCompatible":true})");
  // "aac" is found inside the longer names.
  EXPECT_EQ(invoke("get_ffmpeg_status")["encoders"], (Json{"aac", "aac_at", "libfdk_aac"}));
}

}  // namespace
}  // namespace svt::convert
