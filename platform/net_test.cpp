/*
 * Exercises the network guard that SVT_LOOPBACK_ONLY switches on: which socket addresses and URLs
 * pass, how connect and sendto answer a refused destination, and which environment changes are
 * meant for child processes. Each test keeps a LoopbackOnly object alive around its calls, so the
 * setting holds for them and is undone afterwards. The environment belongs to the whole process,
 * so these tests must not share it with other threads. No traffic is sent, since the socket calls
 * are given the descriptor -1.
 */
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

namespace net = svt::platform::net;

namespace {

// Sets SVT_LOOPBACK_ONLY for one scope and puts the previous value back.
class LoopbackOnly {
 public:
  explicit LoopbackOnly(const char* value) {
    // Copied into a string before the change, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* v = std::getenv("SVT_LOOPBACK_ONLY")) old_ = v;
    if (value) ::setenv("SVT_LOOPBACK_ONLY", value, 1);
    else ::unsetenv("SVT_LOOPBACK_ONLY");
  }
  ~LoopbackOnly() {
    if (old_) ::setenv("SVT_LOOPBACK_ONLY", old_->c_str(), 1);
    else ::unsetenv("SVT_LOOPBACK_ONLY");
  }

 private:
  std::optional<std::string> old_;
};

// Takes a numeric address only, since inet_pton resolves no names. The port is stored in network
// byte order.
sockaddr_in v4(const char* ip, int port = 80) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

sockaddr_in6 v6(const char* ip, int port = 80) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET6, ip, &a.sin6_addr);
  return a;
}

}  // namespace

TEST(LoopbackNet, AddressesInsideAndOutsideLoopback) {
  LoopbackOnly on("1");
  struct Case {
    const char* ip;
    bool v6;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", false, true},   {"127.255.255.254", false, true}, {"127.0.0.7", false, true},
      {"128.0.0.1", false, false},  {"10.0.0.1", false, false},       {"0.0.0.0", false, false},
      {"8.8.8.8", false, false},    {"::1", true, true},              {"::ffff:127.0.0.1", true, true},
      {"::ffff:8.8.8.8", true, false}, {"::", true, false},           {"2001:db8::1", true, false},
  };
  for (const auto& c : cases) {
    bool ok;
    if (c.v6) {
      auto a = v6(c.ip);
      ok = net::check_address(reinterpret_cast<sockaddr*>(&a), sizeof a).has_value();
    } else {
      auto a = v4(c.ip);
      ok = net::check_address(reinterpret_cast<sockaddr*>(&a), sizeof a).has_value();
    }
    EXPECT_EQ(ok, c.allowed) << c.ip;
  }
}

TEST(LoopbackNet, RefusalComesBeforeAnySystemCall) {
  LoopbackOnly on("1");
  auto outside = v4("192.0.2.1");
  // On the descriptor -1 a real connect would answer EBADF; EACCES shows none was made.
  errno = 0;
  EXPECT_EQ(net::connect(-1, reinterpret_cast<sockaddr*>(&outside), sizeof outside), -1);
  EXPECT_EQ(errno, EACCES);
  // Cleared again so that the EACCES left by connect cannot pass for an answer from sendto.
  errno = 0;
  EXPECT_EQ(net::sendto(-1, "x", 1, 0, reinterpret_cast<sockaddr*>(&outside), sizeof outside), -1);
  EXPECT_EQ(errno, EACCES);
  auto inside = v4("127.0.0.1");
  errno = 0;
  EXPECT_EQ(net::connect(-1, reinterpret_cast<sockaddr*>(&inside), sizeof inside), -1);
  EXPECT_EQ(errno, EBADF) << "a loopback destination reaches the system call";
}

TEST(LoopbackNet, NothingIsRefusedWithoutTheVariable) {
  // The cast lets the list deduce one element type, const char*. A null value makes LoopbackOnly
  // unset the variable.
  for (const char* value : {static_cast<const char*>(nullptr), "0", ""}) {
    LoopbackOnly off(value);
    auto outside = v4("192.0.2.1");
    EXPECT_TRUE(net::check_address(reinterpret_cast<sockaddr*>(&outside), sizeof outside));
    EXPECT_TRUE(net::check_url("https://www.example.com/x"));
    EXPECT_TRUE(net::child_env_changes().empty());
  }
}

// The host must be loopback as a whole: 127.0.0.1.example.com only begins like it. Anything before
// an @ is refused whichever side names loopback, as are an unclosed bracket, a missing scheme and
// schemes other than http and https.
TEST(LoopbackNet, UrlHosts) {
  LoopbackOnly on("1");
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/v1/json/2/search.php?s=", true},
      {"http://127.3.4.5/x", true},
      {"https://[::1]:9/oauth2/token", true},
      {"http://localhost:1/x", true},
      {"HTTP://LOCALHOST/x", true},
      {"http://127.0.0.1", true},
      {"https://www.example.com/api", false},
      {"https://example.com:443", false},
      {"http://127.0.0.1.example.com/x", false},
      {"http://localhost.example.com/x", false},
      {"http://evil@127.0.0.1/x", false},
      {"http://127.0.0.1@evil.example/x", false},
      {"http://[::2]/x", false},
      {"http://[::1/x", false},
      {"http://2130706433/x", false},
      {"127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"ftp://127.0.0.1/x", false},
      {"http://127.0.0.1\\@evil.example/", false},
      {"http://127.0.0.1 evil.example/", false},
      {"http:///x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::check_url(c.url).has_value(), c.allowed) << c.url;
  // The refusal has to name the host, so that its reader can tell which destination was meant.
  auto err = net::check_url("https://www.example.com/api");
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().find("www.example.com"), std::string::npos) << err.error();
}

TEST(LoopbackNet, ChildrenLoseProxyVariables) {
  LoopbackOnly on("1");
  auto changes = net::child_env_changes();
  std::vector<std::string> removed;
  // A pair without a value means removal, the same convention as ProcessSpec::env.
  for (const auto& [name, value] : changes) {
    EXPECT_FALSE(value.has_value()) << name;
    removed.push_back(name);
  }
  // Looks for each name instead of comparing whole lists, so further removals do not break the
  // test.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    EXPECT_NE(std::find(removed.begin(), removed.end(), name), removed.end()) << name;
  }
}
