// The three finders and discover_bridge_ip against the phone double, the dns-sd stand-in
// and a beacon on loopback. Each test process has a loopback of its own, so the phones
// sit on their real port 7832.
#include "device/discovery.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/expected_print.hpp"

#include "device/device.hpp"
#include "platform/process.hpp"
#include "tests/support/fake_phone.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/private_network.hpp"

namespace svt::device {
namespace {

using namespace std::chrono_literals;
using test::FakeDnsSd;
using test::FakePhone;
using test::FakePhoneOptions;
using test::SilentPort;
using Clock = std::chrono::steady_clock;

FakePhoneOptions at(std::string ip) { return FakePhoneOptions{.ip = std::move(ip)}; }

// Returns what f returns and puts the elapsed time in took. The steady clock keeps a change of the
// system time out of the bounds the tests set.
template <class F>
auto timed(F&& f, Clock::duration& took) {
  auto start = Clock::now();
  auto result = f();
  took = Clock::now() - start;
  return result;
}

// Feeds each case's lines to a fresh reader and checks three things: the host, the TXT address,
// and the line at which take() first reported the pair complete.
TEST(BonjourOutput, ServiceLines) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::optional<std::string> host;
    std::optional<std::string> txt;
    int completes_at;  // index of the line that completes the pair, -1 for none
  };
  const std::vector<Case> cases = {
      {"host with dot and port",
       {"12:00:00.000  Sorvanta._sorvanta._tcp.local. can be reached at iPhone-de-Ana.local.:7832 (interface 4)"},
       "iPhone-de-Ana.local", std::nullopt, -1},
      {"txt then host",
       {" TXTRecord ip=192.168.1.9, model=iPhone", "x can be reached at phone.local.:7832"},
       "phone.local", "192.168.1.9", 1},
      {"host then txt", {"x can be reached at phone.:1", "txtrecord: ip=10.0.0.2"}, "phone", "10.0.0.2", 1},
      {"comma inside the word stays", {"a can be reached at h:1", "TXTRECORD ip=1,2.3.4,,"}, "h", "1,2.3.4", 1},
      {"first of two ip=", {"a can be reached at h:1", "TxtRecord ip=1.1.1.1 ip=2.2.2.2"}, "h", "1.1.1.1", 1},
      {"ip= right before the next", {"a can be reached at h:1", "txtrecord ip=ip=2.2.2.2"}, "h", std::nullopt, -1},
      {"ip without a TXT marker", {"a can be reached at h:1", "info ip=3.3.3.3"}, "h", std::nullopt, -1},
      {"no blank after the phrase", {"x can be reached at"}, std::nullopt, std::nullopt, -1},
      {"only dots", {"x can be reached at ...:7832"}, std::nullopt, std::nullopt, -1},
      {"later host replaces", {"x can be reached at a.local.:1", "x can be reached at b.local.:1"}, "b.local",
       std::nullopt, -1},
      {"text to the next phrase",
       {"x can be reached at one can be reached at two"}, "one", std::nullopt, -1},
      // Unicode white space counts as white space: around the host, between TXT words.
      {"no-break spaces around the host", {"x can be reached at \u00A0phone.local.\u00A0:7832"}, "phone.local",
       std::nullopt, -1},
      {"TXT word ended by a no-break space",
       {"x can be reached at h:1", "TXTRecord ip=10.0.0.7,\u00A0model=iPhone"}, "h", "10.0.0.7", 1},
      {"TXT word after an ideographic space",
       {"x can be reached at h:1", "TXTRecord ip=\u300010.0.0.8\u2003x"}, "h", "10.0.0.8", 1},
  };
  for (const auto& c : cases) {
    ServiceLineReader reader;
    int completed = -1;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      // take() stays true once the pair is known, so only the first index is kept; for "txt then
      // host" that is 1, the second line.
      if (reader.take(c.lines[i]) && completed < 0) completed = static_cast<int>(i);
    }
    auto result = reader.result();
    // result() is empty without a host, so both expectations have to allow for a missing service
    // before looking inside it.
    EXPECT_EQ(result ? std::optional(result->host) : std::nullopt, c.host) << c.name;
    EXPECT_EQ(result ? result->txt_ip : std::nullopt, c.txt) << c.name;
    EXPECT_EQ(completed, c.completes_at) << c.name;
  }
}

TEST(BonjourOutput, AddressWords) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"10:41:02.498  Add  40000002  4  iPhone.local.  192.168.1.23  120", {"192.168.1.23"}},
      {"Add 169.254.3.4 10.0.0.1", {"10.0.0.1"}},
      {"+1.2.3.4 01.2.3.4 256.1.1.1 1.2.3 1.2.3.4.5 1..2.3 a.b.c.d", {"+1.2.3.4", "01.2.3.4"}},
      {"DATE: ---Wed 16 Dec 2026---", {}},
      {"\t127.0.0.9\t127.0.0.9 ", {"127.0.0.9", "127.0.0.9"}},
      {"Add\u00A010.0.0.3\u00A0120\u300010.0.0.4\u2028", {"10.0.0.3", "10.0.0.4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(address_words(c.line), c.want) << c.line;
}

// The finder returns without waiting for its child to end, so each test closes by checking that
// every dns-sd run did end; a missing kill() would show up here.
struct Bonjour : ::testing::Test {
  FakeDnsSd dns_sd;
  void SetUp() override { dns_sd.set_env(); }
  void TearDown() override { EXPECT_TRUE(dns_sd.wait_all_ended(5s)) << "a dns-sd run was left running"; }
};

TEST_F(Bonjour, AnswersTheTxtAddressWhenItConnects) {
  FakePhone phone(at("127.0.0.5"));
  dns_sd.on_lookup(FakeDnsSd::service_lines("iPhone-de-Ana.local", "127.0.0.5"));
  Clock::duration took;
  EXPECT_EQ(timed(discover_via_bonjour, took), "127.0.0.5");
  // Well below the three-second service wait, so the finder did not sit out its deadline.
  EXPECT_LT(took, 2s);
  auto runs = dns_sd.runs();
  // The TXT address answered, so no second run was started to resolve the host.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-L", "Sorvanta", "_sorvanta._tcp", "local."}));
  EXPECT_TRUE(phone.wait_for_requests(0, 0ms));
  EXPECT_EQ(phone.requests().size(), 0u);  // a probe sends nothing
}

TEST_F(Bonjour, FallsBackToTheHostsAddressesInTheirOrder) {
  FakePhone phone(at("127.0.0.6"));
  FakePhone other(at("127.0.0.7"));
  // The TXT address refuses; the lookup answers link-local, a dead one, then two phones.
  dns_sd.on_lookup(FakeDnsSd::service_lines("iPhone-de-Ana.local", "127.0.0.4"));
  dns_sd.on_resolve("iPhone-de-Ana.local.",
                    FakeDnsSd::address_lines("iPhone-de-Ana.local", {"169.254.7.7", "127.0.0.9", "127.0.0.6", "127.0.0.7"}),
                    false);
  EXPECT_EQ(discover_via_bonjour(), "127.0.0.6");
  auto runs = dns_sd.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{"-G", "v4", "iPhone-de-Ana.local."}));
  // Probing stops at the first candidate that answers, so the phone listed after it sees no
  // connection.
  EXPECT_EQ(other.connections(), 0u);
}

TEST_F(Bonjour, HostWithoutTxtCountsWhenTheLookupEnds) {
  FakePhone phone(at("127.0.0.8"));
  // The false lets the run end after its lines. That end makes the reader send a host without a
  // TXT address; with a run that stays open the finder would get nothing.
  dns_sd.on_lookup(FakeDnsSd::service_lines("telefono.local", std::nullopt), false);
  dns_sd.on_resolve("telefono.local.", FakeDnsSd::address_lines("telefono.local", {"127.0.0.8"}), false);
  EXPECT_EQ(discover_via_bonjour(), "127.0.0.8");
}

TEST_F(Bonjour, NothingFound) {
  struct Case {
    std::string name;
    std::vector<FakeDnsSd::Line> lookup;
    std::vector<FakeDnsSd::Line> resolve;
  };
  const std::vector<Case> cases = {
      {"no service at all", {}, {}},
      {"host that resolves to nothing", FakeDnsSd::service_lines("h.local", std::nullopt), {}},
      {"no candidate answers", FakeDnsSd::service_lines("h.local", "127.0.0.4"),
       FakeDnsSd::address_lines("h.local", {"127.0.0.9", "127.0.0.10"})},
      {"only link-local", FakeDnsSd::service_lines("h.local", std::nullopt),
       FakeDnsSd::address_lines("h.local", {"169.254.0.9"})},
  };
  for (const auto& c : cases) {
    // Each case has its own double, so lines set for one cannot leak into the next; its set_env()
    // has to follow the fixture's to take effect.
    FakeDnsSd fresh;
    fresh.set_env();
    // Runs that end close the channel early, so the cases do not each cost the full three and two
    // seconds.
    fresh.on_lookup(c.lookup, false);
    fresh.on_resolve("h.local.", c.resolve, false);
    EXPECT_EQ(discover_via_bonjour(), std::nullopt) << c.name;
    EXPECT_TRUE(fresh.wait_all_ended(5s)) << c.name;
  }
  ::setenv("SVT_DNS_SD", "/nonexistent/dns-sd", 1);
  // A program that does not exist must give an empty answer as well, not an exception.
  EXPECT_EQ(discover_via_bonjour(), std::nullopt);
  // Undoes the path set just above and the settings of the per-case doubles.
  dns_sd.set_env();
}

TEST_F(Bonjour, ARepeatedAddressEndsTheCollectionEarly) {
  FakePhone phone(at("127.0.0.12"));
  dns_sd.on_lookup(FakeDnsSd::service_lines("h.local", std::nullopt), false);
  // This run stays open after its lines, so only the repeated address can end the collection
  // before its two seconds are up.
  dns_sd.on_resolve("h.local.", FakeDnsSd::address_lines("h.local", {"127.0.0.12", "127.0.0.12"}), true);
  Clock::duration took;
  EXPECT_EQ(timed(discover_via_bonjour, took), "127.0.0.12");
  EXPECT_LT(took, 1500ms);
}

// The real time-outs, one test each so that they run side by side.
TEST_F(Bonjour, ServiceWaitIsThreeSeconds) {
  FakePhone phone(at("127.0.0.5"));
  // A host but no TXT address, from a lookup that never ends: the reader never sends.
  dns_sd.on_lookup(FakeDnsSd::service_lines("h.local", std::nullopt), true);
  Clock::duration took;
  // The host was read but stays inside the reader, which waits for a TXT address or the end of the
  // output. The finder's wait runs out first, and no address is looked up.
  EXPECT_EQ(timed(discover_via_bonjour, took), std::nullopt);
  // The lower bound sits a little under the nominal 3000 ms and the upper one leaves room for a
  // slow machine; the other timing tests follow the same pattern.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
}

TEST_F(Bonjour, AddressCollectionIsTwoSeconds) {
  FakePhone phone(at("127.0.0.13"));
  dns_sd.on_lookup(FakeDnsSd::service_lines("h.local", std::nullopt), false);
  dns_sd.on_resolve("h.local.", FakeDnsSd::address_lines("h.local", {"127.0.0.13"}), true);
  Clock::duration took;
  // One address and a run that stays open: no repeat and no end of output, so the finder collects
  // for the full two seconds before it probes the address it has had all along.
  EXPECT_EQ(timed(discover_via_bonjour, took), "127.0.0.13");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
}

TEST_F(Bonjour, EachProbeWaitsSixHundredMilliseconds) {
  SilentPort asleep("127.0.0.14");
  FakePhone phone(at("127.0.0.15"));
  dns_sd.on_lookup(FakeDnsSd::service_lines("h.local", "127.0.0.14"));
  dns_sd.on_resolve("h.local.", FakeDnsSd::address_lines("h.local", {"127.0.0.14", "127.0.0.15"}), false);
  Clock::duration took;
  EXPECT_EQ(timed(discover_via_bonjour, took), "127.0.0.15");
  EXPECT_GE(took, 1150ms);  // the TXT probe and the first candidate
  EXPECT_LT(took, 3000ms);
}

// Gives the finder a loopback port of its own instead of the fixed one. Port 0 lets the system
// choose, and the chosen address is read back for both the finder and the beacons.
struct Beacon : ::testing::Test {
  platform::SocketAddress listener;
  void SetUp() override {
    // A free port for the listener, on loopback.
    auto probe = platform::bind_udp(*platform::parse_socket_address("127.0.0.1:0"));
    ASSERT_TRUE(probe);
    listener = *probe->local_address();
    ::setenv("SVT_BEACON_ADDR", listener.text().c_str(), 1);
  }
};

TEST_F(Beacon, AcceptsAPhoneAnnouncingItself) {
  FakePhone phone(at("127.0.0.21"));
  // The address is trimmed of Unicode white space, a no-break space included.
  for (std::string text : {"SORVANTA:ip=127.0.0.21\n", "SORVANTA:ip=\u00A0127.0.0.21\u00A0\u3000"}) {
    phone.start_beacon(listener, text, 50ms);
    EXPECT_EQ(discover_via_udp_broadcast(), "127.0.0.21") << text;
    phone.stop_beacon();
  }
}

TEST_F(Beacon, DatagramsThatGiveNothing) {
  struct Case {
    std::string name;
    std::string text;
    std::string from;
  };
  const std::vector<Case> cases = {
      {"names another host than its sender", "SORVANTA:ip=127.0.0.22", "127.0.0.23"},
      {"shorter than the prefix", "SORVANTA:ip", "127.0.0.22"},
      {"other prefix", "sorvanta:ip=127.0.0.22", "127.0.0.22"},
      {"not UTF-8", "SORVANTA:ip=127.0.0.22\xff", "127.0.0.22"},
      {"not an address", "SORVANTA:ip=telefono", "127.0.0.22"},
      {"no phone behind it", "SORVANTA:ip=127.0.0.24", "127.0.0.24"},
  };
  FakePhone phone(at("127.0.0.22"));
  for (const auto& c : cases) {
    // The last argument is the address the datagram comes from, which the finder compares with the
    // announced one.
    phone.start_beacon(listener, c.text, 50ms, c.from);
    EXPECT_EQ(discover_via_udp_broadcast(), std::nullopt) << c.name;
    phone.stop_beacon();
  }
  EXPECT_EQ(phone.connections(), 0u);  // the foreign announcement was never probed
}

TEST_F(Beacon, LongDatagramIsCutAt128Bytes) {
  FakePhone phone(at("127.0.0.25"));
  // Prefix and address take 22 bytes and the blanks 120, so "garbage" starts at byte 142. The cut
  // at 128 leaves 106 trailing blanks, which the trimming removes; read whole, the text would not
  // parse as an address.
  phone.start_beacon(listener, "SORVANTA:ip=127.0.0.25" + std::string(120, ' ') + "garbage", 50ms);
  EXPECT_EQ(discover_via_udp_broadcast(), "127.0.0.25");
}

TEST_F(Beacon, ASecondListenerOnThePortAnswersNothing) {
  // Holds the port for the whole test, so the finder's own bind fails.
  auto first = platform::bind_udp(listener);
  ASSERT_TRUE(first);
  FakePhone phone(at("127.0.0.26"));
  phone.start_beacon(listener, "SORVANTA:ip=127.0.0.26", 50ms);
  Clock::duration took;
  EXPECT_EQ(timed(discover_via_udp_broadcast, took), std::nullopt);
  // Far less than the 1.2 s of listening: the finder gives up at the bind and never waits for a
  // datagram.
  EXPECT_LT(took, 500ms);
}

TEST_F(Beacon, ListensForOnePointTwoSeconds) {
  Clock::duration took;
  // No beacon is started, so the time measured is the socket's read time-out of 1200 ms.
  EXPECT_EQ(timed(discover_via_udp_broadcast, took), std::nullopt);
  EXPECT_GE(took, 1150ms);
  EXPECT_LT(took, 2500ms);
}

TEST_F(Beacon, ProbeOfTheAnnouncedAddressWaitsSixHundredMilliseconds) {
  SilentPort asleep("127.0.0.27");
  FakePhone sender(at("127.0.0.28"));
  // Sent from the address it announces, so it passes the sender check and the finder goes on to
  // probe a port that does not answer.
  sender.start_beacon(listener, "SORVANTA:ip=127.0.0.27", 50ms, "127.0.0.27");
  Clock::duration took;
  EXPECT_EQ(timed(discover_via_udp_broadcast, took), std::nullopt);
  // The wait for the datagram comes on top of the 600 ms probe, so only the probe's share can
  // serve as a lower bound.
  EXPECT_GE(took, 580ms);
  EXPECT_LT(took, 2500ms);
}

struct SubnetScan : ::testing::Test {
  void SetUp() override { ::setenv("SVT_SCAN_SUBNET", "127.0.0", 1); }
};

TEST_F(SubnetScan, FindsThePhoneAmongTheHosts) {
  for (std::string ip : {"127.0.0.1", "127.0.0.200", "127.0.0.254"}) {
    FakePhone phone(at(ip));
    EXPECT_EQ(discover_via_subnet_scan(), ip);
    EXPECT_EQ(phone.requests().size(), 0u);
  }
}

TEST_F(SubnetScan, NothingAnswers) { EXPECT_EQ(discover_via_subnet_scan(), std::nullopt); }

TEST_F(SubnetScan, TwoPhonesGiveExactlyOne) {
  FakePhone a(at("127.0.0.40")), b(at("127.0.0.90"));
  auto found = discover_via_subnet_scan();
  ASSERT_TRUE(found);
  // 40 is the third host of worker 7 and 90 the sixth of worker 9. Which of them stores first is a
  // matter of thread timing, so either answer is right.
  EXPECT_TRUE(*found == "127.0.0.40" || *found == "127.0.0.90") << *found;
}

TEST_F(SubnetScan, AHostThatDoesNotAnswerCostsTwoHundredMilliseconds) {
  // Worker 0 tries .1, then .17, then .33.
  SilentPort asleep1("127.0.0.1"), asleep17("127.0.0.17");
  FakePhone phone(at("127.0.0.33"));
  Clock::duration took;
  EXPECT_EQ(timed(discover_via_subnet_scan, took), "127.0.0.33");
  // Two silent hosts at 200 ms each make 400 ms before worker 0 reaches .33; the other workers
  // cannot shorten this, as no other host has a phone.
  EXPECT_GE(took, 390ms);
  EXPECT_LT(took, 2000ms);
}

TEST_F(SubnetScan, OnlyLoopbackMeansNoScan) {
  if (!test::in_private_network()) GTEST_SKIP() << "needs a network namespace of its own";
  // Here the namespace has nothing but loopback, so the real detector is safe to run:
  // no route leads off the machine.
  ::unsetenv("SVT_SCAN_SUBNET");
  const char* guard = std::getenv("SVT_LOOPBACK_ONLY");
  // getenv gives null for an unset variable, which a std::string must not be built from.
  std::string saved = guard ? guard : "";
  ::unsetenv("SVT_LOOPBACK_ONLY");
  // Set up to catch a mistake: if the detector took loopback for a local network, the scan of
  // 127.0.0 would find this phone.
  FakePhone phone(at("127.0.0.9"));
  EXPECT_EQ(discover_via_subnet_scan(), std::nullopt);
  EXPECT_EQ(phone.connections(), 0u);
  ::setenv("SVT_LOOPBACK_ONLY", saved.c_str(), 1);
  // With the guard on, the detector's socket is refused before it is connected.
  ::setenv("SVT_LOOPBACK_ONLY", "1", 1);
  EXPECT_EQ(discover_via_subnet_scan(), std::nullopt);
  EXPECT_EQ(phone.connections(), 0u);
}

// Runs the finders through the registered command, as the app would call it. The scan prefix is
// set in both tests, so a fall-through to the scan stays on loopback.
struct DiscoverCommand : ::testing::Test {
  FakeDnsSd dns_sd;
  test::AppFixture app{{&register_device}};
  void SetUp() override {
    dns_sd.set_env();
    ::setenv("SVT_SCAN_SUBNET", "127.0.0", 1);
  }
};

TEST_F(DiscoverCommand, BonjourFirst) {
  FakePhone announced(at("127.0.0.50"));
  FakePhone other(at("127.0.0.3"));
  dns_sd.on_lookup(FakeDnsSd::service_lines("p.local", "127.0.0.50"));
  auto answer = app.invoke("discover_bridge_ip");
  ASSERT_TRUE(answer) << answer.error();
  // The address reaches the caller as a plain JSON string.
  EXPECT_EQ(*answer, Json("127.0.0.50"));
  EXPECT_EQ(other.connections(), 0u);  // no scan ran
}

TEST_F(DiscoverCommand, ThenTheScanThenNull) {
  // A lookup that ends without a line makes the Bonjour route give up at once, which leaves the
  // answer to the scan.
  dns_sd.on_lookup({}, false);
  {
    // The inner block ends this phone's life before the second call, which then finds nothing by
    // either route.
    FakePhone phone(at("127.0.0.77"));
    auto answer = app.invoke("discover_bridge_ip");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json("127.0.0.77"));
  }
  auto answer = app.invoke("discover_bridge_ip");
  ASSERT_TRUE(answer) << answer.error();
  // Finding nothing is a successful answer of null, not an error.
  EXPECT_EQ(*answer, Json(nullptr));
}

}  // namespace
}  // namespace svt::device

namespace svt::device {
namespace {

// Our dns-sd for Linux, driven by stand-ins of Avahi's two tools (the real ones, and
// multicast DNS, never run in a test).
struct DnsSdOverAvahi : ::testing::Test {
  test::TempDir dir;
  // Writes a shell script that stands in for one Avahi tool: it appends its arguments to a file,
  // prints the given output and, if asked, stays alive. The output goes between single quotes, so
  // it must not contain one; printf '%s' leaves percent signs and backslashes in it untouched.
  void tool(const std::string& name, const std::string& output, bool keep_running) {
    std::filesystem::path p = dir.path() / name;
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" >> '" << (dir.path() / (name + ".args")).string() << "'\nprintf '%s' '"
                     << output << "'\n" << (keep_running ? "exec sleep 30\n" : "");
    std::filesystem::permissions(p, std::filesystem::perms(0755));
    ::setenv(name == "avahi-browse" ? "SVT_AVAHI_BROWSE" : "SVT_AVAHI_RESOLVE", p.c_str(), 1);
  }
  // One line for each run, as the script appends; empty when the tool was never started, because
  // the file does not exist then.
  std::string args(const std::string& name) {
    std::ifstream in(dir.path() / (name + ".args"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void SetUp() override { ::setenv("SVT_DNS_SD", SVT_DNS_SD_STANDIN, 1); }
  void TearDown() override {
    ::unsetenv("SVT_AVAHI_BROWSE");
    ::unsetenv("SVT_AVAHI_RESOLVE");
  }
};

TEST_F(DnsSdOverAvahi, TheServiceAndItsTxtAddress) {
  FakePhone phone(FakePhoneOptions{.ip = "127.0.0.31"});
  tool("avahi-browse",
       "+;lo;IPv4;Sorvanta;_sorvanta._tcp;local\n"
       "=;lo;IPv4;Other;_sorvanta._tcp;local;other.local;127.0.0.99;7832;\"ip=127.0.0.99\"\n"
       "=;lo;IPv4;Sorvanta;_sorvanta._tcp;local;iPhone-de-Ana.local;127.0.0.31;7832;\"version=2\" \"ip=127.0.0.31\"\n",
       true);
  // Only the third line may count: the first has no host or address yet, and the second belongs to
  // a service of another name whose TXT address must not be taken.
  EXPECT_EQ(discover_via_bonjour(), "127.0.0.31");
  // The comparison is with the whole file, so it also proves that the tool ran just once.
  EXPECT_EQ(args("avahi-browse"), "-r -p -d local _sorvanta._tcp\n");
}

TEST_F(DnsSdOverAvahi, TheHostsAddressesWhenTheTxtOneIsDead) {
  FakePhone phone(FakePhoneOptions{.ip = "127.0.0.33"});
  tool("avahi-browse", "=;lo;IPv4;Sorvanta;_sorvanta._tcp;local;telefono.local;127.0.0.33;7832;\"ip=127.0.0.32\"\n",
       false);
  tool("avahi-resolve", "telefono.local\t127.0.0.33\n", false);
  EXPECT_EQ(discover_via_bonjour(), "127.0.0.33");
  // The finder asks for "telefono.local." with its closing dot, and the Avahi tool is given the
  // name without it.
  EXPECT_EQ(args("avahi-resolve"), "-4 -n telefono.local\n");
}

TEST_F(DnsSdOverAvahi, TheRealToolsAreNeverStartedOnLoopbackOnly) {
  ::setenv("SVT_LOOPBACK_ONLY", "1", 1);
  platform::ProcessSpec spec;
  spec.program = SVT_DNS_SD_STANDIN;
  // Started directly rather than through the finder, which would turn the failure into an empty
  // answer and hide the exit code and the message.
  spec.args = {"-G", "v4", "x.local."};
  auto run = platform::run_process(spec);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 1);
  // The message names the guard variable, so this failure can be told from any other that also
  // exits with 1.
  EXPECT_NE(run->err.find("SVT_LOOPBACK_ONLY=1"), std::string::npos) << run->err;
}

}  // namespace
}  // namespace svt::device
