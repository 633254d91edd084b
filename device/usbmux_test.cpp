// The usbmuxd tunnel against the usbmuxd double (a Unix socket) and the phone double.
#include "device/usbmux.hpp"

#include <gtest/gtest.h>

#include "tests/support/expected_print.hpp"

#include "device/bridge_http.hpp"
#include "tests/support/fake_phone.hpp"
#include "tests/support/fake_usbmuxd.hpp"

namespace svt::device {
namespace {

using test::FakePhone;
using test::FakeUsbmuxd;
using test::UsbmuxDevice;
using test::UsbmuxReplyScript;

// Upper-case pairs with spaces between them, so the 16 header bytes can be read off as four
// little-endian numbers.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Lays a reply out with line breaks and tabs, unlike the one-line requests, so the search for keys
// and numbers must cope with white space between elements.
std::string xml(std::string_view dict) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n" +
         std::string(dict) + "\n</plist>\n";
}

TEST(UsbmuxFrames, ListDevicesIsTheFixedMessage) {
  std::string payload = usbmux_list_devices_plist();
  // The payload's exact size is pinned because the frame's length field depends on it: 271 + 16 =
  // 287, which is 0x11F and stands as 1F 01 00 00 in the header below.
  EXPECT_EQ(payload.size(), 271u);
  std::string frame = usbmux_frame(payload, 1);
  ASSERT_EQ(frame.size(), 287u);
  EXPECT_EQ(hex(frame.substr(0, 16)), "1F 01 00 00 01 00 00 00 08 00 00 00 01 00 00 00");
  EXPECT_EQ(frame.substr(16),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist version=\"1.0\"><dict><key>MessageType</key>"
            "<string>ListDevices</string><key>ProgName</key><string>SVT</string></dict></plist>");
}

TEST(UsbmuxFrames, ConnectCarriesTheSwappedPort) {
  // The id is the largest 64-bit value, which shows that it is written unsigned and at full width.
  // 38942 is 7832 with its two bytes swapped, and the builder must write it unchanged.
  std::string frame = usbmux_frame(usbmux_connect_plist(18446744073709551615ull, 38942), 2);
  std::string payload = frame.substr(16);
  EXPECT_NE(payload.find("<dict><key>DeviceID</key><integer>18446744073709551615</integer><key>MessageType</key>"
                         "<string>Connect</string><key>PortNumber</key><integer>38942</integer><key>ProgName</key>"
                         "<string>SVT</string></dict></plist>"),
            std::string::npos);
  // The tag is the last of the four header numbers.
  EXPECT_EQ(hex(frame.substr(12, 4)), "02 00 00 00");
  EXPECT_EQ(frame.size(), payload.size() + 16);
  // Puts the length together from its two low bytes, which is enough for a frame below 65536
  // bytes.
  EXPECT_EQ(static_cast<unsigned char>(frame[0]) | static_cast<unsigned char>(frame[1]) << 8, frame.size());
}

TEST(UsbmuxFrames, PlistIntReadsOnlyPlainUnsignedNumbers) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"<key>Number</key><integer> 12 </integer>", 12},
      {"<key>Number</key><integer>+7</integer>", 7},
      // Unicode white space around the number: no-break, ideographic, line separator.
      {"<key>Number</key><integer>\u00A012\u00A0</integer>", 12},
      {"<key>Number</key><integer>\u3000\u20289\u2029</integer>", 9},
      {"<key>Number</key><integer>1\u00A02</integer>", std::nullopt},
      {"<key>Number</key>\n\t<integer>\n0\n</integer>", 0},
      {"<key>Number</key><string>x</string><integer>5</integer>", 5},  // need not follow at once
      {"<key>Number</key><integer>18446744073709551615</integer>", 18446744073709551615ull},
      {"<key>Number</key><integer>-1</integer>", std::nullopt},
      {"<key>Number</key><integer></integer>", std::nullopt},
      {"<key>Number</key><integer>+</integer>", std::nullopt},
      {"<key>Number</key><integer>18446744073709551616</integer>", std::nullopt},
      {"<key>Number</key><integer>1 2</integer>", std::nullopt},
      {"<key>Number</key><integer>++1</integer>", std::nullopt},
      {"<key>Number</key><integer>3", std::nullopt},
      {"<key>Other</key><integer>3</integer>", std::nullopt},
      {"<integer>3</integer><key>Number</key>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plist_int(c.text, "Number"), c.want) << c.text;
}

// A cable-attached phone as usbmuxd and the phone app see it.
struct Cable {
  // Declared before the usbmuxd double, so the phone is listening before a route to it is set and
  // outlives that double.
  FakePhone phone;
  FakeUsbmuxd usbmuxd;
  Cable() {
    usbmuxd.set_env();
    usbmuxd.set_devices({UsbmuxDevice{7, "USB"}});
    // The route is keyed by the plain port 7832, although the Connect message carries it with
    // swapped bytes.
    usbmuxd.route(7, 7832, *platform::parse_socket_address(phone.host()));
    phone.set_library({{"t1", "Uno", "A"}});
  }
};

TEST(UsbmuxTunnel, ReachesThePhoneThroughTheFirstUsbDevice) {
  Cable cable;
  // A phone on the network is listed first, and a second USB device after the first.
  cable.usbmuxd.set_devices({UsbmuxDevice{3, "Network"}, UsbmuxDevice{7, "USB"}, UsbmuxDevice{9, "USB"}});
  // Device 7 must be chosen: 3 is attached over the network, and 9 comes after the first USB
  // device.
  auto tunnel = usbmux_open_tunnel(7832);
  ASSERT_TRUE(tunnel) << tunnel.error();
  auto body = do_request(*tunnel, "GET", "/library", kTunnelHost);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, R"([{"id":"t1","title":"Uno","artist":"A"}])");

  auto messages = cable.usbmuxd.messages();
  // One message for each of the two connections: the list request on the first, the Connect on the
  // second.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].raw, usbmux_frame(usbmux_list_devices_plist(), 1));
  EXPECT_EQ(messages[1].raw, usbmux_frame(usbmux_connect_plist(7, 38942), 2));
  // 7832 is 0x1E98; swapped it is 0x981E, or 38942.
  EXPECT_EQ(messages[1].plist["PortNumber"], 38942);
  EXPECT_EQ(messages[1].plist["DeviceID"], 7);
  EXPECT_EQ(messages[1].plist["ProgName"], "SVT");
  ASSERT_EQ(cable.phone.requests().size(), 1u);
  // The whole head is compared, so it also shows that nothing of the usbmuxd exchange leaked into
  // the phone's stream.
  EXPECT_EQ(cable.phone.requests()[0].head, "GET /library HTTP/1.1\r\nHost: localhost:7832\r\nConnection: close\r\n\r\n");
}

TEST(UsbmuxTunnel, PhoneBytesRightAfterTheConnectReplyAreNotLost) {
  Cable cable;
  // usbmuxd's reply and the phone's first bytes arrive in one piece.
  std::string result = xml("<dict>\n\t<key>MessageType</key>\n\t<string>Result</string>\n\t<key>Number</key>\n"
                           "\t<integer>0</integer>\n</dict>");
  // The scripted bytes hold a complete reply frame and, directly behind it, a complete HTTP
  // answer. The frame's length field is the one thing that tells where the first ends.
  cable.usbmuxd.script_connect(UsbmuxReplyScript{test::usbmux_reply_frame(result, 2) +
                                                     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
                                                 false, false, std::nullopt});
  auto tunnel = usbmux_open_tunnel(7832);
  ASSERT_TRUE(tunnel) << tunnel.error();
  // No request is sent: the answer is already waiting in the socket. Had the Connect reply been
  // read with a buffer, these bytes would have stayed in it and this read would find nothing.
  auto body = read_http_body(*tunnel, "/v2/capabilities", kTunnelHost);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "hello");
}

TEST(UsbmuxTunnel, FailuresAnswerTheirTextsAndCloseBothConnections) {
  const std::string no_usb = "No hay dispositivo iOS conectado por USB";
  // Well formed but without a Number, so the error must quote the reply in full.
  const std::string no_number = xml("<dict>\n\t<key>MessageType</key>\n\t<string>Result</string>\n</dict>");
  // An empty script leaves the double to answer by itself from the devices. A case that fails on
  // the list never gets as far as the Connect, so its connect script stays empty.
  struct Case {
    std::string name;
    std::vector<UsbmuxDevice> devices;
    UsbmuxReplyScript list;
    UsbmuxReplyScript connect;
    std::string want;
  };
  // The raw replies are built with an explicit length because they contain zero bytes, at which a
  // plain literal would end. In "short body" the header announces 0x74 = 116 bytes, so 100 of
  // payload, but just the 7 of "<plist>" follow: 16 + 7 = 23. A length of 16 or less is read as an
  // empty list and so ends in the text for no device. "First USB without id" shows that device 7
  // is not tried after device 4. The UTF-8 errors name index 6 because "<dict>" takes the six
  // bytes before it.
  const std::vector<Case> cases = {
      {"empty list", {}, {}, {}, no_usb},
      {"network only", {UsbmuxDevice{3, "Network"}}, {}, {}, no_usb},
      {"first USB without id",
       {UsbmuxDevice{4, "USB", "a", false}, UsbmuxDevice{7, "USB"}},
       {},
       {},
       no_usb},
      {"reply of 16 bytes", {}, {test::usbmux_reply_frame("", 1)}, {}, no_usb},
      {"reply length below 16", {}, {std::string("\x05\0\0\0\1\0\0\0\x08\0\0\0\1\0\0\0", 16)}, {}, no_usb},
      {"closed before the reply", {}, {std::nullopt, false, true}, {}, "usbmuxd recv: failed to fill whole buffer"},
      {"short header", {}, {std::string("\x20\0\0", 3)}, {}, "usbmuxd recv: failed to fill whole buffer"},
      {"short body",
       {},
       {std::string("\x74\0\0\0\1\0\0\0\x08\0\0\0\1\0\0\0<plist>", 23)},
       {},
       "usbmuxd body: failed to fill whole buffer"},
      // An absurd length is not taken for memory: the body is read as it comes.
      {"absurd length", {}, {std::string("\xff\xff\xff\xff\1\0\0\0\x08\0\0\0\1\0\0\0<plist>", 23)}, {},
       "usbmuxd body: failed to fill whole buffer"},
      {"list not UTF-8",
       {},
       {test::usbmux_reply_frame("<dict>\xff</dict>", 1)},
       {},
       "usbmuxd utf8: invalid utf-8 sequence of 1 bytes from index 6"},
      {"list cut in a sequence",
       {},
       {test::usbmux_reply_frame("<dict>\xc3", 1)},
       {},
       "usbmuxd utf8: incomplete utf-8 byte sequence from index 6"},
      {"phone refuses",
       {UsbmuxDevice{7, "USB"}},
       {},
       {std::nullopt, false, false, 3},
       "usbmuxd connect falló (code 3) — ViridaZariru corriendo en iPhone?"},
      {"connect reply without Number",
       {UsbmuxDevice{7, "USB"}},
       {},
       {test::usbmux_reply_frame(no_number, 2)},
       "usbmuxd respuesta inesperada: " + no_number},
      {"connect closed", {UsbmuxDevice{7, "USB"}}, {}, {std::nullopt, false, true},
       "usbmuxd recv: failed to fill whole buffer"},
  };
  // Each case runs against a double of its own, so the connections counted below belong to that
  // case.
  for (const auto& c : cases) {
    FakeUsbmuxd usbmuxd;
    usbmuxd.set_env();
    usbmuxd.set_devices(c.devices);
    usbmuxd.script_list(c.list);
    usbmuxd.script_connect(c.connect);
    auto tunnel = usbmux_open_tunnel(7832);
    // Stops the test here on an unexpected success, since error() may be read just on a failed
    // result.
    ASSERT_FALSE(tunnel) << c.name;
    EXPECT_EQ(tunnel.error(), c.want) << c.name;
    // Both connections were made, and both are closed.
    EXPECT_TRUE(usbmuxd.wait_for_connections(2, std::chrono::seconds(2))) << c.name;
    // The failed call has already returned, so its sockets must be gone; the wait gives the double
    // time to notice the closing.
    EXPECT_TRUE(usbmuxd.wait_all_closed(std::chrono::seconds(2))) << c.name << ": a connection was left open";
  }
}

TEST(UsbmuxTunnel, UnknownDeviceAndUnroutedPortGiveTheServiceCodes) {
  FakeUsbmuxd usbmuxd;
  usbmuxd.set_env();
  // The device is listed but no route is set for it, so the list succeeds and it is the Connect
  // that is answered with a code other than 0.
  usbmuxd.set_devices({UsbmuxDevice{7, "USB"}});  // nothing listens behind it
  auto tunnel = usbmux_open_tunnel(7832);
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error(), "usbmuxd connect falló (code 3) — ViridaZariru corriendo en iPhone?");
}

TEST(UsbmuxTunnel, MissingSocket) {
  ::setenv("USBMUXD_SOCKET_ADDRESS", "/nonexistent/usbmuxd", 1);
  auto tunnel = usbmux_open_tunnel(7832);
  ASSERT_FALSE(tunnel);
  // The prefix tells which connection failed: this is the first one; the second would report
  // "usbmuxd connect socket".
  EXPECT_EQ(tunnel.error(), "usbmuxd socket: No such file or directory (os error 2)");
  ::setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/usbmuxd", 1);
  EXPECT_EQ(usbmux_open_tunnel(7832).error(), "usbmuxd socket: No such file or directory (os error 2)");
}

// The real time-outs, one each (their own test cases, so that they run side by side).
TEST(UsbmuxTimeouts, ListingWaitsTwoSeconds) {
  FakeUsbmuxd usbmuxd;
  usbmuxd.set_env();
  // The double takes the request and stays silent, so only the time-out on the listing connection
  // can end the wait.
  usbmuxd.script_list(UsbmuxReplyScript{std::nullopt, true});
  auto start = std::chrono::steady_clock::now();
  auto tunnel = usbmux_open_tunnel(7832);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error(), "usbmuxd recv: Resource temporarily unavailable (os error 11)");
  // The lower bound allows for timer rounding; the upper one stays below the five seconds of the
  // tunnel connection, so the two time-outs cannot be mistaken for each other.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::milliseconds(4500));
}

TEST(UsbmuxTimeouts, ConnectReplyWaitsFiveSeconds) {
  FakeUsbmuxd usbmuxd;
  usbmuxd.set_env();
  usbmuxd.set_devices({UsbmuxDevice{7, "USB"}});
  // The list is answered normally and just the Connect reply is held back, which puts the wait on
  // the second connection with its longer read time-out.
  usbmuxd.script_connect(UsbmuxReplyScript{std::nullopt, true});
  auto start = std::chrono::steady_clock::now();
  auto tunnel = usbmux_open_tunnel(7832);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error(), "usbmuxd recv: Resource temporarily unavailable (os error 11)");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));
}

TEST(UsbmuxTimeouts, TunnelReadWaitsFiveSeconds) {
  Cable cable;
  // Here the tunnel opens without trouble and it is the phone itself that never answers.
  cable.phone.script("GET", "/library", test::PhoneReply{.stall = true});
  auto tunnel = usbmux_open_tunnel(7832);
  ASSERT_TRUE(tunnel) << tunnel.error();
  // The clock starts after the tunnel is open, so just the wait for the phone's answer is
  // measured.
  auto start = std::chrono::steady_clock::now();
  auto body = do_request(*tunnel, "GET", "/library", kTunnelHost);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(body);
  // The text has no "usbmuxd recv" in front, because the read that failed is that of the HTTP
  // answer and not of a usbmuxd reply. The five seconds are those set while the tunnel was opened.
  EXPECT_EQ(body.error(), "Resource temporarily unavailable (os error 11)");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));
}

}  // namespace
}  // namespace svt::device
