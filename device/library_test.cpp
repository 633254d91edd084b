// The phone's library through the commands, against the phone, usbmuxd, dns-sd and
// xcrun doubles: the order of ways of a bridge request, the library index, deletes and
// the ping.
#include <gtest/gtest.h>

#include <filesystem>

#include "device/device.hpp"
#include "device/library.hpp"
#include "tests/support/fake_phone.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/fake_usbmuxd.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace fs = std::filesystem;

namespace svt::device {
namespace {

// Spelled out again instead of using kNoBridgeText, so that a change to the user's message fails a
// test.
const char* kNoBridge = "ViridaZariru no disponible — abre Sorvanta en el iPhone y conecta el cable o la misma red WiFi";

// Drives the registered commands rather than the C++ functions, so argument reading and JSON
// output are covered too. Each test starts with no cable and with the xcrun and dns-sd doubles in
// place; a test adds the phones it needs.
class LibraryTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Declared after tmp because it uses its path, and members are built in declaration order.
  // Nothing listens at that path, so the tunnel fails and requests move on to Wi-Fi.
  test::ScopedEnv no_usbmuxd{"USBMUXD_SOCKET_ADDRESS", (tmp.path() / "no-usbmuxd").string()};
  test::FakeXcrun xcrun;
  test::FakeDnsSd dns_sd;
  test::AppFixture app{{&register_device}};

  void SetUp() override {
    xcrun.set_env();
    dns_sd.set_env();
  }

  // A phone on the cable: usbmuxd routes its port 7832 to the phone double.
  void cable(test::FakeUsbmuxd& usbmuxd, test::FakePhone& phone) {
    usbmuxd.set_devices({test::UsbmuxDevice{}});
    usbmuxd.route(1, 7832, *platform::parse_socket_address(phone.host()));
    usbmuxd.set_env();
  }
  // The default null address counts as not given, so a plain library() goes from the cable
  // straight to discovery.
  platform::Answer library(Json phone_ip = nullptr, const std::string& kind = "device") {
    return app.invoke("get_device_library", {{"kind", kind}, {"phoneIp", phone_ip}});
  }
};

// The second phone is running and its address is sent, yet it must get no request: the cable wins
// even over an explicit address. The unused dns-sd double shows that discovery wasn't started
// either.
TEST_F(LibraryTest, TheCableComesFirst) {
  test::FakeUsbmuxd usbmuxd;
  test::FakePhone phone;
  phone.set_library({{"track_1", "Uno", "A"}, {"track_2", "Dos", "B"}});
  cable(usbmuxd, phone);
  test::FakePhone other({.ip = "127.0.0.3"});
  auto r = library(other.ip());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::parse(R"([{"id":"track_1","title":"Uno","artist":"A"},{"id":"track_2","title":"Dos","artist":"B"}])"));
  auto requests = phone.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The whole head is compared, which pins the tunnel's Host value, "localhost:7832", and the
  // absence of further headers.
  EXPECT_EQ(requests[0].head, "GET /library HTTP/1.1\r\nHost: localhost:7832\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(dns_sd.runs().empty());
}

// The cable works here but its phone answers 404, which do_request reports as an error, so the
// request carries on to the given address.
TEST_F(LibraryTest, AFailingCableIsFollowedByTheAddressGiven) {
  test::FakeUsbmuxd usbmuxd;
  test::FakePhone cabled;
  cable(usbmuxd, cabled);
  cabled.script("GET", "/library", {.status_line = "HTTP/1.1 404 Not Found"});
  test::FakePhone phone({.ip = "127.0.0.3"});
  phone.set_library({{"w", "Wifi", "C"}});
  auto r = library(phone.ip());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0]["id"], "w");
  EXPECT_EQ(phone.requests().at(0).header("Host"), "127.0.0.3:7832");

  // A connected address ends the order, whatever it answers.
  phone.script("GET", "/library", {.status_line = "HTTP/1.1 500 Internal Server Error"});
  // The cabled phone is still scripted to fail, so this request passes the cable again before the
  // 500 arrives over Wi-Fi.
  auto failed = library(phone.ip());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ViridaZariru: HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(dns_sd.runs().empty());
}

// A host name, an address with a port and one with a leading space are all refused. The last shows
// that an address isn't trimmed, although one made up of blanks alone counts as missing.
TEST_F(LibraryTest, AnAddressThatIsNoSocketAddressEndsTheRequest) {
  for (const std::string ip : {"phone.local", "127.0.0.3:80", " 127.0.0.3"}) {
    SCOPED_TRACE(ip);
    auto r = library(ip);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid socket address syntax");
  }
  EXPECT_TRUE(dns_sd.runs().empty());
}

TEST_F(LibraryTest, TheNetworkIsSearchedWhenNothingElseAnswers) {
  test::FakePhone found({.ip = "127.0.0.5"});
  found.set_library({{"b", "Bonjour", "D"}});
  dns_sd.on_lookup(test::FakeDnsSd::service_lines("iPhone-de-Ana.local", std::string("127.0.0.5")));
  // The address given refuses the connection: Bonjour's phone answers.
  auto r = library("127.0.0.9");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0]["id"], "b");
  EXPECT_EQ(found.requests().back().header("Host"), "127.0.0.5:7832");
}

// The blanks include Unicode ones: a no-break space, an ideographic space and a line separator.
// Taken as addresses, they would end the request with a syntax error before Bonjour ran. The ping
// must answer false for the same values.
TEST_F(LibraryTest, ABlankAddressCountsAsNotGiven) {
  test::FakePhone found({.ip = "127.0.0.5"});
  found.set_library({{"b", "Bonjour", "D"}});
  dns_sd.on_lookup(test::FakeDnsSd::service_lines("iPhone-de-Ana.local", std::string("127.0.0.5")));
  for (const std::string ip : {"", "   ", "\t\n", "\u00A0", "\u3000\u2028 "}) {
    SCOPED_TRACE(ip);
    auto r = library(ip);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)[0]["id"], "b");
    EXPECT_EQ(app.invoke("ping_bridge", {{"phoneIp", ip}}), Json(false));
  }
}

TEST_F(LibraryTest, TheSubnetScanFindsThePhoneWhenBonjourDoesNot) {
  test::FakePhone found({.ip = "127.0.0.7"});
  found.set_library({{"s", "Scan", "E"}});
  auto r = library();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0]["id"], "s");
}

TEST_F(LibraryTest, NoPhoneAnywhere) {
  auto r = library();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNoBridge);
  // phoneIp is left out here, where library() sends null; both must count as not given and end in
  // the same text.
  auto del = app.invoke("delete_device_track", {{"kind", "device"}, {"trackId", "x"}});
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error(), kNoBridge);
  // A Simulator has no bridge: nothing is contacted.
  EXPECT_EQ(library(nullptr, "simulator"), Json::array());
  EXPECT_EQ(app.invoke("delete_device_track", {{"kind", "simulator"}, {"trackId", "x"}}), Json(nullptr));
}

// The second track lacks its title, and that fails the whole reply; no partial list comes back.
// Each command puts its own prefix before the same parser message, and the query doesn't turn to
// the index file.
TEST_F(LibraryTest, UnreadableLibraryReplies) {
  test::FakePhone phone;
  phone.script("GET", "/library", {.body = R"([{"id":"a","title":"T","artist":"A"},{"id":"b","artist":"B"}])"});
  auto r = library(phone.ip());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "JSON inválido: missing field `title`");
  auto q = app.invoke("query_ios_library", {{"deviceId", "UDID-1"}, {"kind", "device"}, {"phoneIp", phone.ip()}});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), "Respuesta de biblioteca inválida: missing field `title`");

  phone.clear_scripts();
  // A repeated key is refused; the later "U" doesn't quietly replace "T".
  phone.script("GET", "/library", {.body = R"([{"id":"a","title":"T","title":"U","artist":"A"}])"});
  auto dup = library(phone.ip());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "JSON inválido: duplicate field `title`");

  phone.clear_scripts();
  phone.script("GET", "/library", {.body = "[{"});
  auto broken = library(phone.ip());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("JSON inválido: ", 0), 0u);
  // Only the prefix and the presence of a position are checked, which leaves the parser's own
  // wording free to change.
  EXPECT_NE(broken.error().find("line 1, column "), std::string::npos) << broken.error();
}

// Runs one command through its sources in turn: a phone that answers, a phone's index file once no
// bridge does, and a Simulator's file.
TEST_F(LibraryTest, QueryReadsTheBridgeElseTheLibraryIndex) {
  fs::path container = xcrun.add_device("UDID-1", "iPhone");
  auto sim = *xcrun.add_simulator("com.apple.CoreSimulator.SimRuntime.iOS-17-0", "SIM-1", "iPhone 15");
  fs::create_directories(container / "Documents");
  fs::create_directories(sim / "Documents");
  {
    // The block ends this phone's life before the file part. Left running, it could be found by
    // the subnet scan, and the index file would never be read.
    test::FakePhone phone;
    phone.set_library({{"t1", "Uno", "A"}, {"t2", "Dos", "B"}});
    auto over_bridge =
        app.invoke("query_ios_library", {{"deviceId", "UDID-1"}, {"kind", "device"}, {"phoneIp", phone.ip()}});
    ASSERT_TRUE(over_bridge) << over_bridge.error();
    // Comparing the dumped text also fixes the key order, trackIds before bridgeIp.
    EXPECT_EQ(over_bridge->dump(), R"({"trackIds":["t1","t2"],"bridgeIp":"127.0.0.2"})");
  }

  // No bridge answers anywhere: the phone's index file, through devicectl.
  test::write_text(container / "Documents" / "library_index.json", R"({"trackIds":["t1"],"bridgeIp":"10.0.0.8"})");
  auto from_file = app.invoke("query_ios_library", {{"deviceId", "UDID-1"}, {"kind", "device"}, {"phoneIp", "127.0.0.9"}});
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(from_file->dump(), R"({"trackIds":["t1"],"bridgeIp":"10.0.0.8"})");

  // A Simulator reads only the file; an unreadable one is named.
  test::write_text(sim / "Documents" / "library_index.json", R"({"trackIds":["s1"]})");
  auto on_sim = app.invoke("query_ios_library", {{"deviceId", "SIM-1"}, {"kind", "simulator"}});
  ASSERT_TRUE(on_sim) << on_sim.error();
  // A missing bridgeIp is accepted on reading and written back as null, while a missing trackIds,
  // below, is an error.
  EXPECT_EQ(on_sim->dump(), R"({"trackIds":["s1"],"bridgeIp":null})");
  test::write_text(sim / "Documents" / "library_index.json", R"({"bridgeIp":"x"})");
  auto bad = app.invoke("query_ios_library", {{"deviceId", "SIM-1"}, {"kind", "simulator"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "library_index.json inválido: missing field `trackIds`");
}

// The phone answers over the cable and no address was sent, so there is none to echo.
TEST_F(LibraryTest, QueryAnswersNoBridgeIpWhenNoneWasSent) {
  test::FakeUsbmuxd usbmuxd;
  test::FakePhone phone;
  phone.set_library({{"t1", "Uno", "A"}});
  cable(usbmuxd, phone);
  auto r = app.invoke("query_ios_library", {{"deviceId", "UDID-1"}, {"kind", "device"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"trackIds":["t1"],"bridgeIp":null})");
}

// The id mixes characters that must be escaped with ones that must stay. The space, the slash and
// both UTF-8 bytes of "ñ" become upper-case escapes; "~._-" is kept. A bare slash would split the
// id into two path segments.
TEST_F(LibraryTest, DeleteSendsTheIdAsOnePathSegment) {
  test::FakePhone phone;
  phone.set_library({{"a b/ñ~._-", "T", "A"}});
  auto r = app.invoke("delete_device_track", {{"kind", "device"}, {"phoneIp", phone.ip()}, {"trackId", "a b/ñ~._-"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  auto requests = phone.requests();
  // Exactly one request: a delete doesn't read the library first.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].target, "/track/a%20b%2F%C3%B1~._-");
}

TEST_F(LibraryTest, PingTriesOnlyTheAddressGiven) {
  test::FakePhone phone;
  struct Case {
    Json ip;
    bool reached;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"127.0.0.2", true}, {"127.0.0.9", false}, {"phone.local", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip.dump());
    Json args = Json::object();
    // The null case leaves the key out, so it tests a missing argument.
    if (!c.ip.is_null()) args["phoneIp"] = c.ip;
    EXPECT_EQ(app.invoke("ping_bridge", args), Json(c.reached));
  }
  EXPECT_TRUE(phone.requests().empty());  // a ping sends no request
  EXPECT_TRUE(dns_sd.runs().empty());
}

}  // namespace
}  // namespace svt::device
