/*
 * Checks the socket layer against the real system, with no fakes: address parsing from a table,
 * then the close-on-exec flag and the loopback guard, then a whole TCP exchange between a client
 * and a LoopbackListener inside one process. Ports are given as 0 where the tests bind, so the
 * system picks a free one.
 */
#include "platform/socket.hpp"

#include <thread>

#include "platform/listener.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace svt::platform {
namespace {

TEST(SocketAddress, ReadsOnlyLiteralAddressesWithAPort) {
  struct Case {
    std::string in;
    // nullopt marks input that must be refused; otherwise the parsed address must print back as
    // this text.
    std::optional<std::string> out;  // text() of the address
  } cases[] = {
      {"192.168.1.9:7832", "192.168.1.9:7832"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:7832", "[::1]:7832"},
      {"[fe80::1]:80", "[fe80::1]:80"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"256.1.1.1:1", std::nullopt},
      {"01.2.3.4:1", std::nullopt},
      {"+1.2.3.4:1", std::nullopt},
      {"1.2.3:1", std::nullopt},
      {" 1.2.3.4:1", std::nullopt},
      {"1.2.3.4:1 ", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.4:65536", std::nullopt},
      {"1.2.3.4:", std::nullopt},
      {"1.2.3.4:7832:7832", std::nullopt},
      {"localhost:7832", std::nullopt},
      {"::1:7832", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]:x", std::nullopt},
      {"[1.2.3.4]:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_socket_address(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(got->text(), *c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), "invalid socket address syntax") << c.in;
    }
  }
}

TEST(Socket, ConnectsAreCloseOnExecAndGuarded) {
  auto listener = bind_udp(*parse_socket_address("127.0.0.1:0"));
  ASSERT_TRUE(listener);
  EXPECT_TRUE(::fcntl(listener->fd(), F_GETFD) & FD_CLOEXEC);
  ::setenv("SVT_LOOPBACK_ONLY", "1", 1);
  // The exact text below shows that the guard answered, not the network: an attempted connect
  // would give a system error or a time-out.
  auto outside = connect_tcp(*parse_socket_address("192.0.2.1:7832"), std::chrono::milliseconds(100));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "SVT_LOOPBACK_ONLY: refused to reach 192.0.2.1 (not a loopback address)");
}

// The loopback servers' road: a listener on 127.0.0.1, a connection waited for and
// accepted, and an answer finished while the client's request is still unread.
TEST(LoopbackListener, AcceptsAndFinishesAnAnswerTheClientReadsWhole) {
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_NE(listener->port(), 0);
  EXPECT_FALSE(listener->wait(std::chrono::milliseconds(20)));  // nobody yet

  auto client = connect_tcp(ipv4_address(0x7f000001, listener->port()), std::chrono::seconds(2));
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->write_all(std::string(32 * 1024, 'x')));  // a request the server never reads
  ASSERT_TRUE(listener->wait(std::chrono::seconds(5)));
  auto served = listener->accept();
  ASSERT_TRUE(served) << served.error();
  EXPECT_TRUE(::fcntl(served->fd(), F_GETFD) & FD_CLOEXEC);
  // The request must have begun to arrive, or finish could start with nothing unread and the case
  // would go untested. Its 32 KiB stay under the 64 KiB drain limit.
  ASSERT_TRUE(served->wait_readable(std::chrono::seconds(5)));
  ASSERT_TRUE(served->write_all("answer"));
  std::thread finishing([&] { served->finish(std::chrono::milliseconds(500), 64 * 1024); });

  std::string got;
  char buf[64];
  for (;;) {
    auto n = client->read_some(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error();  // a reset would fail here
    if (*n == 0) break;
    got.append(buf, *n);
  }
  // Joined before served is looked at again, since a Socket belongs to one thread at a time.
  finishing.join();
  EXPECT_EQ(got, "answer");
  EXPECT_FALSE(served->valid());
}

}  // namespace
}  // namespace svt::platform
