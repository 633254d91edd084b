// Metadata patches, delete commands and the clean-ups, through the commands: the folders
// and "patch.json" byte for byte, their delivery to the Simulator and along the bridge
// ways, and the refusals of names and paths that would leave their folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "device/device.hpp"
#include "shell/helpers.hpp"
#include "tests/support/fake_phone.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace fs = std::filesystem;

namespace svt::device {
namespace {

// Sends metadata patches, delete commands and clean-ups through the app's commands and compares
// the folders on both ends: those kept under the application data and those that reach a fake
// simulator or a fake phone. A metadata patch keeps its folder after delivery and answers its
// path, which the page then hands to the clean-up. A delete command removes its folder once
// delivered and keeps it when delivery fails. The clean-up tests set up folders in and around the
// allowed places and check which of them may go.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // A missing folder counts as empty, so a check for no names passes both when the folder was
  // never made and when it holds nothing.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const char* kSimRuntime = "com.apple.CoreSimulator.SimRuntime.iOS-17-0";

class PatchTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Points the USB multiplexer's address at a path in the temporary directory, so a device plugged
  // into the test machine does not take part. Declared after tmp, whose path it uses.
  test::ScopedEnv no_usbmuxd{"USBMUXD_SOCKET_ADDRESS", (tmp.path() / "no-usbmuxd").string()};
  test::FakeXcrun xcrun;
  test::FakeDnsSd dns_sd;
  test::AppFixture app{{&register_device}};
  fs::path patches = app.data_dir() / "patches";
  // Filled in SetUp; deliveries to the simulator are looked for in its "Documents" folder.
  fs::path sim_container;

  // The fake tools must be in the environment before a test's first command, since deliveries to
  // the simulator go through them.
  void SetUp() override {
    xcrun.set_env();
    dns_sd.set_env();
    sim_container = *xcrun.add_simulator(kSimRuntime, "SIM-1", "iPhone 15");
  }

  // By default goes to the simulator that SetUp adds; a test names another device to make the
  // delivery fail, or another kind to send it to the phone.
  platform::Answer metadata(Json request, const std::string& kind = "simulator", Json phone_ip = nullptr,
                            const std::string& device = "SIM-1") {
    return app.invoke("transfer_metadata_patch",
                      {{"request", request}, {"deviceId", device}, {"kind", kind}, {"phoneIp", phone_ip}});
  }
  // Unlike the metadata helper this sends no "phoneIp" key at all, so the command has to accept
  // its absence.
  platform::Answer deletion(Json request, const std::string& kind = "simulator", const std::string& device = "SIM-1") {
    return app.invoke("transfer_delete_command", {{"request", request}, {"deviceId", device}, {"kind", kind}});
  }
};

TEST_F(PatchTest, MetadataPatchWithOnlyTheTrackIdWritesNullsAndReachesTheSimulator) {
  auto r = metadata({{"trackId", "track_00ff"}});
  ASSERT_TRUE(r) << r.error();
  fs::path dir = patches / "patch_track_00ff.svtpatch";
  // The answer is the path of the kept folder, the very text the clean-up below takes.
  EXPECT_EQ(*r, dir.string());
  const std::string expected = R"({
  "album": null,
  "artist": null,
  "artistName": null,
  "genres": null,
  "schemaVersion": 1,
  "title": null,
  "trackId": "track_00ff",
  "year": null
})";
  EXPECT_EQ(test::read_text(dir / "patch.json"), expected);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"patch.json"});
  fs::path delivered = sim_container / "Documents" / "patch_track_00ff.svtpatch";
  // The simulator gets the same bytes as the kept folder, under the same folder name.
  EXPECT_EQ(test::read_text(delivered / "patch.json"), expected);

  // The page removes the kept folder right after; a second removal finds nothing.
  EXPECT_EQ(app.invoke("cleanup_transferred_patch", {{"patchDir", *r}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(app.invoke("cleanup_transferred_patch", {{"patchDir", *r}}), Json(nullptr));
}

TEST_F(PatchTest, MetadataPatchWritesEveryValueAndThePictures) {
  // The year 0 and the empty genres list are values, not gaps: they must come out as 0 and [],
  // where absent ones would be null.
  auto r = metadata({{"trackId", "track_1"},
                     {"title", "Tí\"tulo\"\t"},
                     {"artist", "A/B"},
                     {"album", "Álbum"},
                     {"year", 0},
                     {"genres", Json::array()},
                     {"artistName", "Nombre\x01"},
                     {"coverArtDataUri", "data:image/png;base64," + base64_encode("cover-bytes")},
                     {"artistThumbDataUri", "data:image/jpeg;base64," + base64_encode("artist-bytes")}});
  ASSERT_TRUE(r) << r.error();
  fs::path dir = patches / "patch_track_1.svtpatch";
  EXPECT_EQ(test::read_text(dir / "patch.json"), R"({
  "album": "Álbum",
  "artist": "A/B",
  "artistName": "Nombre\u0001",
  "genres": [],
  "schemaVersion": 1,
  "title": "Tí\"tulo\"\t",
  "trackId": "track_1",
  "year": 0
})");
  // The picture's name does not follow the URI's type: a PNG is still stored as "cover.jpg", with
  // its decoded bytes untouched.
  EXPECT_EQ(test::read_text(dir / "cover.jpg"), "cover-bytes");
  EXPECT_EQ(test::read_text(dir / "artist.jpg"), "artist-bytes");
  fs::path delivered = sim_container / "Documents" / "patch_track_1.svtpatch";
  EXPECT_EQ(names_in(delivered), (std::vector<std::string>{"artist.jpg", "cover.jpg", "patch.json"}));

  // A second patch for the same track goes into the same folder name, so this reads the replaced
  // "patch.json", not the first.
  auto listed = metadata({{"trackId", "track_1"}, {"genres", {"Rock", "Pop"}}, {"year", 1999}});
  ASSERT_TRUE(listed) << listed.error();
  std::string text = test::read_text(dir / "patch.json");
  EXPECT_NE(text.find("  \"genres\": [\n    \"Rock\",\n    \"Pop\"\n  ],\n"), std::string::npos) << text;
  // The year is the object's last member, so the closing brace must follow it directly.
  EXPECT_NE(text.find("\"year\": 1999\n}"), std::string::npos) << text;
}

TEST_F(PatchTest, BlankTextsAreWrittenAsNull) {
  struct Case {
    std::string text;
    Json want;
  };
  // White space is judged by Unicode, not ASCII: the no-break space, the ideographic space and the
  // line separator alone make a text blank.
  const std::vector<Case> cases = {
      {"", nullptr},
      {"  \t\n", nullptr},
      {"\u00A0\u3000\u2028", nullptr},
      {" x ", " x "},  // not blank: untrimmed
      {"\u200B", "\u200B"},  // a zero-width space is no white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = metadata({{"trackId", "track_b"}, {"title", c.text}, {"artist", c.text}, {"album", c.text},
                       {"artistName", c.text}});
    ASSERT_TRUE(r) << r.error();
    Json patch = Json::parse(test::read_text(patches / "patch_track_b.svtpatch" / "patch.json"));
    // All four texts must follow one rule; a key written without the blank check would show up
    // here by name.
    for (const char* key : {"title", "artist", "album", "artistName"}) EXPECT_EQ(patch[key], c.want) << key;
  }
}

TEST_F(PatchTest, AnEarlierFailedPatchLeavesNoPictureBehind) {
  // No such simulator exists, so the delivery fails after the folder and its cover have been
  // written, which leaves the leftovers the next patch has to deal with.
  auto failed = metadata({{"trackId", "track_2"}, {"coverArtDataUri", "data:image/jpeg;base64," + base64_encode("old")}},
                         "simulator", nullptr, "NO-SUCH-SIM");
  ASSERT_FALSE(failed);
  fs::path dir = patches / "patch_track_2.svtpatch";
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"cover.jpg", "patch.json"}));  // the folder stays

  // Unusable data URIs are no error and no picture.
  auto r = metadata({{"trackId", "track_2"},
                     {"coverArtDataUri", "data:image/jpeg;base64,"},
                     {"artistThumbDataUri", "data:image/jpeg,raw"}});
  ASSERT_TRUE(r) << r.error();
  // The folder is removed before it is written again. Were it merely reused, the "old" cover would
  // still lie there and travel with this patch.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"patch.json"});
  EXPECT_EQ(names_in(sim_container / "Documents" / "patch_track_2.svtpatch"), std::vector<std::string>{"patch.json"});
}

TEST_F(PatchTest, AKindOtherThanSimulatorGoesAlongTheBridgeWays) {
  test::FakePhone phone;
  // The kind is compared exactly: "Simulator" with a capital is not "simulator", so the patch goes
  // to the phone's address.
  auto r = metadata({{"trackId", "track_3"}, {"title", "T"}}, "Simulator", phone.ip());
  ASSERT_TRUE(r) << r.error();
  auto taken = phone.packages();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].name, "patch_track_3.svtpatch");
  ASSERT_EQ(taken[0].files.size(), 1u);
  EXPECT_EQ(taken[0].files[0].first, "patch.json");
  // The phone must receive the same bytes as the kept file.
  EXPECT_EQ(taken[0].files[0].second, test::read_text(fs::path(r->get<std::string>()) / "patch.json"));
  // Shows that the patch took one way only and did not also reach the simulator.
  EXPECT_TRUE(names_in(sim_container / "Documents").empty());
}

TEST_F(PatchTest, DeleteCommandIsDeliveredAndThenRemoved) {
  // An empty list of tracks is still a valid command and is delivered like any other.
  auto r = deletion({{"trackIds", Json::array()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  // The folder goes once the delivery has succeeded; unlike a metadata patch, nothing is left for
  // the page to clean up.
  EXPECT_TRUE(names_in(patches).empty());
  auto delivered = names_in(sim_container / "Documents");
  ASSERT_EQ(delivered.size(), 1u);
  // The name carries the time in milliseconds and cannot be known beforehand, so only its start
  // and its ending are compared; 9 is the length of ".svtpatch".
  EXPECT_EQ(delivered[0].rfind("delete_", 0), 0u);
  EXPECT_EQ(delivered[0].substr(delivered[0].size() - 9), ".svtpatch");
  EXPECT_EQ(test::read_text(sim_container / "Documents" / delivered[0] / "patch.json"), R"({
  "action": "delete",
  "schemaVersion": 1,
  "trackIds": []
})");

  ASSERT_TRUE(deletion({{"trackIds", {"b", "a\"\n"}}}));
  // Both commands are now in "Documents" and their names do not tell which is which, so every
  // folder is searched for the second one's text.
  bool found = false;
  for (const auto& name : names_in(sim_container / "Documents")) {
    std::string text = test::read_text(sim_container / "Documents" / name / "patch.json");
    // The ids keep the order given, "b" before "a", and the quote and the newline in the second
    // are escaped.
    found = found || text.find("  \"trackIds\": [\n    \"b\",\n    \"a\\\"\\n\"\n  ]\n}") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

TEST_F(PatchTest, AFailedDeleteDeliveryKeepsItsFolderAndAnswersTheDeliverysText) {
  auto r = deletion({{"trackIds", {"x"}}}, "simulator", "NO-SUCH-SIM");
  ASSERT_FALSE(r);
  // Only the start is compared, as the text goes on after the prefix.
  EXPECT_EQ(r.error().rfind("App no instalada en el simulador: ", 0), 0u) << r.error();
  auto kept = names_in(patches);
  // Removal comes after a successful delivery, so the failed command's folder and its list stay
  // behind.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(names_in(patches / kept[0]), std::vector<std::string>{"patch.json"});
}

TEST_F(PatchTest, DeleteCommandsInTheSameMillisecondGetFoldersOfTheirOwn) {
  // Every name of the next few seconds is taken: the command must move on to a free one
  // and leave the taken folders as they are.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  fs::create_directories(patches);
  // Takes the 900 names from now to now + 899. A command that starts at now + 50 finds 850 of them
  // taken, one after the other, and settles on now + 900; the search tries up to 10000 names, so
  // it gets there.
  for (long long m = now; m < now + 900; ++m) fs::create_directory(patches / ("delete_" + std::to_string(m) + ".svtpatch"));
  ASSERT_TRUE(deletion({{"trackIds", {"t"}}}));
  // The folders made above must still be empty: a command that wrote into a taken one would have
  // left its "patch.json" there or removed the folder.
  for (const auto& name : names_in(patches)) EXPECT_TRUE(names_in(patches / name).empty()) << name;
  auto delivered = names_in(sim_container / "Documents");
  ASSERT_EQ(delivered.size(), 1u);
  // Skips the seven characters of "delete_"; the number ends at the dot of the suffix.
  long long taken = std::stoll(delivered[0].substr(7));
  // Not an exact match, because a slow run may start the command after the taken stretch has
  // already passed.
  EXPECT_GE(taken, now + 900);

  // Two at once both arrive.
  auto first = app.invoke_later("transfer_delete_command",
                                {{"request", {{"trackIds", {"1"}}}}, {"deviceId", "SIM-1"}, {"kind", "simulator"}});
  auto second = app.invoke_later("transfer_delete_command",
                                 {{"request", {{"trackIds", {"2"}}}}, {"deviceId", "SIM-1"}, {"kind", "simulator"}});
  // Both commands are started before either is waited for, so they can run at the same time and
  // ask for the same millisecond.
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  auto all = names_in(sim_container / "Documents");
  // One folder from the first command and two from this pair; a shared name would leave only two.
  EXPECT_EQ(all.size(), 3u) << ::testing::PrintToString(all);
}

TEST_F(PatchTest, RefusesATrackIdThatLeavesTheFolder) {
  // The last id is built with its length, 3, so that the NUL and the "b" behind it are part of it.
  for (const std::string& id : std::vector<std::string>{"../../x", "a/b", std::string("a\0b", 3)}) {
    auto r = metadata({{"trackId", id}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Identificador de pista inválido: " + id);
  }
  // The id is checked before any folder is made, so not even "patches" may exist.
  EXPECT_FALSE(fs::exists(patches));
  EXPECT_TRUE(names_in(sim_container / "Documents").empty());
}

TEST_F(PatchTest, ArgumentErrorsAreTheReadersTexts) {
  struct Case {
    const char* command;
    Json request;
    std::string reason;
  };
  // 65536 and -1 lie just outside the 16-bit range on either side. The empty array is read as a
  // record by position, and its text names the nine fields of the metadata request.
  const Case cases[] = {
      {"transfer_metadata_patch", Json::object(), "missing field `trackId`"},
      {"transfer_metadata_patch", {{"trackId", "t"}, {"year", 65536}}, "invalid value: integer `65536`, expected u16"},
      {"transfer_metadata_patch", {{"trackId", "t"}, {"year", -1}}, "invalid value: integer `-1`, expected u16"},
      {"transfer_metadata_patch", {{"trackId", "t"}, {"genres", "Rock"}},
       "invalid type: string \"Rock\", expected a sequence"},
      {"transfer_metadata_patch", Json::array(), "invalid length 0, expected struct MetadataPatchRequest with 9 elements"},
      {"transfer_delete_command", Json::object(), "missing field `trackIds`"},
      {"transfer_delete_command", 5, "invalid type: integer `5`, expected struct DeleteCommandRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto r = app.invoke(c.command, {{"request", c.request}, {"deviceId", "SIM-1"}, {"kind", "simulator"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `request` for command `" + std::string(c.command) + "`: " + c.reason);
  }
  // A positional request with its trailing values left off.
  auto positional = metadata(Json::array({"track_p", "Title"}));
  ASSERT_TRUE(positional) << positional.error();
  // The second position is the title, as in the order of the record's fields; the values left off
  // count as absent.
  EXPECT_NE(test::read_text(patches / "patch_track_p.svtpatch" / "patch.json").find("\"title\": \"Title\""),
            std::string::npos);
  EXPECT_FALSE(fs::exists(patches / "x"));
}

// Starts each test with one removable folder in each of the two places, and a folder outside the
// application data whose file must survive.
class CleanupTest : public ::testing::Test {
 protected:
  test::TempDir outside;
  test::AppFixture app{{&register_device}};
  fs::path packages = app.data_dir() / "packages";
  fs::path patches = app.data_dir() / "patches";
  void SetUp() override {
    fs::create_directories(packages / "pkg_a.svtpkg");
    test::write_text(packages / "pkg_a.svtpkg" / "a.m4a", "a");
    fs::create_directories(patches / "patch_a.svtpatch");
    test::write_text(outside.path() / "keep.txt", "keep");
  }
};

TEST_F(CleanupTest, RemovesOnlyAFolderDirectlyInItsOwnPlace) {
  struct Case {
    const char* command;
    const char* key;
    std::string path;
    // The text expected after the path in the error message.
    std::optional<std::string> reason;  // none: answers null
    // Whether the entry itself was there before and is gone after; a missing path succeeds with
    // false.
    bool removed;
  };
  fs::create_directories(packages / "sub" / "deeper");
  test::write_text(packages / "loose.bin", "x");
  // A link in the right place that leads outside: the clean-up may remove the link but must not
  // follow it.
  fs::create_symlink(outside.path(), packages / "link.svtpkg");
  const std::string not_dir = "Not a directory (os error 20)";
  const std::string away_p = "fuera de la carpeta de paquetes";
  const std::string away_t = "fuera de la carpeta de parches";
  // Rows run in order on the same folders. Those that need "pkg_a.svtpkg" present, such as the one
  // ending in "..", come before the row that removes it through a path with a trailing slash.
  // "sub/deeper" is inside packages but not directly, so it is refused.
  const Case cases[] = {
      {"cleanup_transferred_package", "packageDir", outside.path().string(), away_p, false},
      {"cleanup_transferred_package", "packageDir", packages.string(), away_p, false},
      {"cleanup_transferred_package", "packageDir", app.data_dir().string(), away_p, false},
      {"cleanup_transferred_package", "packageDir", (packages / "sub" / "deeper").string(), away_p, false},
      {"cleanup_transferred_package", "packageDir", (packages / "pkg_a.svtpkg" / "..").string(), away_p, false},
      {"cleanup_transferred_package", "packageDir", (patches / "patch_a.svtpatch").string(), away_p, false},
      {"cleanup_transferred_patch", "patchDir", (packages / "pkg_a.svtpkg").string(), away_t, false},
      {"cleanup_transferred_package", "packageDir", (packages / "loose.bin").string(), not_dir, false},
      {"cleanup_transferred_package", "packageDir", (packages / "missing.svtpkg").string(), std::nullopt, false},
      {"cleanup_transferred_package", "packageDir", (packages / "link.svtpkg").string(), std::nullopt, true},
      {"cleanup_transferred_package", "packageDir", (packages / "pkg_a.svtpkg").string() + "/", std::nullopt, true},
      {"cleanup_transferred_patch", "patchDir", (patches / "patch_a.svtpatch").string(), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Asks about the entry itself without following links, so the link row is judged by the link
    // and not by the folder it leads to.
    bool existed = fs::exists(fs::symlink_status(c.path));
    auto r = app.invoke(c.command, {{c.key, c.path}});
    if (c.reason) {
      ASSERT_FALSE(r);
      // Each command names its own kind of folder in the failure text, followed by the path just
      // as it was passed in.
      const char* what = std::string(c.command) == "cleanup_transferred_patch" ? "patch" : "package";
      EXPECT_EQ(r.error(), "Failed to remove " + std::string(what) + " " + c.path + ": " + *c.reason);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, Json(nullptr));
    }
    EXPECT_EQ(existed && !fs::exists(fs::symlink_status(c.path)), c.removed);
  }
  // What lay outside, and behind the link, is all still there.
  EXPECT_EQ(test::read_text(outside.path() / "keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(packages / "sub" / "deeper"));
  EXPECT_TRUE(fs::exists(packages / "loose.bin"));
}

}  // namespace
}  // namespace svt::device
