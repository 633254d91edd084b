// The bridge exchange against the phone double over TCP, with scripted raw replies.
#include "device/bridge_http.hpp"

#include <gtest/gtest.h>

#include "tests/support/expected_print.hpp"

#include "device/discovery.hpp"
#include "tests/support/fake_phone.hpp"

namespace svt::device {
namespace {

// Marks a text as the error side. A plain string in the table below would start the expected off
// as a value instead.
tl::unexpected<std::string> err(std::string text) { return tl::unexpected(std::move(text)); }

using test::FakePhone;
using test::PhoneReply;

// Sets the raw bytes and leaves the other fields of the reply at their defaults.
PhoneReply raw(std::string bytes) {
  PhoneReply r;
  r.raw = std::move(bytes);
  return r;
}

struct Outcome {
  tl::expected<std::string, std::string> request;  // do_request
  tl::expected<std::string, std::string> body;     // read_http_body
};

// Runs both public calls against the same scripted reply. Each needs a connection of its own,
// because an exchange asks for the connection to be closed after one reply. The braces of the
// return are evaluated from left to right, so do_request finishes before read_http_body starts.
Outcome exchange_both(FakePhone& phone) {
  auto a = connect_bridge(phone.ip(), std::chrono::seconds(2));
  auto b = connect_bridge(phone.ip(), std::chrono::seconds(2));
  // Throws because the ASSERT macros return without a value and cannot be used in a function that
  // returns an Outcome.
  if (!a || !b) throw std::runtime_error("no connection to the phone double");
  // Bounds the wait, so that a reader asking for more bytes than were scripted fails the row
  // rather than hanging the test.
  a->set_read_timeout(std::chrono::seconds(10));
  b->set_read_timeout(std::chrono::seconds(10));
  return {do_request(*a, "GET", "/library", wifi_host(phone.ip())), read_http_body(*b, "/library", wifi_host(phone.ip()))};
}

TEST(BridgeExchange, RepliesAreReadByStatusAndContentLength) {
  // One scripted reply with the result expected of each call; the name is printed when a row
  // fails.
  struct Case {
    std::string name;
    std::string reply;
    tl::expected<std::string, std::string> request;
    tl::expected<std::string, std::string> body;
  };
  // More than twelve times the reader's 8192-byte buffer, so this body cannot come out of a single
  // fill.
  const std::string big(100000, 'x');
  // The two expected results differ just where the status line is refused, by the prefix. Errors
  // met later, and text that is not UTF-8 in any line, read the same for both calls. Values that
  // are not a plain 64-bit number, such as 1x, -1 or 18446744073709551616, count as length 0 and
  // give an empty body, while +5 is taken as 5.
  const std::vector<Case> cases = {
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]", "[]", "[]"},
      {"204 without length", "HTTP/1.1 204 No Content\r\n\r\n", "", ""},
      {"bare 2", "HTTP/1.1 2\r\nContent-Length: 1\r\n\r\nz", "z", "z"},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", err("ViridaZariru: HTTP/1.1 404 Not Found"),
       err("HTTP/1.1 404 Not Found")},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", err("ViridaZariru: HTTP/1.0 200 OK"),
       err("HTTP/1.0 200 OK")},
      {"short status", "HTTP/1.1 \r\n\r\n", err("ViridaZariru: HTTP/1.1"), err("HTTP/1.1")},
      {"garbage status", "  hola  \n", err("ViridaZariru: hola"), err("hola")},
      {"closed at once", "", err("ViridaZariru: "), err("")},
      {"status not UTF-8", "HTTP/1.1 200 \xff\r\n\r\n", err("stream did not contain valid UTF-8"),
       err("stream did not contain valid UTF-8")},
      {"header not UTF-8", "HTTP/1.1 200 OK\r\nX: \xc3\r\n\r\n", err("stream did not contain valid UTF-8"),
       err("stream did not contain valid UTF-8")},
      {"last length counts", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 3\r\n\r\nabcdefghi", "abc", "abc"},
      {"capitals and plus", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: +5\r\n\r\nabcdefg", "abcde", "abcde"},
      {"spaces around the value", "HTTP/1.1 200 OK\r\ncontent-length:    4   \r\n\r\nabcdef", "abcd", "abcd"},
      {"letter in the value", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nabc", "", ""},
      {"minus", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", "", ""},
      {"past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nabc", "", ""},
      {"chunked is empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "", ""},
      {"end of stream ends the headers", "HTTP/1.1 200 OK\r\nContent-Length: 0", "", ""},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", err("failed to fill whole buffer"),
       err("failed to fill whole buffer")},
      {"absurd length", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nabcd",
       err("failed to fill whole buffer"), err("failed to fill whole buffer")},
      {"bytes past the length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", "ok", "ok"},
      {"body not UTF-8", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab\xff" "c",
       err("invalid utf-8 sequence of 1 bytes from index 2"),
       err("invalid utf-8 sequence of 1 bytes from index 2")},
      {"body cut in a sequence", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab\xe2",
       err("incomplete utf-8 byte sequence from index 2"),
       err("incomplete utf-8 byte sequence from index 2")},
      {"body past the buffer", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + big, big, big},
  };
  FakePhone phone;
  for (const auto& c : cases) {
    // Drops the previous row's reply first, so that both connections of this row are answered by
    // its own bytes.
    phone.clear_scripts();
    phone.script_all(raw(c.reply));
    auto got = exchange_both(phone);
    EXPECT_EQ(got.request, c.request) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
  }
}

TEST(BridgeExchange, SendsOneRequestWithHostAndClose) {
  FakePhone phone;
  // The id holds a space while the path below carries %20: the exchange sends the path as given,
  // so encoding it is the caller's task.
  phone.set_library({{"a b", "T", "A"}});
  auto connection = connect_bridge(phone.ip(), std::chrono::seconds(2));
  ASSERT_TRUE(connection) << connection.error();
  auto deleted = do_request(*connection, "DELETE", "/track/a%20b", wifi_host(phone.ip()));
  ASSERT_TRUE(deleted) << deleted.error();
  auto tunnel_like = connect_bridge(phone.ip(), std::chrono::seconds(2));
  // Goes over TCP with the tunnel's host text, which shows that the Host header follows the
  // argument and not the connection.
  ASSERT_TRUE(read_http_body(*tunnel_like, "/v2/capabilities", kTunnelHost));

  auto requests = phone.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Compares the whole head, so an extra header, another order or a missing blank line would fail
  // here.
  EXPECT_EQ(requests[0].head, "DELETE /track/a%20b HTTP/1.1\r\nHost: 127.0.0.2:7832\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(requests[1].head, "GET /v2/capabilities HTTP/1.1\r\nHost: localhost:7832\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(phone.library().empty());
}

TEST(BridgeExchange, ProtocolVersionsOfThePhone) {
  FakePhone v2;
  // The second double needs another address, because connect_bridge is given just an IP and both
  // would otherwise compete for the same one.
  FakePhone v1(test::FakePhoneOptions{.ip = "127.0.0.3", .protocol = 1});
  auto a = connect_bridge(v2.ip(), std::chrono::seconds(2));
  auto b = connect_bridge(v1.ip(), std::chrono::seconds(2));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(read_http_body(*a, "/v2/capabilities", wifi_host(v2.ip())));
  auto old = read_http_body(*b, "/v2/capabilities", wifi_host(v1.ip()));
  ASSERT_FALSE(old);
  // The phone with protocol 1 does not know the path. Its 404 arrives as the bare status line,
  // which lets a caller tell it by text.
  EXPECT_EQ(old.error(), "HTTP/1.1 404 Not Found");
}

TEST(BridgeExchange, AWriteToAClosedConnectionIsAnError) {
  FakePhone phone;
  auto connection = connect_bridge(phone.ip(), std::chrono::seconds(2));
  ASSERT_TRUE(connection);
  ::shutdown(connection->fd(), SHUT_WR);
  // The sending side is already shut down, so write_all fails and the exchange returns before it
  // tries to read a status line.
  auto got = do_request(*connection, "GET", "/library", wifi_host(phone.ip()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace svt::device
