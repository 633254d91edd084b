// The package delivery order outside a session, through transfer_to_ios: the cable
// first, the address given, the network's finders, the phone's library index, devicectl
// last, and the one text when nothing takes the package.
#include <gtest/gtest.h>

#include <filesystem>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "device/device.hpp"
#include "platform/log.hpp"
#include "tests/support/fake_phone.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/fake_usbmuxd.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace fs = std::filesystem;

namespace svt::device {
namespace {

// Spelled out again instead of using kNoWayText, so a change to the text users see fails a test.
const char* kNoWay = "No se pudo transferir — abre Sorvanta en el iPhone y conecta el cable USB o la misma red WiFi";

class DeliveryTest : public ::testing::Test {
 protected:
  // Must stay ahead of no_usbmuxd: members are initialised in declaration order, and the next one
  // builds its path from tmp.
  test::TempDir tmp;
  // Points the cable route at a socket nobody created, so it fails unless a test starts its own
  // FakeUsbmuxd and calls set_env afterwards.
  test::ScopedEnv no_usbmuxd{"USBMUXD_SOCKET_ADDRESS", (tmp.path() / "no-usbmuxd").string()};
  // Keeps the beacon step on this machine's loopback.
  test::ScopedEnv beacon{"SVT_BEACON_ADDR", "127.0.0.1:1"};
  test::FakeXcrun xcrun;
  test::FakeDnsSd dns_sd;
  test::AppFixture app{{&register_device}};
  fs::path package;

  void SetUp() override {
    xcrun.set_env();
    dns_sd.set_env();
    package = tmp.path() / "pkg_track_9.svtpkg";
    fs::create_directories(package);
    test::write_text(package / "manifest.json", "{}");
  }
  // Runs the real command. The default phone_ip is JSON null, meaning no address at all, which is
  // a different input from the empty text some tests pass.
  platform::Answer send(const std::string& device, const std::string& kind, Json phone_ip = nullptr) {
    return app.invoke("transfer_to_ios",
                      {{"packageDir", package.string()}, {"deviceId", device}, {"kind", kind}, {"phoneIp", phone_ip}});
  }
};

TEST_F(DeliveryTest, TheCableComesFirstAndNothingIsSearched) {
  test::FakeUsbmuxd usbmuxd;
  test::FakePhone phone;
  usbmuxd.set_devices({test::UsbmuxDevice{}});
  // Connects port 7832 of device 1 to the fake phone's real socket, so the tunnel ends at a server
  // that can answer.
  usbmuxd.route(1, 7832, *platform::parse_socket_address(phone.host()));
  usbmuxd.set_env();
  auto r = send("UDID-1", "device", "127.0.0.3");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Staging/pkg_track_9.svtpkg");
  ASSERT_EQ(phone.packages().size(), 1u);
  // The Host header tells the routes apart: the tunnel names localhost, while a WiFi upload would
  // go to the phone's address.
  EXPECT_EQ(phone.requests()[0].header("Host"), "localhost:7832");
  // No dns_sd run means that Bonjour was never started.
  EXPECT_TRUE(dns_sd.runs().empty());
}

TEST_F(DeliveryTest, TheAddressGivenThenTheNetwork) {
  test::FakePhone phone({.ip = "127.0.0.3"});
  // Not the simulator way: only the exact kind is.
  auto r = send("UDID-1", "Simulator", phone.ip());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Staging/pkg_track_9.svtpkg");
  // The given address took the package, so the search was not needed.
  EXPECT_TRUE(dns_sd.runs().empty());

  // An address that is no IP fails its step only; Bonjour's phone takes the package.
  dns_sd.on_lookup(test::FakeDnsSd::service_lines("iPhone.local", std::string("127.0.0.3")));
  auto found = send("UDID-1", "device", "phone.local");
  ASSERT_TRUE(found) << found.error();
  // Counts both sends of this test: one by the given address, one by Bonjour.
  EXPECT_EQ(phone.packages().size(), 2u);
}

TEST_F(DeliveryTest, ABlankAddressIsNotTried) {
  // The delivery's own log shows which addresses it tried.
  auto log = log::get("device");
  // Keeps the last 64 lines in memory, enough to hold what the four sends below log.
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  log->sinks().push_back(lines);
  // The attempt line is logged at info, so a higher level would hide it and leave `tried` empty.
  log->set_level(spdlog::level::info);
  test::FakePhone phone({.ip = "127.0.0.3"});
  dns_sd.on_lookup(test::FakeDnsSd::service_lines("iPhone.local", std::string("127.0.0.3")));
  std::size_t delivered = 0;
  // Empty, plain spaces, a no-break space, then a tab with an ideographic space: trimming ASCII
  // blanks alone would miss the last two.
  for (const std::string ip : {"", "   ", "\u00A0", "\t\u3000"}) {
    SCOPED_TRACE(ip);
    auto r = send("UDID-1", "device", ip);
    ASSERT_TRUE(r) << r.error();
    // Each round must add exactly one package, so a blank address neither stops the delivery nor
    // doubles it.
    EXPECT_EQ(phone.packages().size(), ++delivered);
  }
  std::vector<std::string> tried;
  for (const auto& line : lines->last_formatted()) {
    if (line.find("Intentando WiFi bridge") != std::string::npos) tried.push_back(line);
  }
  // The logger is shared, so it is put back before the checks below, where a failed ASSERT would
  // leave the test early. pop_back takes off the sink added above, as it was the last one.
  log->set_level(spdlog::level::off);
  log->sinks().pop_back();
  ASSERT_EQ(tried.size(), 4u);  // Bonjour's address each time, never the blank one
  for (const auto& line : tried) EXPECT_NE(line.find("→ 127.0.0.3:7832"), std::string::npos) << line;
}

TEST_F(DeliveryTest, TheLibraryIndexNamesThePhonesAddress) {
  test::FakePhone phone({.ip = "127.0.0.6"});
  // Ties the device id to the fake phone's container, where the index written next is looked up.
  // No Bonjour answer is set, so the index is the first route that can succeed.
  xcrun.add_device("UDID-1", "iPhone", phone.container());
  phone.write_library_index(std::string("127.0.0.6"));
  auto r = send("UDID-1", "device");
  ASSERT_TRUE(r) << r.error();
  // "Staging/" shows that the package went over WiFi; a devicectl copy would have answered
  // "Documents/".
  EXPECT_EQ(*r, "Staging/pkg_track_9.svtpkg");
  // Read through devicectl, whatever the device is.
  bool read_index = false;
  for (const auto& run : xcrun.runs()) {
    // The size check comes first, so shorter runs are skipped without reading past their
    // arguments.
    read_index = read_index || (run.args.size() > 4 && run.args[0] == "devicectl" && run.args[3] == "from");
  }
  EXPECT_TRUE(read_index);
}

TEST_F(DeliveryTest, DevicectlIsTheLastWay) {
  // The container holds no library index and no fake phone is running, which leaves only the
  // devicectl copy.
  fs::path container = xcrun.add_device("UDID-1", "iPhone");
  auto r = send("UDID-1", "device", "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Documents/pkg_track_9.svtpkg");
  // Reading the manifest back proves that the contents were copied, not just a folder created.
  EXPECT_EQ(test::read_text(container / "Documents" / "pkg_track_9.svtpkg" / "manifest.json"), "{}");
}

TEST_F(DeliveryTest, NothingTakesThePackage) {
  // The id was never registered and no fake phone listens at the address, so both the device
  // routes and the given address fail.
  auto r = send("UDID-404", "device", "127.0.0.9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNoWay);
}

TEST_F(DeliveryTest, ASimulatorGetsTheFolderInItsContainer) {
  auto sim = *xcrun.add_simulator("com.apple.CoreSimulator.SimRuntime.iOS-17-0", "SIM-1", "iPhone 15");
  auto r = send("SIM-1", "simulator");
  ASSERT_TRUE(r) << r.error();
  // A simulator answers with the full path on this computer, not a path relative to the container.
  EXPECT_EQ(*r, (sim / "Documents" / "pkg_track_9.svtpkg").string());
  auto missing = send("SIM-404", "simulator");
  ASSERT_FALSE(missing);
  // rfind with position 0 is a "starts with" test; the rest of the message is left open.
  EXPECT_EQ(missing.error().rfind("App no instalada en el simulador: ", 0), 0u) << missing.error();
}

}  // namespace
}  // namespace svt::device
