/*
 * Opens a connection to a port of the phone, moves exact byte counts over it and frames property
 * lists on top. The library makes the connection, but send and receive work on its descriptor
 * directly, or through TLS once start_tls has set tls_. The property-list methods go through those
 * two, so their frames are the same before and after the switch. Since receive asks for no more
 * than its caller needs, a connection can change protocol between two whole messages.
 */
#include "tools/xcrun/link.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include <openssl/bio.h>
#include <openssl/pem.h>

namespace xcrun {

std::unique_ptr<Link> Link::open(idevice_t device, std::uint16_t port) {
  idevice_connection_t connection = nullptr;
  if (idevice_connect(device, port, &connection) != IDEVICE_E_SUCCESS || connection == nullptr) return nullptr;
  int fd = -1;
  if (idevice_connection_get_fd(connection, &fd) != IDEVICE_E_SUCCESS || fd < 0) {
    idevice_disconnect(connection);
    return nullptr;
  }
  // Blocking reads: the watchdog, not a socket time-out, decides how long the phone may
  // take (a connection to a phone's address may come back non-blocking).
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The Link takes over the connection and disconnects it in its destructor; the private
  // constructor rules out make_unique.
  return std::unique_ptr<Link>(new Link(connection, fd));
}

Link::~Link() {
  if (tls_ != nullptr) {
    SSL_set_quiet_shutdown(tls_, 1);
    SSL_free(tls_);
  }
  if (tls_context_ != nullptr) SSL_CTX_free(tls_context_);
  idevice_disconnect(connection_);
}

bool Link::start_tls(const HostIdentity& host) {
  if (tls_ != nullptr) return true;
  tls_context_ = SSL_CTX_new(TLS_client_method());
  if (tls_context_ == nullptr) return false;
  // Older phones speak TLS 1.0 with SHA-1 signatures; the newest both sides have wins.
  SSL_CTX_set_security_level(tls_context_, 0);
  SSL_CTX_set_min_proto_version(tls_context_, TLS1_VERSION);
  // The phone's certificate is the one of the pairing; the pairing itself is what the
  // phone checks, through ours.
  SSL_CTX_set_verify(tls_context_, SSL_VERIFY_NONE, nullptr);
  // The BIO reads the string in place and the parsed object is separate from it, so each BIO can
  // be freed right after its read.
  BIO* cert_bio = BIO_new_mem_buf(host.certificate.data(), static_cast<int>(host.certificate.size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(host.private_key.data(), static_cast<int>(host.private_key.size()));
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(key_bio);
  bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(tls_context_, cert) == 1 &&
            SSL_CTX_use_PrivateKey(tls_context_, key) == 1;
  // The context holds its own references by now, so ours are dropped on success and failure alike;
  // both calls accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return false;
  tls_ = SSL_new(tls_context_);
  if (tls_ == nullptr || SSL_set_fd(tls_, fd_) != 1) return false;
  return SSL_connect(tls_) == 1;
}

bool Link::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The cap of 1 MiB keeps the count within the int that SSL_write takes. Empty input skips the
    // loop and succeeds, which AFC requests without data depend on.
    std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 20);
    if (tls_ != nullptr) {
      int put = SSL_write(tls_, bytes.data(), static_cast<int>(n));
      if (put <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a SIGPIPE
    // that would end the process.
    ssize_t put = ::send(fd_, bytes.data(), n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

bool Link::receive(char* out, std::size_t n) {
  while (n > 0) {
    std::size_t want = std::min<std::size_t>(n, 1u << 20);
    if (tls_ != nullptr) {
      int got = SSL_read(tls_, out, static_cast<int>(want));
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
      continue;
    }
    ssize_t got = ::recv(fd_, out, want, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero is the other side's orderly close; bytes are still due at this point, so it fails like
    // an error.
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool Link::send_plist(plist_t message) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(message, &xml, &length);
  if (xml == nullptr) return false;
  // Most significant byte first: an XML text of 300 bytes is preceded by 00 00 01 2C.
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                    static_cast<char>(length)};
  frame.append(xml, length);
  plist_to_xml_free(xml);
  return send(frame);
}

Got Link::ask(plist_t message, plist_t* answer) {
  *answer = nullptr;
  return send_plist(message) ? receive_plist(answer) : Got::lost;
}

Got Link::receive_plist(plist_t* out) {
  *out = nullptr;
  unsigned char head[4];
  if (!receive(reinterpret_cast<char*>(head), sizeof head)) return Got::lost;
  // Each byte is widened to 32 unsigned bits first, since shifting 0x80 or more by 24 would
  // overflow an int.
  std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                         (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  if (length == 0 || length > kPlistBound) return Got::garbled;
  std::string body(length, '\0');
  if (!receive(body.data(), body.size())) return Got::lost;
  plist_t root = nullptr;
  plist_from_memory(body.data(), length, &root);
  if (root == nullptr) return Got::garbled;
  // Callers look up keys in the answer straight away, so any other kind of node is freed and
  // refused here.
  if (plist_get_node_type(root) != PLIST_DICT) {
    plist_free(root);
    return Got::garbled;
  }
  *out = root;
  return Got::ok;
}

}  // namespace xcrun
