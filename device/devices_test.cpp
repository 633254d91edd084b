// The device list: paired phones from devicectl, booted simulators from simctl, and a
// list that never fails.
#include <gtest/gtest.h>

#include "device/device.hpp"
#include "device/devices.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace svt::device {
namespace {

TEST(DeviceList, PairedPhonesAndTabletsThenBootedSimulators) {
  test::FakeXcrun xcrun;
  xcrun.set_env();
  xcrun.add_device("UDID-PHONE", "Mi iPhone");
  xcrun.add_device("UDID-PAD", "iPad de Ana", std::nullopt, "iPad");
  // This entry and the next each break one rule: the first is an iPhone that is not paired, the
  // second a device type that is neither iPhone nor iPad.
  xcrun.add_device("UDID-UNPAIRED", "Otro", std::nullopt, "iPhone", "unpaired");
  xcrun.add_device("UDID-WATCH", "Reloj", std::nullopt, "appleWatch");
  // iOS 18 is added before iOS 17, yet SIM-A must come out first, which shows the sort by runtime
  // key.
  xcrun.add_simulator("com.apple.CoreSimulator.SimRuntime.iOS-18-0", "SIM-B", "iPhone 16");
  xcrun.add_simulator("com.apple.CoreSimulator.SimRuntime.iOS-17-0", "SIM-A", "iPhone 15");
  // Right runtime but not booted; the watch below is the opposite case, dropped for its runtime.
  xcrun.add_simulator("com.apple.CoreSimulator.SimRuntime.iOS-17-0", "SIM-OFF", "iPhone SE", "Shutdown");
  xcrun.add_simulator("com.apple.CoreSimulator.SimRuntime.watchOS-10-0", "SIM-W", "Watch");
  test::AppFixture app{{&register_device}};
  auto r = app.invoke("list_ios_devices");
  ASSERT_TRUE(r) << r.error();
  // Comparing the whole text also fixes the order of the keys, the "(Sim)" suffix and the
  // platform: plain "iOS" for phones, the full runtime key for simulators.
  EXPECT_EQ(r->dump(),
            R"j([{"id":"UDID-PHONE","name":"Mi iPhone","kind":"device","platform":"iOS"},)j"
            R"j({"id":"UDID-PAD","name":"iPad de Ana","kind":"device","platform":"iOS"},)j"
            R"j({"id":"SIM-A","name":"iPhone 15 (Sim)","kind":"simulator","platform":"com.apple.CoreSimulator.SimRuntime.iOS-17-0"},)j"
            R"j({"id":"SIM-B","name":"iPhone 16 (Sim)","kind":"simulator","platform":"com.apple.CoreSimulator.SimRuntime.iOS-18-0"}])j");
}

TEST(DeviceList, AToolThatFailsAddsNothing) {
  test::FakeXcrun xcrun;
  xcrun.set_env();
  xcrun.add_device("UDID-PHONE", "Mi iPhone");
  xcrun.add_simulator("com.apple.CoreSimulator.SimRuntime.iOS-17-0", "SIM-A", "iPhone 15");
  test::AppFixture app{{&register_device}};
  // The paired phone is still registered but its tool now prints something that does not parse, so
  // only the simulator is left.
  xcrun.set_list_output("devicectl", "not json");
  auto sims_only = app.invoke("list_ios_devices");
  ASSERT_TRUE(sims_only);
  ASSERT_EQ(sims_only->size(), 1u);
  EXPECT_EQ((*sims_only)[0]["kind"], "simulator");
  // The devicectl output is still broken from above, so with simctl exiting with 1 both halves are
  // empty. The command still succeeds, with an empty array.
  xcrun.set_list_output("simctl", "{}", 1);
  EXPECT_EQ(app.invoke("list_ios_devices"), Json::array());
  // Covers a tool that cannot be started at all, rather than one that runs and fails.
  test::ScopedEnv missing("SVT_XCRUN", "/nonexistent/xcrun");
  EXPECT_EQ(app.invoke("list_ios_devices"), Json::array());
}

TEST(DeviceList, DeeplyNestedOutputAddsNothing) {
  test::FakeXcrun xcrun;
  xcrun.set_env();
  xcrun.add_simulator("com.apple.CoreSimulator.SimRuntime.iOS-17-0", "SIM-A", "iPhone 15");
  test::AppFixture app{{&register_device}};
  // 30,000 levels: far past the reader's bound, deep enough to overflow a recursive parse.
  const std::string deep = R"({"result":{"devices":)" + std::string(30000, '[') + std::string(30000, ']') + "}}";
  // The brackets sit where the device array belongs, so the outer keys look right and the trouble
  // is the depth alone.
  xcrun.set_list_output("devicectl", deep);
  auto r = app.invoke("list_ios_devices");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  // The simulator is still listed: each tool's output is parsed separately, so one bad document
  // does not cost the other's entries.
  EXPECT_EQ((*r)[0]["id"], "SIM-A");
  // The same depth for the other tool, under a key that would pass the iOS filter. Now neither
  // tool adds anything.
  xcrun.set_list_output("simctl", R"({"devices":{"iOS":)" + std::string(30000, '[') + std::string(30000, ']') + "}}");
  EXPECT_EQ(app.invoke("list_ios_devices"), Json::array());
}

TEST(DeviceList, OnlyTheNamedKeysAreRead) {
  struct Case {
    const char* doc;
    std::size_t count;
  };
  // The first row is the complete entry that counts. The next three spoil one field each: the
  // type's case, a missing udid, a name that is a number. The last three have the wrong shape
  // higher up: an object instead of the device array, no "result", and an array at the top.
  const Case physical[] = {
      {R"({"result":{"devices":[{"hardwareProperties":{"deviceType":"iPhone","udid":"u"},"connectionProperties":{"pairingState":"paired"},"deviceProperties":{"name":"n"}}]}})", 1},
      {R"({"result":{"devices":[{"hardwareProperties":{"deviceType":"iphone","udid":"u"},"connectionProperties":{"pairingState":"paired"},"deviceProperties":{"name":"n"}}]}})", 0},
      {R"({"result":{"devices":[{"hardwareProperties":{"deviceType":"iPhone"},"connectionProperties":{"pairingState":"paired"},"deviceProperties":{"name":"n"}}]}})", 0},
      {R"({"result":{"devices":[{"hardwareProperties":{"deviceType":"iPad","udid":"u"},"connectionProperties":{"pairingState":"paired"},"deviceProperties":{"name":7}}]}})", 0},
      {R"({"result":{"devices":{}}})", 0},
      {R"({"devices":[]})", 0},
      {"[]", 0},
  };
  for (const auto& c : physical) {
    // Prints the document with a failure, since the rows share one check.
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(physical_devices_from(Json::parse(c.doc)).size(), c.count);
  }
  // In the first row the middle entry lacks a udid and is dropped while its neighbours stay,
  // giving 2. The others cover an upper-case runtime key, a runtime that is not iOS, an object in
  // place of the simulator list, and an array in place of the runtimes.
  const Case simulators[] = {
      {R"({"devices":{"com.apple.CoreSimulator.SimRuntime.iOS-17-0":[{"state":"Booted","udid":"a","name":"x"},{"state":"Booted","name":"no udid"},{"state":"Booted","udid":"b","name":"y"}]}})", 2},
      {R"({"devices":{"IOS-lower":[{"state":"Booted","udid":"a","name":"x"}]}})", 1},
      {R"({"devices":{"tvOS-17":[{"state":"Booted","udid":"a","name":"x"}]}})", 0},
      {R"({"devices":{"iOS-17":{"state":"Booted"}}})", 0},
      {R"({"devices":[]})", 0},
  };
  for (const auto& c : simulators) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(booted_simulators_from(Json::parse(c.doc)).size(), c.count);
  }
  // The runtimes are given as b, then a, and must come back as a, then b.
  auto sims = booted_simulators_from(Json::parse(
      R"({"devices":{"iOS-b":[{"state":"Booted","udid":"2","name":"B"}],"iOS-a":[{"state":"Booted","udid":"1","name":"A"}]}})"));
  // Has to be an ASSERT: the lines below index into the list, which a shorter result would not
  // allow.
  ASSERT_EQ(sims.size(), 2u);
  EXPECT_EQ(sims[0].platform, "iOS-a");
  EXPECT_EQ(sims[1].name, "B (Sim)");
}

}  // namespace
}  // namespace svt::device
