#pragma once
// The loopback safety net. With SVT_LOOPBACK_ONLY=1 in the environment (every test run,
// benchmark and CI run sets it) our own network code refuses any TCP connect or UDP send
// to an address outside 127.0.0.0/8 and ::1, before any system call is made, and refuses
// to hand a URL with a host other than a loopback address (or "localhost") to a child
// such as curl or the browser. A mistake in a test then fails loudly instead of reaching
// a real service. Without the variable everything is allowed.
//
// All functions are safe from any thread; the variable is read at each call.
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace svt::platform::net {

// SVT_LOOPBACK_ONLY is set to "1".
bool loopback_only();

// 127.0.0.0/8, ::1, or an IPv4-mapped ::ffff:127.x.y.z.
bool is_loopback(const sockaddr* addr, socklen_t len);
// A literal address (dotted IPv4 or IPv6, brackets allowed) that is loopback.
bool is_loopback_literal(std::string_view host);

// Allowed unless the net is on and the address is not loopback. The error names the
// refused destination.
tl::expected<void, std::string> check_address(const sockaddr* addr, socklen_t len);
// The same check for the host of a URL handed to a child process. With the net on, a
// URL that cannot be taken apart plainly ("scheme://host[:port]/...") is refused too.
tl::expected<void, std::string> check_url(std::string_view url);

// connect(2) and sendto(2) behind the check: a refused destination answers -1 with
// errno EACCES and no system call is made.
int connect(int fd, const sockaddr* addr, socklen_t len);
ssize_t sendto(int fd, const void* buf, std::size_t n, int flags, const sockaddr* addr, socklen_t len);

// The environment changes for a child that reaches a URL (curl reads proxy variables):
// with the net on, every proxy variable is removed so that the request goes straight to
// the checked host. Empty otherwise.
std::vector<std::pair<std::string, std::optional<std::string>>> child_env_changes();

}  // namespace svt::platform::net
