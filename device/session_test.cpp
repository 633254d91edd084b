// Sync sessions end to end against the phone, usbmuxd, dns-sd and xcrun doubles: which
// ways a session finds and how it scores them, snapshots and transfers that fall back and
// remember the way that worked, and the session's lifetime.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "device/device.hpp"
#include "device/sessions.hpp"
#include "platform/socket.hpp"
#include "shell/helpers.hpp"
#include "tests/support/fake_phone.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/fake_usbmuxd.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace svt::device {
namespace {

// The label uses U+2011, the non-breaking hyphen; a plain "-" in an expected text would not match.
const std::string kWifi = "Wi\u2011Fi";

// Port 0 lets the system pick a free port. The number is read while the socket is open, and the
// socket goes out of scope on return, leaving the port for the beacon listener under test.
std::string free_udp_address() {
  auto socket = platform::bind_udp(*platform::parse_socket_address("127.0.0.1:0"));
  return "127.0.0.1:" + std::to_string(socket->local_address()->port());
}

// Keeps the order of the candidates, which is the order in which the session tries them, so
// comparing labels checks the ranking too.
std::vector<std::string> labels(const Json& session) {
  std::vector<std::string> out;
  for (const auto& c : session["candidates"]) out.push_back(c["label"].get<std::string>());
  return out;
}

// Starts with nothing reachable: no usbmuxd socket, a beacon port of its own, and empty xcrun and
// dns-sd doubles. Each test then adds just the ways it needs. Member order matters, since tmp must
// exist before the socket path is built from it and the environment is set before the app is made.
class SessionTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Nothing is created at this path, so a machine with a real phone on a cable does not affect the
  // tests.
  test::ScopedEnv no_usbmuxd{"USBMUXD_SOCKET_ADDRESS", (tmp.path() / "no-usbmuxd").string()};
  test::ScopedEnv beacon{"SVT_BEACON_ADDR", free_udp_address()};
  test::FakeXcrun xcrun;
  test::FakeDnsSd dns_sd;
  test::AppFixture app{{&register_device}};
  fs::path package;

  void SetUp() override {
    xcrun.set_env();
    dns_sd.set_env();
    package = tmp.path() / "pkg_track_1.svtpkg";
    // A package is a folder, not a single file; two small files are enough to see that its
    // contents arrive.
    fs::create_directories(package);
    test::write_text(package / "manifest.json", "{}");
    test::write_text(package / "a.m4a", "abc");
  }
  // Makes the phone reachable over USB: a connection to port 7832 of device 1 is routed to the
  // fake phone's own socket. Call it before begin, because the session looks for its ways when it
  // is created.
  void cable(test::FakeUsbmuxd& usbmuxd, test::FakePhone& phone) {
    usbmuxd.set_devices({test::UsbmuxDevice{}});
    usbmuxd.route(1, 7832, *platform::parse_socket_address(phone.host()));
    usbmuxd.set_env();
  }
  Json begin(Json request) {
    auto r = app.invoke("begin_sync_session", {{"request", request}});
    EXPECT_TRUE(r) << r.error();
    // A failed begin is recorded but does not stop the test, as this function returns a value; the
    // caller then sees a null session.
    return r ? *r : Json();
  }
  platform::Answer snapshot(const Json& session) {
    return app.invoke("sync_session_snapshot", {{"sessionId", session["id"]}});
  }
  platform::Answer transfer(const Json& session) {
    return app.invoke("sync_session_transfer", {{"sessionId", session["id"]}, {"packageDir", package.string()}});
  }
};

TEST_F(SessionTest, ASimulatorSessionHasOneWay) {
  auto sim = *xcrun.add_simulator("com.apple.CoreSimulator.SimRuntime.iOS-17-0", "SIM-1", "iPhone 15");
  test::FakePhone phone;  // ignored: a simulator is reached through its container only
  // Taken before the session is made, so createdAt can be checked as a lower bound without fixing
  // the clock.
  auto before = *current_epoch_seconds();
  Json s = begin({{"deviceId", "SIM-1"}, {"kind", "simulator"}, {"phoneIp", phone.ip()}});
  const Json simulator = Json::parse(R"({"kind":"simulator","label":"Simulador","address":null,"score":110,"protocolVersion":1})");
  EXPECT_EQ(s["candidates"], Json::array({simulator}));
  EXPECT_EQ(s["selectedTransport"], simulator);
  EXPECT_EQ(s["state"], "connected");
  EXPECT_EQ(s["deviceId"], "SIM-1");
  // The id is "sync_", a thirteen-digit number, "_" and a sequence number, as in
  // sync_1700000000000_4.
  EXPECT_TRUE(std::regex_match(s["id"].get<std::string>(), std::regex("sync_[0-9]{13}_[0-9]+")));
  EXPECT_GE(s["createdAt"].get<std::uint64_t>(), before);
  // The keys are compared as a list because their order in the answer is part of what is checked.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "deviceId", "state", "selectedTransport", "candidates", "createdAt"}));

  fs::create_directories(sim / "Documents");
  // The index is written after the session began, so the snapshot must read the container at the
  // time it is asked.
  test::write_text(sim / "Documents" / "library_index.json", R"({"trackIds":["a","b"],"bridgeIp":null})");
  auto snap = snapshot(s);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->dump(), R"({"trackIds":["a","b"],"transport":"simulator","protocolVersion":1})");

  auto sent = transfer(s);
  ASSERT_TRUE(sent) << sent.error();
  // The package lands in Documents under its own folder name, with its files inside.
  EXPECT_EQ(test::read_text(sim / "Documents" / "pkg_track_1.svtpkg" / "a.m4a"), "abc");
  EXPECT_TRUE(phone.requests().empty());

  EXPECT_EQ(app.invoke("close_sync_session", {{"sessionId", s["id"]}}), Json(nullptr));
  // An id that was never issued closes just as quietly as a known one.
  EXPECT_EQ(app.invoke("close_sync_session", {{"sessionId", "sync_0_0"}}), Json(nullptr));
  // Snapshot and transfer must both refuse a closed session with the same message, before trying
  // any way.
  for (auto gone : {snapshot(s), transfer(s)}) {
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "La sesión de sincronización ya no existe");
  }
}

// With both a cable and a given address that answer, the session ranks USB at 100, the given
// address at 85, devicectl at 60 and the manual copy at 1. The two searches' own labels are absent
// from the list.
TEST_F(SessionTest, CableAndTheAddressGivenAreFoundWithoutSearching) {
  test::FakeUsbmuxd usbmuxd;
  test::FakePhone cabled;
  cabled.set_library({{"c1", "Cable", "A"}});
  cable(usbmuxd, cabled);
  // A second loopback address keeps this phone apart from the cabled one, and its protocol 1 shows
  // that each candidate carries the version its own phone reported.
  test::FakePhone wifi({.ip = "127.0.0.3", .protocol = 1});
  Json s = begin({{"deviceId", "UDID-1"}, {"phoneIp", wifi.ip()}});
  EXPECT_EQ(s["candidates"].dump(),
            "[{\"kind\":\"usb\",\"label\":\"USB\",\"address\":null,\"score\":100,\"protocolVersion\":2},"
            "{\"kind\":\"wifi\",\"label\":\"" + kWifi + "\",\"address\":\"127.0.0.3\",\"score\":85,\"protocolVersion\":1},"
            "{\"kind\":\"devicectl\",\"label\":\"Cable (devicectl)\",\"address\":null,\"score\":60,\"protocolVersion\":1},"
            "{\"kind\":\"manual\",\"label\":\"Copia manual\",\"address\":null,\"score\":1,\"protocolVersion\":1}]");
  EXPECT_EQ(s["selectedTransport"]["kind"], "usb");
  // No dns-sd run at all means Bonjour was skipped, not merely that it found nothing.
  EXPECT_TRUE(dns_sd.runs().empty());

  auto snap = snapshot(s);
  ASSERT_TRUE(snap) << snap.error();
  // The answer comes from the cabled phone's library, which shows that the highest-scored way was
  // asked first.
  EXPECT_EQ(snap->dump(), R"({"trackIds":["c1"],"transport":"usb","protocolVersion":2})");
}

TEST_F(SessionTest, ACableOnlyPhoneStillSearchesBonjourButNotTheSubnet) {
  test::FakeUsbmuxd usbmuxd;
  test::FakePhone cabled({.protocol = 1});
  cable(usbmuxd, cabled);
  // An empty address counts as none given, so it produces no Wi-Fi candidate.
  Json s = begin({{"deviceId", "UDID-1"}, {"phoneIp", ""}});
  EXPECT_EQ(labels(s), (std::vector<std::string>{"USB", "Cable (devicectl)", "Copia manual"}));
  EXPECT_EQ(s["candidates"][0]["protocolVersion"], 1);
  // Having found the cable is not enough to skip Bonjour; compare the test above, where a given
  // address answered as well.
  EXPECT_FALSE(dns_sd.runs().empty());
}

// The same phone is offered through one finder at a time. Bonjour and the beacon share a label and
// score 80, while an address found by scanning scores 70.
TEST_F(SessionTest, AWifiPhoneIsFoundByEachFinder) {
  struct Case {
    const char* finder;
    std::string label;
    int score;
  };
  const Case cases[] = {{"bonjour", kWifi + " detectado", 80}, {"beacon", kWifi + " detectado", 80},
                        {"scan", kWifi + " (red local)", 70}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.finder);
    // A fresh double per case keeps the Bonjour answer of the first case from being found in the
    // later ones.
    test::FakeDnsSd finder_dns;
    finder_dns.set_env();
    test::FakePhone phone({.ip = "127.0.0.4"});
    // The "scan" case matches neither condition, so the phone announces itself nowhere and only
    // the scan can find it.
    if (std::string(c.finder) == "bonjour")
      finder_dns.on_lookup(test::FakeDnsSd::service_lines("iPhone.local", std::string("127.0.0.4")));
    if (std::string(c.finder) == "beacon")
      phone.start_beacon(*platform::parse_socket_address(getenv("SVT_BEACON_ADDR")), "SORVANTA:ip=127.0.0.4", 50ms);
    Json s = begin({{"deviceId", "UDID-1"}});
    // Three candidates are the phone over Wi-Fi, devicectl and the manual copy; a fourth would
    // mean the phone was listed twice.
    ASSERT_EQ(s["candidates"].size(), 3u) << s.dump();
    EXPECT_EQ(s["candidates"][0]["label"], c.label);
    EXPECT_EQ(s["candidates"][0]["score"], c.score);
    EXPECT_EQ(s["candidates"][0]["address"], "127.0.0.4");
    EXPECT_EQ(s["candidates"][0]["protocolVersion"], 2);
    // The discovered address must also be usable, so a package is sent through it and the answer
    // is the path under Staging.
    auto sent = transfer(s);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, "Staging/pkg_track_1.svtpkg");
  }
}

// devicectl and the manual copy are offered without being proved to work, so even an unknown
// device gets a "connected" session. The failure shows only when the snapshot or the transfer is
// tried.
TEST_F(SessionTest, NothingAnsweringLeavesDevicectlAndTheManualCopy) {
  Json s = begin({{"deviceId", "UDID-404"}});
  EXPECT_EQ(labels(s), (std::vector<std::string>{"Cable (devicectl)", "Copia manual"}));
  EXPECT_EQ(s["selectedTransport"]["kind"], "devicectl");
  EXPECT_EQ(s["state"], "connected");
  auto snap = snapshot(s);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error(), "No se pudo consultar la biblioteca del iPhone");
  // Every way tried is reported, the manual copy never.
  auto sent = transfer(s);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().rfind("Cable (devicectl): ", 0), 0u) << sent.error();
  // The middle dot separates the ways in a report, so its absence means that exactly one was
  // tried.
  EXPECT_EQ(sent.error().find(" \u00B7 "), std::string::npos);
  EXPECT_EQ(sent.error().find("Copia manual"), std::string::npos);
}

// An index without "trackIds" is a failed snapshot, not an empty library. The session survives the
// failure: once the file is complete, the same id gives the snapshot.
TEST_F(SessionTest, ADevicectlSnapshotNeedsAWholeLibraryIndex) {
  fs::path container = xcrun.add_device("UDID-1", "iPhone");
  fs::create_directories(container / "Documents");
  test::write_text(container / "Documents" / "library_index.json", R"({"bridgeIp":"127.0.0.2"})");
  Json s = begin({{"deviceId", "UDID-1"}});
  auto failed = snapshot(s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No se pudo consultar la biblioteca del iPhone");
  test::write_text(container / "Documents" / "library_index.json", R"({"trackIds":["d1"]})");
  auto snap = snapshot(s);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->dump(), R"({"trackIds":["d1"],"transport":"devicectl","protocolVersion":1})");
}

// USB is ranked first but refuses the import, so the package goes over Wi-Fi. The session then
// keeps Wi-Fi in front for snapshots and transfers alike.
TEST_F(SessionTest, ATransferFallsBackAndTheWayThatWorkedGoesFirst) {
  test::FakeUsbmuxd usbmuxd;
  test::FakePhone cabled;
  cable(usbmuxd, cabled);
  test::FakePhone wifi({.ip = "127.0.0.3"});
  // Only the Wi-Fi phone has the track w1, so the later snapshot shows by its contents which phone
  // answered.
  wifi.set_library({{"w1", "Wifi", "A"}});
  Json s = begin({{"deviceId", "UDID-1"}, {"phoneIp", wifi.ip()}});
  ASSERT_EQ(labels(s), (std::vector<std::string>{"USB", kWifi, "Cable (devicectl)", "Copia manual"}));

  // The cabled phone still answers the search; just its import fails, so the fallback happens
  // during the transfer and not while the session is made.
  cabled.script("POST", "/import", {.status_line = "HTTP/1.1 500 Internal Server Error"});
  auto sent = transfer(s);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, "Staging/pkg_track_1.svtpkg");
  ASSERT_EQ(wifi.packages().size(), 1u);

  // The next request tries Wi-Fi first: the cable phone hears nothing more.
  cabled.clear_records();
  auto snap = snapshot(s);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->dump(), R"({"trackIds":["w1"],"transport":"wifi","protocolVersion":2})");
  ASSERT_TRUE(transfer(s));
  EXPECT_TRUE(cabled.requests().empty());
  // One package from the fallback and one from the second transfer, which went to Wi-Fi directly.
  EXPECT_EQ(wifi.packages().size(), 2u);
}

TEST_F(SessionTest, EveryFailedWayIsReportedInOrder) {
  test::FakeUsbmuxd usbmuxd;
  test::FakePhone cabled;
  cable(usbmuxd, cabled);
  test::FakePhone wifi({.ip = "127.0.0.3"});
  Json s = begin({{"deviceId", "UDID-404"}, {"phoneIp", wifi.ip()}});
  cabled.script("POST", "/import", {.status_line = "HTTP/1.1 500 Internal Server Error"});
  // A 201 is reported as an error too: being in the 2xx range is not enough for an import to count
  // as done.
  wifi.script("POST", "/import", {.status_line = "HTTP/1.1 201 Created"});
  auto sent = transfer(s);
  ASSERT_FALSE(sent);
  const std::string expected_start = "USB: Sorvanta respondió con error: HTTP/1.1 500 Internal Server Error \u00B7 " +
                                     kWifi + ": Sorvanta respondió con error: HTTP/1.1 201 Created \u00B7 "
                                     "Cable (devicectl): ";
  // Only the beginning is compared, down to the devicectl label; the text devicectl adds after it
  // is left open.
  EXPECT_EQ(sent.error().substr(0, expected_start.size()), expected_start) << sent.error();
}

// The phone answers the search but stalls on its library, so the snapshot must end by itself
// instead of hanging. The device is unknown to xcrun, so devicectl cannot rescue it and the
// general message is returned.
TEST_F(SessionTest, AWifiSnapshotGivesUpOnAPhoneThatNeverAnswers) {
  test::FakePhone wifi({.ip = "127.0.0.3"});
  Json s = begin({{"deviceId", "UDID-404"}, {"phoneIp", wifi.ip()}});
  ASSERT_EQ(s["candidates"][0]["kind"], "wifi");
  wifi.script("GET", "/library", {.stall = true});
  auto snap = snapshot(s);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error(), "No se pudo consultar la biblioteca del iPhone");
}

TEST_F(SessionTest, SessionsAreNumberedInOrder) {
  // The request is also accepted as an array with its fields by position; the null holds the place
  // of the optional one left out.
  Json first = begin(Json::array({"SIM-1", nullptr, "simulator"}));
  Json second = begin({{"deviceId", "SIM-1"}, {"kind", "simulator"}});
  auto sequence = [](const Json& s) {
    std::string id = s["id"].get<std::string>();
    // The number after the last underscore is the sequence: "sync_1700000000000_7" gives 7. The
    // tests share a process, so only the step of one is checked, not the value.
    return std::stoull(id.substr(id.rfind('_') + 1));
  };
  EXPECT_EQ(sequence(second), sequence(first) + 1);
  EXPECT_EQ(first["deviceId"], "SIM-1");
}

// Drives the manager without any device. The chosen way moves to the front, the others keep their
// relative order, the selected transport follows, and the state goes from "manual" to "connected".
TEST(SessionManager, SelectMovesTheWayThatWorkedToTheFront) {
  SyncSessionManager manager;
  TransportCandidate usb{"usb", "USB", std::nullopt, 100, 2};
  TransportCandidate wifi{"wifi", "Wi\u2011Fi", "192.168.1.5", 85, 1};
  // It shares its kind with the way selected below but differs in label and address, so the test
  // would notice if the wrong Wi-Fi entry were moved.
  TransportCandidate other_wifi{"wifi", "Wi\u2011Fi detectado", "192.168.1.6", 80, 1};
  TransportCandidate devicectl{"devicectl", "Cable (devicectl)", std::nullopt, 60, 1};
  TransportCandidate manual{"manual", "Copia manual", std::nullopt, 1, 1};
  manager.insert(SyncSession{"s", "d", "manual", usb, {usb, wifi, other_wifi, devicectl, manual}, 0});
  manager.select("s", wifi);
  auto s = *manager.get("s");
  std::vector<std::string> order;
  for (const auto& c : s.candidates) order.push_back(c.label);
  EXPECT_EQ(order, (std::vector<std::string>{"Wi\u2011Fi", "USB", "Wi\u2011Fi detectado", "Cable (devicectl)", "Copia manual"}));
  EXPECT_EQ(s.selected_transport->label, "Wi\u2011Fi");
  EXPECT_EQ(s.state, "connected");
  manager.select("unknown", usb);  // nothing happens
  manager.close("s");
  EXPECT_EQ(manager.get("s").error(), "La sesión de sincronización ya no existe");
}

// Entries without a text id are skipped and do not fail the list: the first body holds a number
// id, a bare string and an object without an id, and yields just a and c. An empty array is a
// valid empty library, while an object or broken JSON is an error.
TEST(LibraryBody, TrackIdsAreTheTextIdsOfObjects) {
  struct Case {
    const char* body;
    std::optional<std::vector<std::string>> ids;
  };
  const Case cases[] = {
      {R"([{"id":1},{"id":"a","title":"T"},"b",{"name":"n"},{"id":"c"}])", std::vector<std::string>{"a", "c"}},
      {"[]", std::vector<std::string>{}},
      {R"({"id":"a"})", std::nullopt},
      {"[", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto ids = library_body_track_ids(c.body);
    EXPECT_EQ(ids.has_value(), c.ids.has_value());
    // The results are read only when both sides hold a list; a mismatch has already been recorded
    // by the check above.
    if (ids && c.ids) {
      EXPECT_EQ(*ids, *c.ids);
    }
  }
  // Valid JSON of the wrong shape names the type it found, so this text differs from a parse
  // error.
  EXPECT_EQ(library_body_track_ids("{}").error(), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace svt::device
