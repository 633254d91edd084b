#pragma once
// Finding the phone app's server on the local network. Each finder answers the phone's
// IPv4 address as text, or nothing, and never fails otherwise; an answer means that a
// TCP connection to that address on port 7832 has just succeeded (closed at once,
// nothing sent). Blocking, on the calling thread; nothing found is kept.
//
// Pointing them elsewhere (tests point them at loopback fakes):
//   SVT_DNS_SD       the dns-sd program (else our stand-in in the resource directory, else
//                    "dns-sd" on PATH)
//   SVT_BEACON_ADDR  the beacon listener's address (else 0.0.0.0:7833)
//   SVT_SCAN_SUBNET  the /24 prefix to scan, "a.b.c" (else the local address's, found by
//                    a UDP socket connected to a public address; nothing is sent)
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "device/usbmux.hpp"

namespace svt::device {

std::optional<std::string> discover_via_bonjour();
std::optional<std::string> discover_via_udp_broadcast();
std::optional<std::string> discover_via_subnet_scan();
// Bonjour, and only when it finds nothing, the subnet scan.
std::optional<std::string> discover_bridge_ip();

// "{address}:7832" read as an IP socket address, or the parser's error text
// ("invalid socket address syntax").
tl::expected<platform::SocketAddress, std::string> bridge_address(std::string_view address);
// A TCP connection to "{address}:7832" within the time-out: the address parser's text, or
// the system error's text.
tl::expected<ReadWrite, std::string> connect_bridge(std::string_view address, std::chrono::milliseconds timeout);
// The finders' probe: an address that does not read as a socket address is false without
// a connection attempt.
bool probe_bridge(std::string_view address, std::chrono::milliseconds timeout);

// The readers of dns-sd's output (exposed for their tables of cases).
struct BonjourService {
  std::string host;
  std::optional<std::string> txt_ip;
};
class ServiceLineReader {
 public:
  // Takes one line; true once both a host name and a TXT address are known.
  bool take(std::string_view line);
  // What the reader sends at the end of the output: the host with its TXT address, if a
  // host is known.
  std::optional<BonjourService> result() const;

 private:
  std::optional<std::string> host_;
  std::optional<std::string> txt_ip_;
};
// The words of one line of the address lookup that are dotted IPv4 addresses outside
// 169.254.
std::vector<std::string> address_words(std::string_view line);

}  // namespace svt::device
