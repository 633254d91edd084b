/*
 * Plays an iPhone on loopback sockets: a lockdown service that pairs, opens a TLS session and
 * names a port, and behind that port a house arrest service whose connection turns into an AFC
 * file service over a directory on disk. Each service runs on its own ConnectionServer, and their
 * handler threads share one State, whose mutex guards the faults, the trusted hosts, the request
 * log and the open descriptors. Keys and certificates are made once per process and shared by its
 * phones. The listeners are up before the mux learns of the device; teardown withdraws the device,
 * stops both servers, then frees what handlers use.
 */
#include "tests/support/fake_iphone.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <plist/plist.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/dirs.hpp"
#include "tests/support/connection_server.hpp"

namespace svt::test {
namespace {

namespace fs = std::filesystem;

// A port on the device's side. A network phone binds it at its own address; for a USB phone the
// mux routes it to whatever free loopback port the listener got.
constexpr std::uint16_t kLockdownPort = 62078;
constexpr std::uint16_t kHouseArrestPort = 49180;  // the device-side port StartService names
constexpr const char* kBundleId = "com.sorvanta.app";

// ---- The pairing ----

struct Pairing {
  // The root signs both the host's and the device's certificate, so each side can check the other
  // against the root. All six are PEM texts.
  std::string root_cert, root_key, host_cert, host_key, device_cert, device_key;
  std::string device_public_key;  // PKCS#1 PEM, as lockdownd's DevicePublicKey
  std::string host_id, system_buid;
};

[[noreturn]] void openssl_failed(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(std::string("fake iPhone: ") + what + ": " + buf);
}

// Takes the BIO over: `data` points into its buffer, so the text is copied out before the BIO is
// freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string random_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) openssl_failed("RAND_bytes");
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits. All
    // 16 bytes stay random; no version bits are set.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) openssl_failed("RSA key");
  return key;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) openssl_failed("key PEM");
  return bio_text(bio);
}

std::string public_key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // "type-specific" selects the RSA key's own PKCS#1 form; the general public key structure would
  // come out under another PEM heading.
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
  bool ok = ctx != nullptr && OSSL_ENCODER_to_bio(ctx, bio) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) openssl_failed("public key PEM");
  return bio_text(bio);
}

// A certificate for `key`, signed by `signer` (itself when null), valid ten years.
X509* new_cert(EVP_PKEY* key, EVP_PKEY* signer_key, X509* signer, long serial, bool ca) {
  X509* cert = X509_new();
  // The field counts from 0, so 2 means X.509 version 3, the one that can carry the extension
  // added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, so a client whose clock is a little behind does not find the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 3650);
  X509_set_pubkey(cert, key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, signer ? signer : cert, cert, nullptr, nullptr, 0);
  const char* constraints = ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, constraints);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // No subject is set on any certificate here, so this copies an empty name; issuer and subject
  // still match along the chain. A self-signed one keeps its empty issuer.
  if (signer) X509_set_issuer_name(cert, X509_get_subject_name(signer));
  // Signing comes last because the signature covers all fields set above.
  if (X509_sign(cert, signer_key ? signer_key : key, EVP_sha256()) == 0) openssl_failed("certificate");
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_X509(bio, cert) != 1) openssl_failed("certificate PEM");
  return bio_text(bio);
}

// Three RSA keys take a moment: made once per process.
const Pairing& pairing() {
  // The language runs this initialiser once, even when several threads arrive together; the others
  // wait for it. Phones of one process therefore share their host ID and certificates.
  static const Pairing made = [] {
    Pairing p;
    EVP_PKEY* root_key = new_key();
    EVP_PKEY* host_key = new_key();
    EVP_PKEY* device_key = new_key();
    // The root comes first: its key signs the other two and its name becomes their issuer.
    X509* root = new_cert(root_key, nullptr, nullptr, 0, true);
    X509* host = new_cert(host_key, root_key, root, 0, false);
    X509* device = new_cert(device_key, root_key, root, 0, false);
    p.root_cert = cert_pem(root);
    p.host_cert = cert_pem(host);
    p.device_cert = cert_pem(device);
    p.root_key = key_pem(root_key);
    p.host_key = key_pem(host_key);
    p.device_key = key_pem(device_key);
    p.device_public_key = public_key_pem(device_key);
    X509_free(root);
    X509_free(host);
    X509_free(device);
    EVP_PKEY_free(root_key);
    EVP_PKEY_free(host_key);
    EVP_PKEY_free(device_key);
    p.host_id = random_uuid();
    p.system_buid = random_uuid();
    return p;
  }();
  return made;
}

// ---- Property lists ----

std::string string_item(plist_t dict, const char* key) {
  // A null dictionary, a missing key and a value of another type all give "", so callers cannot
  // tell an absent string from an empty one and treat both as not given.
  plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return "";
  char* s = nullptr;
  plist_get_string_val(node, &s);
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

plist_t data_node(const std::string& bytes) { return plist_new_data(bytes.data(), bytes.size()); }

std::string make_pair_record(const Pairing& p) {
  plist_t d = plist_new_dict();
  plist_dict_set_item(d, "DeviceCertificate", data_node(p.device_cert));
  plist_dict_set_item(d, "EscrowBag", data_node(std::string(32, '\x5a')));
  plist_dict_set_item(d, "HostCertificate", data_node(p.host_cert));
  plist_dict_set_item(d, "HostID", plist_new_string(p.host_id.c_str()));
  plist_dict_set_item(d, "HostPrivateKey", data_node(p.host_key));
  plist_dict_set_item(d, "RootCertificate", data_node(p.root_cert));
  plist_dict_set_item(d, "RootPrivateKey", data_node(p.root_key));
  plist_dict_set_item(d, "SystemBUID", plist_new_string(p.system_buid.c_str()));
  plist_dict_set_item(d, "WiFiMACAddress", plist_new_string("a4:83:e7:12:34:56"));
  return plist_xml_text(d);
}

// ---- One connection: plain, or TLS once a session is on ----

struct Link {
  // Borrowed: the ConnectionServer closes the descriptor after the handler returns. This type
  // frees just the TLS state, and a null `ssl` means plain text.
  int fd;
  SSL* ssl = nullptr;

  ~Link() { drop_tls(); }

  void drop_tls() {
    if (ssl) {
      // Quiet, so no close_notify of ours goes into a stream the client already reads as plain
      // text. Freeing the SSL leaves the descriptor open, as SSL_set_fd does not hand it over.
      SSL_set_quiet_shutdown(ssl, 1);
      SSL_free(ssl);
      ssl = nullptr;
    }
  }

  bool read_exact(char* out, std::size_t n) {
    if (!ssl) return recv_exact(fd, out, n);
    while (n > 0) {
      // SSL_read takes an int and may return less than asked, hence the cap of 1 MiB a call and
      // the loop.
      int got = SSL_read(ssl, out, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  bool write_all(std::string_view bytes) {
    if (!ssl) return send_all(fd, bytes);
    while (!bytes.empty()) {
      int put = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (put <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }
};

// A message: 4-byte big-endian length, then the property list (XML or binary).
plist_t read_plist(Link& link) {
  // Returns a dictionary the caller must free. Null covers a closed connection, a refused length,
  // text that does not parse and a root of another type; the service loops take each of these as
  // the end of the conversation.
  unsigned char head[4];
  if (!link.read_exact(reinterpret_cast<char*>(head), 4)) return nullptr;
  std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) | head[3];
  // Checked before the buffer is allocated: a length of 0 or above 16 MiB ends the read without
  // reserving memory for it.
  if (n == 0 || n > (16u << 20)) return nullptr;
  std::string body(n, '\0');
  if (!link.read_exact(body.data(), n)) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(body.data(), n, &root);
  if (root && plist_get_node_type(root) != PLIST_DICT) {
    plist_free(root);
    return nullptr;
  }
  return root;
}

// The start of an answer whose length says more than follows.
bool write_declared(Link& link, std::string head) {
  // 4096 filler bytes follow the header. A client that believes a greater length waits for the
  // remainder, which does not come.
  return link.write_all(head + std::string(4096, '<'));
}

// Each cast keeps the low byte of its shift: 300 is 0x12C and gives 00 00 01 2C.
std::string be32_text(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

bool write_plist(Link& link, plist_t root) {
  std::string xml = plist_xml_text(root);
  std::string out;
  auto n = static_cast<std::uint32_t>(xml.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  // Length and text go out in one write, so the 4-byte head does not travel as a small packet of
  // its own.
  return link.write_all(out + xml);
}

// ---- AFC wire ----

constexpr std::uint64_t kAfcStatus = 0x01, kAfcData = 0x02, kAfcReadDir = 0x03, kAfcTruncate = 0x07,
                        kAfcRemove = 0x08, kAfcMakeDir = 0x09, kAfcFileInfo = 0x0A, kAfcDeviceInfo = 0x0B,
                        kAfcOpen = 0x0D, kAfcOpenResult = 0x0E, kAfcRead = 0x0F, kAfcWrite = 0x10,
                        kAfcSeek = 0x11, kAfcTell = 0x12, kAfcTellResult = 0x13, kAfcClose = 0x14,
                        kAfcSetSize = 0x15, kAfcRename = 0x18, kAfcLock = 0x1B, kAfcSetModTime = 0x1E,
                        kAfcRemoveAll = 0x22;
// Results, sent as the 8-byte fixed part of a kAfcStatus packet.
constexpr std::uint64_t kAfcOk = 0, kAfcNotFound = 8, kAfcIsDir = 9, kAfcDenied = 10,
                        kAfcInvalidArg = 7, kAfcNotSupported = 15, kAfcExists = 16, kAfcNoSpace = 18,
                        kAfcIoError = 20, kAfcDirNotEmpty = 33;
// The array holds a ninth byte, the terminating NUL, so its users pass the length 8 themselves.
constexpr const char kAfcMagic[] = "CFA6LPAA";

std::uint64_t le64(std::string_view s, std::size_t at) {
  std::uint64_t v = 0;
  // A field that is cut short reads as 0. Handles start at 1, so a truncated request matches no
  // open file. Otherwise the bytes are taken from the highest down: 10 27 and six zeros give
  // 0x2710, or 10000.
  if (s.size() < at + 8) return 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

void put_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The header is 40 bytes: the magic and four 8-byte numbers. The first number counts the whole
// packet, the second leaves the payload out. A status with its 8-byte code has 48 and 48; 100
// bytes of file data have 140 and 40.
std::string afc_packet(std::uint64_t packet_num, std::uint64_t op, std::string_view fixed, std::string_view payload) {
  std::string out(kAfcMagic, 8);
  put_le64(out, 40 + fixed.size() + payload.size());
  put_le64(out, 40 + fixed.size());
  put_le64(out, packet_num);
  put_le64(out, op);
  out.append(fixed);
  out.append(payload);
  return out;
}

std::string le64_text(std::uint64_t v) {
  std::string out;
  put_le64(out, v);
  return out;
}

// Takes errno and also the value of a std::error_code from the filesystem calls, which on Linux is
// an errno value too. Codes not listed become a general I/O error.
std::uint64_t afc_code(int err) {
  switch (err) {
    case ENOENT: case ENOTDIR: return kAfcNotFound;
    case EISDIR: return kAfcIsDir;
    case EACCES: case EPERM: case EROFS: return kAfcDenied;
    case EEXIST: return kAfcExists;
    case ENOTEMPTY: return kAfcDirNotEmpty;
    case ENOSPC: return kAfcNoSpace;
    case EINVAL: return kAfcInvalidArg;
    default: return kAfcIoError;
  }
}

// A path sent by the client, inside `root`: none when it climbs out.
std::optional<fs::path> inside(const fs::path& root, std::string_view text, bool documents_only) {
  // Rebuilt part by part from the text alone: "/Documents/./a/" becomes root/Documents/a. The
  // leading slash must go, since joining an absolute path to `root` would discard `root`. A ".."
  // is refused wherever it stands, even where the result would stay inside.
  fs::path rel;
  for (const auto& part : fs::path(std::string(text)).relative_path()) {
    if (part == "..") return std::nullopt;
    if (part == "." || part.empty()) continue;
    rel /= part;
  }
  // With Documents alone on offer the first part must be exactly that name, so "/" is refused as
  // well: nothing is left of it in `rel`.
  if (documents_only && (rel.empty() || *rel.begin() != "Documents")) return std::nullopt;
  return root / rel;
}

// NUL-separated strings of a request.
std::vector<std::string> c_strings(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    // The bytes "a", NUL, "b", NUL give two strings, with no empty one after the last NUL. A final
    // string without its NUL is taken too.
    auto end = s.find('\0');
    out.emplace_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return out;
}

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

// ---- The phone ----

struct FakeIphone::State {
  // Held by reference and used by cut() and by the phone's destructor, so the mux must outlive the
  // phone.
  FakeUsbmuxd& mux;
  FakeIphoneOptions options;
  fs::path container;
  // True just for a directory made by the constructor; one passed in by the caller is left on disk
  // at the end.
  bool owns_container = false;
  std::string record;
  SSL_CTX* tls = nullptr;

  std::mutex mutex;
  FakeIphoneFaults faults;
  std::set<std::string> known_hosts;  // HostIDs this phone trusts
  // Kept apart from the ConnectionServer's own list so that cut() can drop the connections while
  // the listeners go on running.
  std::set<int> open_fds;
  std::vector<std::string> requests;
  // Bytes taken by AFC writes over all connections since the faults were last set; compared with
  // vanish_after_bytes.
  std::uint64_t afc_bytes_written = 0;
  bool unplugged = false;
  std::string network_ip;  // a phone on the network's own address

  // Declared last, so destroyed first: that joins the handler threads while the mutex and the sets
  // they use still exist.
  std::unique_ptr<ConnectionServer> lockdown_server;
  std::unique_ptr<ConnectionServer> house_arrest_server;

  explicit State(FakeUsbmuxd& m, FakeIphoneOptions o) : mux(m), options(std::move(o)) {}

  void note(std::string what) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(what));
  }
  // A copy: a handler takes one at each request and keeps to it, even if the test sets other
  // faults meanwhile.
  FakeIphoneFaults current_faults() {
    std::lock_guard lock(mutex);
    return faults;
  }
  // False once unplugged: the connection is turned away.
  bool enter(int fd) {
    // Check and insert share one lock. Either cut() finds the descriptor in the set and shuts it
    // down, or this sees `unplugged` and refuses.
    std::lock_guard lock(mutex);
    if (unplugged) return false;
    open_fds.insert(fd);
    return true;
  }
  // Runs before the ConnectionServer closes the descriptor. Were it left in the set, cut() could
  // shut down an unrelated socket that had since got the same number.
  void leave(int fd) {
    std::lock_guard lock(mutex);
    open_fds.erase(fd);
  }
  // Handlers blocked in a read wake to the end of their stream. It takes the mutex itself, so the
  // caller must not hold it, and handlers call it too. A second call does nothing, and nothing
  // resets `unplugged`.
  void cut() {
    std::lock_guard lock(mutex);
    if (unplugged) return;
    unplugged = true;
    mux.remove_device(options.device_id);
    for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
  }

  void serve_lockdown(int fd);
  void serve_house_arrest(int fd);
  void serve_afc(Link& link, bool documents_only);
  plist_t get_value(plist_t request);
};

namespace {

// A TCP listener at `at` (port 0: a free one, then written back), served by its own
// loop; nullptr with errno when the address cannot be taken.
std::unique_ptr<ConnectionServer> listen_at(std::function<void(int)> handler, platform::SocketAddress& at) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof at.storage;
  if (listener < 0 || ::bind(listener, at.addr(), at.len) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at.storage), &len) != 0) {
    // Saved because close may change errno, and the caller reports it or tries another address.
    int err = errno;
    if (listener >= 0) ::close(listener);
    errno = err;
    return nullptr;
  }
  at.len = len;
  // From here the ConnectionServer owns the listener. The peer's address is dropped, as no handler
  // here looks at it.
  return std::make_unique<ConnectionServer>(listener, [handler = std::move(handler)](int fd, const platform::SocketAddress&) {
    // Without this, a small answer could wait in the kernel until the client acknowledged the one
    // before.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    handler(fd);
  });
}

// A free loopback port.
std::unique_ptr<ConnectionServer> listen_loopback(std::function<void(int)> handler, platform::SocketAddress& at) {
  at = platform::ipv4_address(0x7F000001, 0);
  auto server = listen_at(std::move(handler), at);
  if (!server) throw std::runtime_error(std::string("fake iPhone: ") + std::strerror(errno));
  return server;
}

SSL_CTX* make_tls(const Pairing& p, int max_version) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) openssl_failed("TLS context");
  // The BIO reads the PEM text in place without copying it. The parsed certificate does not depend
  // on it, so the BIO is freed straight away.
  BIO* cert_bio = BIO_new_mem_buf(p.device_cert.data(), static_cast<int>(p.device_cert.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(p.device_key.data(), static_cast<int>(p.device_key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds references of its own after a successful use call, so ours are released on
  // both outcomes; both functions accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    openssl_failed("TLS certificate");
  }
  // The session ends with the client's close_notify and plain text after it: no tickets
  // or other records of ours may be left in flight.
  SSL_CTX_set_num_tickets(ctx, 0);
  // A phone takes TLS 1.0 with its SHA-1 signatures too: the library offers no more when
  // it has not read the phone's ProductVersion (a client without the handshake) and
  // takes the phone for an old one.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  // 0 leaves the upper limit to the library; another value lets a test hold the handshake at an
  // older version.
  if (max_version != 0) SSL_CTX_set_max_proto_version(ctx, max_version);
  return ctx;
}

}  // namespace

// Builds the full table and then picks from it. Values exist for the empty domain alone: a key in
// another domain gives MissingValue, and a request for a whole other domain an empty dictionary.
// The caller owns the reply.
plist_t FakeIphone::State::get_value(plist_t request) {
  std::string domain = string_item(request, "Domain");
  std::string key = string_item(request, "Key");
  const Pairing& p = pairing();
  plist_t values = plist_new_dict();
  if (domain.empty()) {
    plist_dict_set_item(values, "ActivationState", plist_new_string("Activated"));
    plist_dict_set_item(values, "BuildVersion", plist_new_string("21F90"));
    plist_dict_set_item(values, "CPUArchitecture", plist_new_string("arm64e"));
    plist_dict_set_item(values, "DeviceClass", plist_new_string(options.device_class.c_str()));
    plist_dict_set_item(values, "DeviceName", plist_new_string(options.name.c_str()));
    plist_dict_set_item(values, "DevicePublicKey", data_node(p.device_public_key));
    plist_dict_set_item(values, "HardwareModel", plist_new_string("D27AP"));
    plist_dict_set_item(values, "PasswordProtected", plist_new_bool(0));
    plist_dict_set_item(values, "ProductName", plist_new_string("iPhone OS"));
    plist_dict_set_item(values, "ProductType", plist_new_string("iPhone14,5"));
    plist_dict_set_item(values, "ProductVersion", plist_new_string("17.5.1"));
    plist_dict_set_item(values, "SerialNumber", plist_new_string("F2LXK0Q9N7"));
    plist_dict_set_item(values, "UniqueDeviceID", plist_new_string(options.udid.c_str()));
    plist_dict_set_item(values, "WiFiAddress", plist_new_string("a4:83:e7:12:34:57"));
  }
  plist_t reply = plist_new_dict();
  plist_dict_set_item(reply, "Request", plist_new_string("GetValue"));
  if (!domain.empty()) plist_dict_set_item(reply, "Domain", plist_new_string(domain.c_str()));
  if (key.empty()) {
    // Without a key the table itself becomes the value. The reply owns it from here, so this path
    // does not free it.
    plist_dict_set_item(reply, "Value", values);
    return reply;
  }
  plist_dict_set_item(reply, "Key", plist_new_string(key.c_str()));
  if (plist_t v = plist_dict_get_item(values, key.c_str())) {
    // Copied because the node belongs to `values`, which is freed below.
    plist_dict_set_item(reply, "Value", plist_copy(v));
  } else {
    plist_dict_set_item(reply, "Error", plist_new_string("MissingValue"));
  }
  plist_free(values);
  return reply;
}

// Each round reads a request, logs it, lets the faults act, builds a reply, sends it and only then
// switches TLS on or off. `session` is true exactly while link.ssl carries a finished handshake.
void FakeIphone::State::serve_lockdown(int fd) {
  Link link{fd};
  bool session = false;
  for (;;) {
    plist_t request = read_plist(link);
    if (request == nullptr) break;
    std::string name = string_item(request, "Request");
    // Logged before the faults are looked at, so a request that gets no answer still shows up in
    // the test's list.
    note("lockdownd " + name);
    FakeIphoneFaults f = current_faults();
    if (f.close_lockdown) {
      plist_free(request);
      break;
    }
    plist_t reply = nullptr;
    // Starts the reply: it echoes the request's name and adds the error if there is one. Success
    // branches then add their own fields, so they call this first.
    auto answer = [&](const char* error) {
      reply = plist_new_dict();
      plist_dict_set_item(reply, "Request", plist_new_string(name.c_str()));
      if (error) plist_dict_set_item(reply, "Error", plist_new_string(error));
    };
    // Changes of mode wait until the reply is out: the answer to StartSession must still be plain
    // text and the one to StopSession still encrypted.
    bool start_tls = false, stop_tls = false, bye = false;
    if (name == "QueryType") {
      answer(nullptr);
      plist_dict_set_item(reply, "Type", plist_new_string("com.apple.mobile.lockdown"));
    } else if (name == "GetValue") {
      reply = get_value(request);
    } else if (name == "StartSession") {
      std::string host = string_item(request, "HostID");
      bool known;
      {
        std::lock_guard lock(mutex);
        known = known_hosts.count(host) != 0;
      }
      if (session) {
        answer("SessionActive");
      } else if (!known || f.refuse_start_session) {
        answer("InvalidHostID");
      } else {
        answer(nullptr);
        plist_dict_set_item(reply, "EnableSessionSSL", plist_new_bool(1));
        plist_dict_set_item(reply, "SessionID", plist_new_string(random_uuid().c_str()));
        start_tls = true;
      }
    } else if (name == "StopSession") {
      if (session) {
        answer(nullptr);
        stop_tls = true;
      } else {
        answer("NoRunningSession");
      }
    } else if (name == "StartService") {
      std::string service = string_item(request, "Service");
      if (!session) {
        answer("NoRunningSession");
      } else if (service != "com.apple.mobile.house_arrest") {
        answer("InvalidService");
      } else {
        answer(nullptr);
        plist_dict_set_item(reply, "Service", plist_new_string(service.c_str()));
        // The device-side port, not the listener's real one on loopback: the client reaches it
        // through the mux's route or at the network phone's own address.
        plist_dict_set_item(reply, "Port", plist_new_uint(kHouseArrestPort));
      }
    } else if (name == "ValidatePair" || name == "Pair") {
      plist_t record = plist_dict_get_item(request, "PairRecord");
      std::string host = string_item(record, "HostID");
      // Held to the end of this branch, as known_hosts is both read and changed. note() takes the
      // same mutex, so it must not be called in here.
      std::lock_guard lock(mutex);
      if (!options.paired) {
        // An unpaired phone answers Pair as if its trust dialog were still on screen, and goes on
        // doing so; ValidatePair finds the host unknown.
        answer(name == "Pair" ? "PairingDialogResponsePending" : "InvalidHostID");
      } else if (name == "Pair" && !host.empty()) {
        // A phone that trusts this computer takes a fresh pairing of it without asking.
        known_hosts.insert(host);
        answer(nullptr);
      } else {
        // Also reached by Pair without a HostID: the empty string is not among the known hosts, so
        // the answer is InvalidHostID.
        answer(known_hosts.count(host) ? nullptr : "InvalidHostID");
      }
    } else if (name == "Goodbye") {
      answer(nullptr);
      bye = true;
    } else {
      answer("InvalidRequest");
    }
    plist_free(request);
    // Replaces the reply to the named request with a false length and filler. The `continue`
    // passes over the mode changes below, so a StartSession treated this way opens no session.
    if (f.declared_length && f.declared_length->request == name) {
      plist_free(reply);
      if (!write_declared(link, be32_text(f.declared_length->length))) break;
      continue;
    }
    if (!write_plist(link, reply)) break;
    if (bye) break;
    if (start_tls) {
      // The client has the plain reply by now and starts the handshake on the same connection.
      link.ssl = SSL_new(tls);
      SSL_set_fd(link.ssl, fd);
      if (SSL_accept(link.ssl) != 1) {
        char why[256];
        ERR_error_string_n(ERR_get_error(), why, sizeof why);
        note(std::string("lockdownd TLS failed: ") + why);
        ERR_clear_error();  // this thread serves other connections later
        break;
      }
      note(std::string("lockdownd TLS ") + SSL_get_version(link.ssl));
      session = true;
    }
    if (stop_tls) {
      // The client sends its close_notify and goes on in plain text without waiting for
      // ours: take the alert if it comes, then read plain text again.
      unsigned char peek[2];
      // Looks at two bytes without taking them, waiting for both, since the choice between TLS and
      // plain text depends on the pair.
      ssize_t n = ::recv(fd, peek, 2, MSG_PEEK | MSG_WAITALL);
      if (n <= 0) break;
      // A TLS record opens with its type, 0x15 for an alert or 0x17 for the wrapped form of TLS
      // 1.3, and then 0x03. A plain message opens with its length, and a first byte of 0x15 would
      // mean at least 352321536 bytes, far above the 16 MiB read_plist accepts, so the two cannot
      // be confused.
      if (n == 2 && (peek[0] == 0x15 || peek[0] == 0x17) && peek[1] == 0x03) {
        char sink;
        // Reading takes the alert off the socket, so plain text starts at the right byte. A
        // positive result means the client sent data where its close was due, and the connection
        // is dropped.
        if (SSL_read(link.ssl, &sink, 1) > 0) break;
      }
      link.drop_tls();
      session = false;
    }
  }
}

// Takes one request. An error is reported and ends the connection; after success the same
// connection carries AFC, in plain text, as no TLS is started here.
void FakeIphone::State::serve_house_arrest(int fd) {
  Link link{fd};
  plist_t request = read_plist(link);
  if (request == nullptr) return;
  std::string command = string_item(request, "Command");
  std::string id = string_item(request, "Identifier");
  plist_free(request);
  note("house_arrest " + command);
  const char* error = nullptr;
  if (command != "VendContainer" && command != "VendDocuments") {
    error = "UnknownCommand";
  } else if (!options.app_installed || id != kBundleId) {
    error = "ApplicationLookupFailed";
  } else if (command == "VendContainer" && options.documents_only) {
    // Just the whole container is withheld in this case; VendDocuments still works.
    error = "InstallationLookupFailed";
  }
  plist_t reply = plist_new_dict();
  if (error) {
    plist_dict_set_item(reply, "Error", plist_new_string(error));
  } else {
    plist_dict_set_item(reply, "Status", plist_new_string("Complete"));
  }
  if (auto declared = current_faults().declared_length; declared && declared->request == "house_arrest") {
    plist_free(reply);
    // Held open until the client gives up.
    if (write_declared(link, be32_text(declared->length))) plist_free(read_plist(link));
    return;
  }
  if (!write_plist(link, reply) || error) return;
  // Here the limit to Documents comes from the command the client chose, not from the option of
  // the same name.
  serve_afc(link, command == "VendDocuments");
}

void FakeIphone::State::serve_afc(Link& link, bool documents_only) {
  // Open files by handle. They belong to this connection: handles count up from 1 and are not used
  // twice on it.
  std::map<std::uint64_t, int> files;
  std::uint64_t next_handle = 1;
  // The loop is left through break alone, so the call after it closes whatever files the client
  // left open.
  auto close_all = [&] {
    for (auto& [h, f] : files) ::close(f);
  };
  for (;;) {
    char head[40];
    if (!link.read_exact(head, sizeof head) || std::memcmp(head, kAfcMagic, 8) != 0) break;
    std::string_view h(head, sizeof head);
    std::uint64_t entire = le64(h, 8), this_length = le64(h, 16), packet = le64(h, 24), op = le64(h, 32);
    // Checked before anything is allocated, and so that neither subtraction below can wrap. A
    // write of 1000 bytes has 48 for the header and 8-byte handle and 1048 in all, which leaves 8
    // fixed bytes and 1000 of payload.
    if (this_length < 40 || entire < this_length || entire > (256u << 20)) break;
    std::string fixed(this_length - 40, '\0'), payload(entire - this_length, '\0');
    if (!link.read_exact(fixed.data(), fixed.size()) || !link.read_exact(payload.data(), payload.size())) break;
    note("afc " + std::to_string(op));
    FakeIphoneFaults f = current_faults();
    // The request is read and logged but gets no answer. Reading goes on, so the client blocks
    // waiting for a reply, not while sending.
    if (f.stall_afc) continue;
    if (f.afc_lengths) {
      std::string head(kAfcMagic, 8);
      // The scripted lengths go out as they are, under the request's own packet number, so the
      // client matches the answer to its request and then has to cope with the sizes.
      put_le64(head, f.afc_lengths->entire);
      put_le64(head, f.afc_lengths->this_length);
      put_le64(head, packet);
      put_le64(head, kAfcData);
      if (!write_declared(link, head)) break;
      continue;
    }

    std::string reply;
    // Operations leave their answer in `reply`, which goes out after the switch. It repeats the
    // request's packet number.
    auto status = [&](std::uint64_t code) { reply = afc_packet(packet, kAfcStatus, le64_text(code), {}); };
    auto data = [&](std::string_view bytes) { reply = afc_packet(packet, kAfcData, {}, bytes); };
    // The request's path arguments: NUL-terminated, in the fixed part after `skip` bytes.
    std::string args = fixed + payload;
    // Open has 8 bytes of mode before its path, so it asks for (8, 0); rename has two paths from
    // the start, (0, 0) and (0, 1). A missing path and one outside the container both give none,
    // which the callers answer with kAfcDenied. The min keeps substr from throwing on a short
    // request.
    auto path_at = [&](std::size_t skip, std::size_t index) -> std::optional<fs::path> {
      auto parts = c_strings(std::string_view(args).substr(std::min(skip, args.size())));
      if (parts.size() <= index) return std::nullopt;
      return inside(container, parts[index], documents_only);
    };
    auto file = [&](std::uint64_t handle) -> int {
      auto it = files.find(handle);
      return it == files.end() ? -1 : it->second;
    };
    bool vanish = false;
    switch (op) {
      case kAfcOpen: {
        if (f.afc_error) {
          status(*f.afc_error);
          break;
        }
        std::uint64_t mode = le64(args, 0);
        auto path = path_at(8, 0);
        // Indexed by the client's mode, 1 to 6; the entry at 0 just fills the place, as mode 0 is
        // refused below.
        static const int flags[] = {0, O_RDONLY, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT | O_TRUNC,
                                    O_WRONLY | O_APPEND | O_CREAT, O_RDWR | O_APPEND | O_CREAT};
        if (!path) {
          status(kAfcDenied);
        } else if (mode < 1 || mode > 6) {
          status(kAfcInvalidArg);
        } else {
          int fd = ::open(path->c_str(), flags[mode] | O_CLOEXEC, 0644);
          struct stat st{};
          // Linux lets a directory be opened for reading, so it is caught here and reported as
          // EISDIR, as an open for writing already does.
          if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            fd = -1;
            errno = EISDIR;
          }
          if (fd < 0) {
            status(afc_code(errno));
          } else {
            files[next_handle] = fd;
            // The file was stored under the same number one line up; the counter moves on only
            // after that number is in the reply.
            reply = afc_packet(packet, kAfcOpenResult, le64_text(next_handle++), {});
          }
        }
        break;
      }
      case kAfcRead: {
        int fd = file(le64(args, 0));
        // At most 16 MiB a request: a client that asks for more gets a shorter answer and has to
        // ask again. At the end of the file the answer is data of length 0.
        std::uint64_t want = std::min<std::uint64_t>(le64(args, 8), 16u << 20);
        if (fd < 0) {
          status(kAfcInvalidArg);
          break;
        }
        std::string bytes(want, '\0');
        ssize_t n = ::read(fd, bytes.data(), bytes.size());
        if (n < 0) {
          status(afc_code(errno));
        } else {
          bytes.resize(static_cast<std::size_t>(n));
          data(bytes);
        }
        break;
      }
      case kAfcWrite: {
        if (f.afc_error) {
          status(*f.afc_error);
          break;
        }
        int fd = file(le64(fixed, 0));
        if (fd < 0) {
          status(kAfcInvalidArg);
          break;
        }
        std::string_view bytes = payload;
        {
          std::lock_guard lock(mutex);
          if (f.vanish_after_bytes && afc_bytes_written + bytes.size() >= *f.vanish_after_bytes) {
            // With a limit of 1000, 900 bytes already taken and 300 arriving, 100 are still
            // written and then the phone goes. The min keeps the difference from wrapping below
            // zero. The count is shared by all connections, hence the lock.
            bytes = bytes.substr(0, static_cast<std::size_t>(*f.vanish_after_bytes - std::min(afc_bytes_written, *f.vanish_after_bytes)));
            vanish = true;
          }
          afc_bytes_written += bytes.size();
        }
        bool ok = true;
        while (!bytes.empty()) {
          ssize_t n = ::write(fd, bytes.data(), bytes.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            ok = false;
            break;
          }
          bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        status(ok ? kAfcOk : afc_code(errno));
        break;
      }
      case kAfcSeek: {
        int fd = file(le64(args, 0));
        static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
        std::uint64_t w = le64(args, 8);
        if (fd < 0 || w > 2) {
          status(kAfcInvalidArg);
        } else {
          // The offset comes as an unsigned number, and the cast restores its sign: -1 travels as
          // eight bytes of FF and moves one byte back again.
          status(::lseek(fd, static_cast<off_t>(le64(args, 16)), whence[w]) < 0 ? afc_code(errno) : kAfcOk);
        }
        break;
      }
      case kAfcTell: {
        int fd = file(le64(args, 0));
        off_t at = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_CUR);
        if (at < 0) {
          status(kAfcInvalidArg);
        } else {
          reply = afc_packet(packet, kAfcTellResult, le64_text(static_cast<std::uint64_t>(at)), {});
        }
        break;
      }
      case kAfcSetSize: {
        int fd = file(le64(args, 0));
        if (fd < 0) {
          status(kAfcInvalidArg);
        } else {
          status(::ftruncate(fd, static_cast<off_t>(le64(args, 8))) != 0 ? afc_code(errno) : kAfcOk);
        }
        break;
      }
      case kAfcLock:
        // Nothing is locked: any open handle gets OK.
        status(file(le64(args, 0)) < 0 ? kAfcInvalidArg : kAfcOk);
        break;
      case kAfcClose: {
        auto it = files.find(le64(args, 0));
        if (it == files.end()) {
          status(kAfcInvalidArg);
        } else {
          int rc = ::close(it->second);
          // Erased whatever close returned. A second close of the handle is then an invalid
          // argument, and the cleanup at the end does not close the descriptor's number again.
          files.erase(it);
          status(rc != 0 ? afc_code(errno) : kAfcOk);
        }
        break;
      }
      case kAfcMakeDir: {
        auto path = path_at(0, 0);
        std::error_code ec;
        if (!path) {
          status(kAfcDenied);
        } else if (fs::exists(*path, ec) && !fs::is_directory(*path, ec)) {
          status(kAfcExists);
        } else {
          fs::create_directories(*path, ec);
          status(ec ? afc_code(ec.value()) : kAfcOk);
        }
        break;
      }
      case kAfcFileInfo: {
        auto path = path_at(0, 0);
        struct stat st{};
        if (!path) {
          // lstat above describes a link itself, so a link is reported as S_IFLNK and one whose
          // target is gone still has its information.
          status(kAfcDenied);
        } else if (::lstat(path->c_str(), &st) != 0) {
          status(afc_code(errno));
        } else {
          const char* kind = S_ISDIR(st.st_mode) ? "S_IFDIR" : S_ISLNK(st.st_mode) ? "S_IFLNK" : "S_IFREG";
          std::string out;
          auto pair = [&](const char* k, const std::string& v) {
            out += k;
            out.push_back('\0');
            out += v;
            out.push_back('\0');
          };
          pair("st_size", std::to_string(st.st_size));
          pair("st_blocks", std::to_string(st.st_blocks));
          pair("st_nlink", std::to_string(st.st_nlink));
          pair("st_ifmt", kind);
          pair("st_mtime", std::to_string(nanoseconds(st.st_mtim)));
          // Linux's struct stat has no creation time, so the time of the last change to the inode
          // is sent.
          pair("st_birthtime", std::to_string(nanoseconds(st.st_ctim)));
          data(out);
        }
        break;
      }
      case kAfcReadDir: {
        auto path = path_at(0, 0);
        std::error_code ec;
        if (!path) {
          status(kAfcDenied);
        } else if (!fs::is_directory(*path, ec)) {
          status(fs::exists(*path, ec) ? kAfcInvalidArg : kAfcNotFound);
        } else {
          // The length is given because the literal holds NULs and would otherwise end after its
          // first dot. The iterator leaves out "." and "..", so they are put in here.
          std::string out(".\0..\0", 5);
          for (const auto& e : fs::directory_iterator(*path, ec)) {
            out += e.path().filename().string();
            out.push_back('\0');
          }
          data(out);
        }
        break;
      }
      case kAfcDeviceInfo: {
        std::string out;
        for (const char* s : {"Model", "iPhone14,5", "FSTotalBytes", "127989493760", "FSFreeBytes", "64000000000",
                              "FSBlockSize", "4096"}) {
          out += s;
          out.push_back('\0');
        }
        data(out);
        break;
      }
      case kAfcRename: {
        auto from = path_at(0, 0), to = path_at(0, 1);
        if (!from || !to) {
          status(kAfcDenied);
        } else {
          status(::rename(from->c_str(), to->c_str()) != 0 ? afc_code(errno) : kAfcOk);
        }
        break;
      }
      case kAfcRemove: {
        auto path = path_at(0, 0);
        if (!path) {
          status(kAfcDenied);
        } else {
          // Takes a file or an empty directory. A directory with entries fails with ENOTEMPTY,
          // which becomes kAfcDirNotEmpty; kAfcRemoveAll is the one that takes a whole tree.
          status(::remove(path->c_str()) != 0 ? afc_code(errno) : kAfcOk);
        }
        break;
      }
      case kAfcRemoveAll: {
        auto path = path_at(0, 0);
        std::error_code ec;
        if (!path) {
          status(kAfcDenied);
        } else if (!fs::exists(fs::symlink_status(*path, ec))) {
          status(kAfcNotFound);
        } else {
          fs::remove_all(*path, ec);
          status(ec ? afc_code(ec.value()) : kAfcOk);
        }
        break;
      }
      case kAfcTruncate: {
        auto path = path_at(8, 0);
        if (!path) {
          status(kAfcDenied);
        } else {
          // The same as kAfcSetSize but by path: the size comes first and the path after its 8
          // bytes.
          status(::truncate(path->c_str(), static_cast<off_t>(le64(args, 0))) != 0 ? afc_code(errno) : kAfcOk);
        }
        break;
      }
      case kAfcSetModTime: {
        auto path = path_at(8, 0);
        std::uint64_t ns = le64(args, 0);
        // Splits nanoseconds into seconds and a rest: 1700000000500000000 gives 1700000000 and
        // 500000000. The two entries set the access and the modification time alike.
        struct timespec times[2] = {{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)},
                                    {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
        if (!path) {
          status(kAfcDenied);
        } else {
          status(::utimensat(AT_FDCWD, path->c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 ? afc_code(errno) : kAfcOk);
        }
        break;
      }
      default:
        status(kAfcNotSupported);
    }
    if (vanish) {
      // The reply already built is dropped: the client loses the connection with its last write
      // unanswered. The write's own lock is released by now, as cut() needs the mutex.
      cut();
      break;
    }
    if (!link.write_all(reply)) break;
  }
  close_all();
}

FakeIphone::FakeIphone(FakeUsbmuxd& mux, FakeIphoneOptions options)
    : state_(std::make_unique<State>(mux, std::move(options))) {
  State& s = *state_;
  const Pairing& p = pairing();
  if (s.options.container) {
    s.container = *s.options.container;
  } else {
    auto base = platform::private_temp_dir();
    if (!base) throw std::runtime_error("fake iPhone: " + base.error());
    // mkdtemp replaces the six X in place, so `pattern` is the directory's path afterwards.
    std::string pattern = (*base / "svt_iphone_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("fake iPhone: mkdtemp failed");
    s.container = pattern;
    s.owns_container = true;
  }
  fs::create_directories(s.container / "Documents");
  s.record = make_pair_record(p);
  // No lock is needed yet, as no handler thread runs before the listeners start. The TLS context
  // is made before them too, since a first connection may need it at once.
  if (s.options.paired) s.known_hosts.insert(p.host_id);
  s.tls = make_tls(p, s.options.tls_max_version);

  platform::SocketAddress lockdown_at, house_arrest_at;
  // Turns a serving method into a handler that registers its descriptor for cut(). The captured
  // reference stays valid because State sits on the heap behind state_. A connection refused by
  // enter() just returns and is closed by its server.
  auto guarded = [&s](void (State::*serve)(int)) {
    return [&s, serve](int fd) {
      if (!s.enter(fd)) return;
      (s.*serve)(fd);
      s.leave(fd);
    };
  };
  if (s.options.network) {
    // The device's own ports on an address of its own: one of 127.0.0.0/8 that no other
    // phone (of this process or another) holds.
    unsigned char b[3];
    for (int attempt = 0; attempt < 64 && !s.house_arrest_server; ++attempt) {
      if (RAND_bytes(b, sizeof b) != 1) openssl_failed("RAND_bytes");
      std::uint32_t ip = 0x7F000000u | (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | (b[2] % 253u + 2u);
      lockdown_at = platform::ipv4_address(ip, kLockdownPort);
      house_arrest_at = platform::ipv4_address(ip, kHouseArrestPort);
      s.lockdown_server = listen_at(guarded(&State::serve_lockdown), lockdown_at);
      if (s.lockdown_server) s.house_arrest_server = listen_at(guarded(&State::serve_house_arrest), house_arrest_at);
      // Both ports must be free at one address. If the second is taken, the first is given up and
      // another address is tried, up to 64 in all.
      if (!s.house_arrest_server && s.lockdown_server) {
        s.lockdown_server->stop();
        s.lockdown_server.reset();
      }
    }
    if (!s.house_arrest_server) throw std::runtime_error("fake iPhone: no loopback address for a phone on the network");
    s.network_ip = lockdown_at.ip_text();
  } else {
    s.lockdown_server = listen_loopback(guarded(&State::serve_lockdown), lockdown_at);
    s.house_arrest_server = listen_loopback(guarded(&State::serve_house_arrest), house_arrest_at);
  }

  // The computer's ID and the pair record are in place before the device is added, so a client
  // that reacts to its arrival finds them.
  mux.set_system_buid(p.system_buid);
  if (s.options.paired) {
    mux.set_pair_record(s.options.udid, s.record);
  } else {
    // Drops a record that an earlier phone with the same UDID may have left in the mux.
    mux.remove_pair_record(s.options.udid);
  }
  UsbmuxDevice device;
  device.id = s.options.device_id;
  device.serial = s.options.udid;
  if (s.options.network) {
    device.connection = "Network";
    device.network_address = lockdown_at;
    mux.add_device(device);
    // A network phone needs no routes: the client connects to the device's ports at its address
    // directly.
    return;
  }
  mux.add_device(device);
  mux.route(device.id, kLockdownPort, lockdown_at);
  mux.route(device.id, kHouseArrestPort, house_arrest_at);
}

// The device is withdrawn first, so clients stop finding it. Both stops then join the handler
// threads, and only after that may the TLS context and the directory go, since a handler could
// still be using them.
FakeIphone::~FakeIphone() {
  State& s = *state_;
  s.mux.remove_device(s.options.device_id);
  s.mux.remove_pair_record(s.options.udid);
  s.lockdown_server->stop();
  s.house_arrest_server->stop();
  SSL_CTX_free(s.tls);
  if (s.owns_container) {
    std::error_code ec;
    fs::remove_all(s.container, ec);
  }
}

const fs::path& FakeIphone::container() const { return state_->container; }
// Empty for a phone on USB. Like the other getters here it takes no lock, as these values are
// fixed once the constructor is done.
std::string FakeIphone::network_ip() const { return state_->network_ip; }
const FakeIphoneOptions& FakeIphone::options() const { return state_->options; }
const std::string& FakeIphone::pair_record() const { return state_->record; }
const std::string& FakeIphone::host_id() const { return pairing().host_id; }

// Takes effect from the next request a handler reads. The write count starts again, so
// vanish_after_bytes counts from this call.
void FakeIphone::set_faults(FakeIphoneFaults faults) {
  std::lock_guard lock(state_->mutex);
  state_->faults = std::move(faults);
  state_->afc_bytes_written = 0;
}

// For good: later connections are still accepted by the listeners but closed without an answer.
void FakeIphone::unplug() { state_->cut(); }

std::vector<std::string> FakeIphone::requests() {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace svt::test
