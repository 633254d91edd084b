// Every device command is in the router, with its arguments read in order.
#include <gtest/gtest.h>

#include "device/device.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace svt::device {
namespace {

// Feeds each command arguments that stop short or have the wrong type and compares the complete
// error text.
TEST(DeviceCommands, MissingAndMistypedArgumentsAreNamed) {
  test::FakeXcrun xcrun;
  xcrun.set_env();
  test::AppFixture app{{&register_device}};
  struct Case {
    const char* command;
    Json args;
    std::string key;
    std::string reason;  // empty: the missing-key text
  };
  const Json request = {{"deviceId", "x"}};
  // A row supplies everything read before the key it names. With no arguments at all,
  // transfer_to_ios lacks three keys and reports packageDir, the first one read. A fault inside a
  // request object is reported under the key request, as with its deviceId given as 1.
  const Case cases[] = {
      {"query_ios_library", Json::object(), "deviceId", ""},
      {"query_ios_library", {{"deviceId", "d"}}, "kind", ""},
      {"query_ios_library", {{"deviceId", "d"}, {"kind", "device"}, {"phoneIp", 7}}, "phoneIp",
       "invalid type: integer `7`, expected a string"},
      {"get_device_library", Json::object(), "kind", ""},
      {"delete_device_track", {{"kind", "device"}}, "trackId", ""},
      {"ping_bridge", {{"phoneIp", true}}, "phoneIp", "invalid type: boolean `true`, expected a string"},
      {"transfer_to_ios", Json::object(), "packageDir", ""},
      {"transfer_to_ios", {{"packageDir", "p"}}, "deviceId", ""},
      {"transfer_to_ios", {{"packageDir", "p"}, {"deviceId", "d"}}, "kind", ""},
      {"create_sync_package", Json::object(), "request", ""},
      {"transfer_metadata_patch", {{"request", {{"trackId", "t"}}}}, "deviceId", ""},
      {"transfer_metadata_patch", {{"request", {{"trackId", "t"}}}, {"deviceId", "d"}}, "kind", ""},
      {"transfer_delete_command", {{"request", {{"trackIds", Json::array()}}}, {"deviceId", "d"}}, "kind", ""},
      {"cleanup_transferred_package", Json::object(), "packageDir", ""},
      {"cleanup_transferred_patch", {{"patchDir", 1}}, "patchDir", "invalid type: integer `1`, expected a string"},
      {"transfer_playlist_to_ios", Json::object(), "name", ""},
      {"begin_sync_session", Json::object(), "request", ""},
      {"begin_sync_session", {{"request", Json::object()}}, "request", "missing field `deviceId`"},
      {"begin_sync_session", {{"request", {{"deviceId", 1}}}}, "request", "invalid type: integer `1`, expected a string"},
      {"sync_session_snapshot", Json::object(), "sessionId", ""},
      {"sync_session_transfer", {{"sessionId", "s"}}, "packageDir", ""},
      {"close_sync_session", Json::object(), "sessionId", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto r = app.invoke(c.command, c.args);
    ASSERT_FALSE(r);
    // For query_ios_library without arguments this gives "command query_ios_library missing
    // required key deviceId", which then follows the prefix that names key and command.
    std::string reason =
        c.reason.empty() ? "command " + std::string(c.command) + " missing required key " + c.key : c.reason;
    EXPECT_EQ(r.error(), "invalid args `" + c.key + "` for command `" + c.command + "`: " + reason);
  }
  // An absent phoneIp is no argument error, since it is read as optional; with no phone reached
  // the answer is false.
  EXPECT_EQ(app.invoke("ping_bridge"), Json(false));
  EXPECT_EQ(app.invoke("list_ios_devices"), Json::array());
}

}  // namespace
}  // namespace svt::device
