// The phone playlist file through the command: its compact text, the Simulator's
// container and the devicectl copy, the tools' failures, and no work file left behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "device/device.hpp"
#include "platform/dirs.hpp"
#include "platform/io_error.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace fs = std::filesystem;

namespace svt::device {
namespace {

// Lists the leftovers by name prefix in the private temp folder, so the tests can assert that a
// call cleaned up after itself. The prefix must stay the one new_work_file uses, or the list would
// be empty whatever happened.
std::vector<std::string> playlist_work_files() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(*platform::private_temp_dir())) {
    std::string name = e.path().filename().string();
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (name.rfind("svt_playlists", 0) == 0) out.push_back(name);
  }
  return out;
}

// Runs the real command inside an app fixture, with xcrun replaced by a double that owns one
// simulator and one device. Their containers are plain folders, so a test reads the delivered file
// straight from disk.
class PlaylistTest : public ::testing::Test {
 protected:
  test::FakeXcrun xcrun;
  test::AppFixture app{{&register_device}};
  fs::path sim_container;
  fs::path device_container;

  void SetUp() override {
    xcrun.set_env();
    sim_container = *xcrun.add_simulator("com.apple.CoreSimulator.SimRuntime.iOS-17-0", "SIM-1", "iPhone 15");
    device_container = xcrun.add_device("UDID-1", "Mi iPhone");
  }
  // The argument names are the command's own camel-case keys; only the order of the parameters
  // here is local.
  platform::Answer send(const std::string& name, const std::string& id, Json track_ids, const std::string& device,
                        const std::string& kind) {
    return app.invoke("transfer_playlist_to_ios",
                      {{"name", name}, {"id", id}, {"trackIds", track_ids}, {"deviceId", device}, {"kind", kind}});
  }
};

TEST_F(PlaylistTest, TheSimulatorsContainerHoldsOnlyTheLatestPlaylist) {
  auto first = send("Mi \"lista\"\nñ\x02", "pl_1", {"track_a", "track_b"}, "SIM-1", "simulator");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, Json(nullptr));
  fs::path file = sim_container / "Documents" / "playlists.json";
  EXPECT_EQ(test::read_text(file), "[{\"id\":\"pl_1\",\"name\":\"Mi \\\"lista\\\"\\nñ\\u0002\",\"trackIDs\":[\"track_a\",\"track_b\"]}]");

  // The second send must replace the file, not append to its array: pl_1 is gone afterwards. An
  // empty track list is still written, as [].
  ASSERT_TRUE(send("Vacía", "pl_2", Json::array(), "SIM-1", "simulator"));
  EXPECT_EQ(test::read_text(file), "[{\"id\":\"pl_2\",\"name\":\"Vacía\",\"trackIDs\":[]}]");
  EXPECT_TRUE(playlist_work_files().empty());
}

// A write into the Simulator's container that fails at any step leaves the playlist there
// whole and no work file beside it.
TEST_F(PlaylistTest, AFailedWriteLeavesTheSimulatorsPlaylistWhole) {
  ASSERT_TRUE(send("Antes", "pl_1", {"track_a"}, "SIM-1", "simulator"));
  const fs::path documents = sim_container / "Documents";
  // Kept as the reference text: each failed write below must leave exactly these bytes.
  const std::string earlier = test::read_text(documents / "playlists.json");
  for (const auto& c : test::kFileStepFailures) {
    SCOPED_TRACE(c.name);
    // One file step fails with the given errno during this pass, so the loop covers the write step
    // by step.
    test::PlantedFileFault fault(c.step, c.errnum);
    auto r = send("Después", "pl_2", {"track_b"}, "SIM-1", "simulator");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), io_error_text(c.errnum));
    EXPECT_EQ(test::read_text(documents / "playlists.json"), earlier);
    // The folder is listed whole, so a half-written neighbour under any name would fail the test,
    // not just one with the work file's prefix.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(documents)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"playlists.json"});
    EXPECT_TRUE(playlist_work_files().empty());
  }
}

TEST_F(PlaylistTest, ADeviceGetsTheFileThroughDevicectl) {
  // Any kind but "simulator" is the device way, even for a simulator's id.
  for (const std::string kind : {"device", "Simulator"}) {
    SCOPED_TRACE(kind);
    // Recorded runs are dropped so that the count of one below belongs to this kind alone.
    xcrun.clear_runs();
    auto r = send("L", "pl", {"t"}, "UDID-1", kind);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_text(device_container / "Documents" / "playlists.json"),
              "[{\"id\":\"pl\",\"name\":\"L\",\"trackIDs\":[\"t\"]}]");
    auto runs = xcrun.runs();
    ASSERT_EQ(runs.size(), 1u);
    auto args = runs[0].args;
    ASSERT_EQ(args.size(), 14u);
    // The source path differs on each call, so it is taken out and replaced by a fixed word before
    // the whole argument list is compared. Index 7 is the value after "--source", which stands at
    // 6.
    std::string source = args[7];
    args[7] = "SOURCE";
    EXPECT_EQ(args, (std::vector<std::string>{"devicectl", "device", "copy", "to", "--device", "UDID-1", "--source",
                                              "SOURCE", "--destination", "Documents/playlists.json", "--domain-type",
                                              "appDataContainer", "--domain-identifier", "com.sorvanta.app"}));
    std::string name = fs::path(source).filename().string();
    EXPECT_EQ(name.rfind("svt_playlists", 0), 0u);
    // The last five characters are the extension.
    EXPECT_EQ(name.substr(name.size() - 5), ".json");
    // The double has already copied the file by now, so the path it was given must be gone.
    EXPECT_FALSE(fs::exists(source));
  }
  // Neither kind may have touched the simulator, "Simulator" with a capital included.
  EXPECT_FALSE(fs::exists(sim_container / "Documents" / "playlists.json"));
}

// The error is the tool's stderr with outer white space removed, whatever the exit code: "  no
// device \n" becomes "no device". A tool that fails silently gives an empty error text, which is
// still a failure.
TEST_F(PlaylistTest, ToolFailuresAreTheirTrimmedErrorOutput) {
  struct Case {
    const char* name;
    test::ToolRule rule;
    std::string device;
    std::string kind;
    std::string error;
  };
  const Case cases[] = {
      {"devicectl without output", {.match = {"devicectl", "copy"}, .exit_code = 1}, "UDID-1", "device", ""},
      {"devicectl with output", {.match = {"devicectl", "copy"}, .exit_code = 3, .err = "  no device \n"}, "UDID-1",
       "device", "no device"},
      {"simctl", {.match = {"simctl", "get_app_container"}, .exit_code = 2, .err = "\tNo such app\n"}, "SIM-1",
       "simulator", "No such app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own double, so a rule from an earlier case cannot answer for this one.
    test::FakeXcrun failing;
    failing.set_env();
    failing.add_rule(c.rule);
    auto r = send("L", "pl", {"t"}, c.device, c.kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // For the device cases a work file was written before the tool failed, so this shows that
    // removal does not depend on the copy succeeding.
    EXPECT_TRUE(playlist_work_files().empty());
  }
  {
    // Here the tool cannot be started at all, which takes the other error branch: the text is the
    // system's own for a missing file, not stderr.
    test::ScopedEnv missing("SVT_XCRUN", "/nonexistent/xcrun");
    auto r = send("L", "pl", {"t"}, "UDID-1", "device");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(playlist_work_files().empty());
  }
}

TEST_F(PlaylistTest, EveryArgumentIsRequired) {
  for (const char* key : {"name", "id", "trackIds", "deviceId", "kind"}) {
    Json args = {{"name", "L"}, {"id", "pl"}, {"trackIds", {"t"}}, {"deviceId", "SIM-1"}, {"kind", "simulator"}};
    // The arguments are rebuilt on each pass, so exactly one key is missing at a time and the
    // message must name that one.
    args.erase(key);
    auto r = app.invoke("transfer_playlist_to_ios", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("invalid args `") + key + "` for command `transfer_playlist_to_ios`: command "
                             "transfer_playlist_to_ios missing required key " + key);
  }
}

}  // namespace
}  // namespace svt::device
