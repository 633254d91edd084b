#include "platform/socket.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace svt::platform {
namespace {

TEST(SocketAddress, ReadsOnlyLiteralAddressesWithAPort) {
  struct Case {
    std::string in;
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
  auto outside = connect_tcp(*parse_socket_address("192.0.2.1:7832"), std::chrono::milliseconds(100));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "SVT_LOOPBACK_ONLY: refused to reach 192.0.2.1 (not a loopback address)");
}

}  // namespace
}  // namespace svt::platform
