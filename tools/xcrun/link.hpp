#pragma once
// One connection to a port of the phone (through usbmuxd, or straight to the phone's
// address when usbmuxd reaches it over the network) and the property-list frames of
// lockdownd and house_arrest on it. What the phone sends is read here and nowhere else,
// and no length it declares is believed before it is checked against what the exchange
// can hold: a broken or hostile phone costs the run its line, never its memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <libimobiledevice/libimobiledevice.h>
#include <openssl/ssl.h>
#include <plist/plist.h>

namespace xcrun {

// How an exchange with the phone came out.
enum class Got { ok, lost, garbled };

// The largest lockdownd or house_arrest message taken from the phone: their answers are a
// few kilobytes.
inline constexpr std::uint32_t kPlistBound = 1u << 20;

// The host's side of the pairing, for the TLS the phone asks for.
struct HostIdentity {
  std::string certificate;  // PEM
  std::string private_key;  // PEM
};

class Link {
 public:
  // nullptr when the port cannot be reached.
  static std::unique_ptr<Link> open(idevice_t device, std::uint16_t port);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // From here on everything travels inside TLS, this computer presenting its pairing.
  bool start_tls(const HostIdentity& host);

  bool send(std::string_view bytes);
  // Exactly n bytes; false when the connection ends first.
  bool receive(char* out, std::size_t n);

  // One message and its answer, which the caller frees. A message is a 4-byte big-endian
  // length, then the property list (sent as XML; the answer may be XML or binary and must
  // be a dictionary within kPlistBound).
  Got ask(plist_t message, plist_t* answer);

 private:
  bool send_plist(plist_t message);
  Got receive_plist(plist_t* out);

  Link(idevice_connection_t connection, int fd) : connection_(connection), fd_(fd) {}

  idevice_connection_t connection_;
  int fd_;
  SSL_CTX* tls_context_ = nullptr;
  SSL* tls_ = nullptr;
};

}  // namespace xcrun
