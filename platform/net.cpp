/*
 * Decides whether a destination is loopback and turns that answer into refusals. Socket calls go
 * through check_address, which looks at the binary address, while check_url takes the host out of
 * the text and compares it without any name lookup. Both let everything through when loopback_only
 * is false, and both word their errors with refused. The connect and sendto wrappers drop that
 * text and report through errno, as the system calls do.
 */
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/env.hpp"

namespace svt::platform::net {
namespace {

bool loopback_v4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

bool loopback_v6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  // A mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the first octet.
  if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
  return false;
}

std::string describe(const sockaddr* addr, socklen_t len) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (addr == nullptr) return "no address";
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
  } else {
    return "address family " + std::to_string(addr->sa_family);
  }
  return text;
}

std::string refused(std::string_view what) {
  return "SVT_LOOPBACK_ONLY: refused to reach " + std::string(what) + " (not a loopback address)";
}

// Folds ASCII letters only, so the result doesn't depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool loopback_only() {
  return env_value("SVT_LOOPBACK_ONLY") == "1";
}

// The length is compared before each cast, so a structure too short for its family is not read.
// Such an address, like one of another family, counts as not loopback and is refused while the net
// is on.
bool is_loopback(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr) return false;
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return loopback_v4(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    return loopback_v6(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
  }
  return false;
}

bool is_loopback_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  if (h.find('\0') != std::string::npos) return false;
  in_addr v4{};
  // Only the full four-part form parses here: "127.1" is no literal and answers false.
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return loopback_v4(v4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return loopback_v6(v6);
  return false;
}

tl::expected<void, std::string> check_address(const sockaddr* addr, socklen_t len) {
  if (!loopback_only() || is_loopback(addr, len)) return {};
  return tl::unexpected(refused(describe(addr, len)));
}

tl::expected<void, std::string> check_url(std::string_view url) {
  if (!loopback_only()) return {};
  // Anything a URL parser might read in more than one way is refused outright.
  for (char c : url) {
    // Unsigned, because bytes past ASCII could be negative as plain char and would then fall under
    // the 0x20 bound.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') return tl::unexpected(refused("a URL with unusual characters"));
  }
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return tl::unexpected(refused("a URL without a scheme"));
  std::string_view scheme = url.substr(0, sep);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) {
    return tl::unexpected(refused("a URL of scheme " + std::string(scheme)));
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return tl::unexpected(refused("a URL with user information"));
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return tl::unexpected(refused("a URL with a broken address"));
    // The brackets stay on, since is_loopback_literal strips them: "[::1]:8080" gives "[::1]" here
    // and ":8080" in after.
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return tl::unexpected(refused("a URL with a broken address"));
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (iequals(host, "localhost") || is_loopback_literal(host)) return {};
  return tl::unexpected(refused(host.empty() ? std::string("an empty host") : std::string(host)));
}

int connect(int fd, const sockaddr* addr, socklen_t len) {
  if (!check_address(addr, len)) {
    errno = EACCES;
    return -1;
  }
  return ::connect(fd, addr, len);
}

ssize_t sendto(int fd, const void* buf, std::size_t n, int flags, const sockaddr* addr, socklen_t len) {
  // A send on a connected socket (no address) was checked at its connect.
  if (addr != nullptr && !check_address(addr, len)) {
    errno = EACCES;
    return -1;
  }
  return ::sendto(fd, buf, n, flags, addr, len);
}

// Both letter cases are listed because environment names are case-sensitive; nullopt marks a
// variable to remove, as opposed to one set to empty text.
std::vector<std::pair<std::string, std::optional<std::string>>> child_env_changes() {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  if (!loopback_only()) return out;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    out.emplace_back(name, std::nullopt);
  }
  return out;
}

}  // namespace svt::platform::net
