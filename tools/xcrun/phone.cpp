/*
 * Copies files and folders between this computer and an app's folder on the phone. Lockdown
 * connects to lockdownd, can start a session under the stored pairing, and opens services;
 * Container uses it to have the folder vended and then works over AFC on that same connection.
 * Errors that stop the work are thrown as Failure with a line for the user. The calls to the phone
 * block, so a single watchdog thread guards them: watch arms it with a limit and a line, progress
 * pushes the deadline on, disarm stops it, and a missed deadline prints the line and ends the
 * process.
 */
#include "tools/xcrun/phone.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <plist/plist.h>
#include <usbmuxd.h>

#include "platform/net.hpp"

namespace xcrun {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLocked = "El iPhone está bloqueado: desbloquéalo e inténtalo de nuevo";
// The size of one step of a copy. Each step that gets through renews the deadline, so the limit
// bounds the wait for one chunk and not for the whole file.
constexpr std::size_t kChunk = 64 * 1024;

// SVT_XCRUN_TEST_TIMEOUT_MS replaces both limits; only the tests set it, so that a phone
// that stops answering costs them a second rather than a minute.
std::optional<std::chrono::milliseconds> test_limit() {
  const char* v = std::getenv("SVT_XCRUN_TEST_TIMEOUT_MS");
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  long ms = std::strtol(v, &end, 10);
  // Trailing characters, zero and negative numbers count as unset: "500" gives 500 ms, "5s" leaves
  // the built-in limits.
  if (*end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// The state shared between the watching thread and the callers of watch, progress, leave_behind
// and disarm, who touch it under mutex. The limit is kept beside the deadline so that progress can
// start the same span afresh.
struct Watchdog {
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool armed = false;
  std::chrono::milliseconds limit{0};
  std::chrono::steady_clock::time_point deadline;
  std::string message;
  std::string leftover;  // a local file of ours to remove when the run is ended

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (!armed) {
        // This wait may also end without a notification; the loop simply looks at armed again.
        cv.wait(lock);
        continue;
      }
      // A copy, because wait_until releases the mutex while it sleeps and progress may change
      // deadline in the meantime.
      auto until = deadline;
      // Since progress does not notify, the thread can wake at an old deadline and must compare
      // with the current one. With a limit of 60 s and progress at second 50, it wakes at 60,
      // finds the deadline at 110 and waits again. A disarm in between shows in armed.
      if (cv.wait_until(lock, until) == std::cv_status::timeout && armed && std::chrono::steady_clock::now() >= deadline) {
        if (!leftover.empty()) ::unlink(leftover.c_str());
        // The line goes out with write and the process ends with _exit, because the main thread
        // may be stuck inside a library call; no destructors or exit handlers run, which is why
        // leftover is unlinked here.
        std::string line = message + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        ::_exit(1);
      }
    }
  }
};

Watchdog& watchdog() {
  static Watchdog* w = new Watchdog;  // never destroyed: its thread outlives main's return
  return *w;
}

std::string errno_text(int err) { return std::strerror(err); }

// "Documents/a.txt" gives "Documents"; a bare name gives an empty string, which put_file takes as
// no folder to make.
std::string parent_of(const std::string& path) {
  auto at = path.rfind('/');
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

std::string name_of(const std::string& path) {
  auto at = path.rfind('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

// The line for a failed AFC step on a file: a cut connection says so, a broken answer
// too, anything else names what the phone answered.
std::string afc_failure(const std::string& what, const std::string& path, AfcCode e) {
  if (e == kAfcLost) return "Se perdió la conexión con el iPhone mientras se copiaba " + path;
  if (e == kAfcGarbled) return "El iPhone respondió algo que no se entiende mientras se copiaba " + path;
  return what + " " + path + " en el iPhone: " + afc_words(e);
}

// Accepts the null of a failed lookup, so plist_dict_get_item can be passed straight in. The text
// is copied and the library's buffer freed; the node stays with its owner.
std::optional<std::string> string_of(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* s = nullptr;
  plist_get_string_val(node, &s);
  if (s == nullptr) return std::nullopt;
  std::string out(s);
  std::free(s);
  return out;
}

std::optional<std::string> data_of(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  char* bytes = nullptr;
  std::uint64_t n = 0;
  plist_get_data_val(node, &bytes, &n);
  if (bytes == nullptr) return std::nullopt;
  // Built from the length, as the bytes may contain NULs.
  std::string out(bytes, n);
  std::free(bytes);
  return out;
}

// A missing key or a value of another type counts as false, so TLS starts only when the phone
// plainly asks for it.
bool true_at(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  std::uint8_t v = 0;
  if (node != nullptr && plist_get_node_type(node) == PLIST_BOOLEAN) plist_get_bool_val(node, &v);
  return v != 0;
}

// The answers of StartSession that mean this computer's pairing is not (or no longer)
// taken by the phone.
bool pairing_refused(const std::string& error) {
  static const char* const refusals[] = {"InvalidHostID",    "PairingDialogResponsePending", "UserDeniedPairing",
                                         "InvalidPairRecord", "MissingPairRecord",           "MissingHostID",
                                         "PairingFailed",     "PairingProhibitedOverThisConnection"};
  return std::find(std::begin(refusals), std::end(refusals), error) != std::end(refusals);
}

// What this computer keeps of its pairing with a phone, in usbmuxd's pair record.
struct Pairing {
  std::string host_id;
  std::string system_buid;
  HostIdentity host;
};

// The values are copied out before the record is freed. Without a HostID there is no pairing to
// speak of; a missing certificate or key only matters once the phone asks for TLS, where start_tls
// fails on it.
std::optional<Pairing> pairing_of(const std::string& udid) {
  char* data = nullptr;
  uint32_t size = 0;
  if (usbmuxd_read_pair_record(udid.c_str(), &data, &size) < 0 || data == nullptr) return std::nullopt;
  plist_t record = nullptr;
  plist_from_memory(data, size, &record);
  std::free(data);
  if (record == nullptr) return std::nullopt;
  Pairing p;
  auto host_id = string_of(plist_dict_get_item(record, "HostID"));
  p.system_buid = string_of(plist_dict_get_item(record, "SystemBUID")).value_or("");
  p.host.certificate = data_of(plist_dict_get_item(record, "HostCertificate")).value_or("");
  p.host.private_key = data_of(plist_dict_get_item(record, "HostPrivateKey")).value_or("");
  plist_free(record);
  if (!host_id) return std::nullopt;
  p.host_id = *host_id;
  // The identifier usbmuxd gives now takes precedence over the one stored in the record.
  if (char* buid = nullptr; usbmuxd_read_buid(&buid) == 0 && buid != nullptr) {
    p.system_buid = buid;
    std::free(buid);
  }
  return p;
}

constexpr std::uint16_t kLockdownPort = 62078;
constexpr auto kLookup = static_cast<idevice_options>(IDEVICE_LOOKUP_USBMUX | IDEVICE_LOOKUP_NETWORK);

// A phone on the network is reached at its own address, which usbmuxd tells as a BSD
// socket address (length, family, then the family's fields). Under SVT_LOOPBACK_ONLY
// nothing but a loopback address is reached, as for every connection of the program's.
struct Route {
  bool network = false;
  std::optional<std::string> refused;
};

Route route_of(const std::string& udid) {
  usbmuxd_device_info_t info{};
  auto lookup = static_cast<usbmux_lookup_options>(DEVICE_LOOKUP_USBMUX | DEVICE_LOOKUP_NETWORK);
  // A phone on the cable, or one usbmuxd does not find, gets the default route: not on the network
  // and nothing refused.
  if (usbmuxd_get_device(udid.c_str(), &info, lookup) <= 0 || info.conn_type != CONNECTION_TYPE_NETWORK) return {};
  const auto* raw = reinterpret_cast<const unsigned char*>(info.conn_data);
  sockaddr_storage storage{};
  socklen_t length = 0;
  // The family numbers are BSD's, where IPv6 is 0x1E, so they are translated to this system's
  // constants. The IPv4 address starts at byte 4, after length, family and port; the IPv6 one at
  // byte 8, after the flow information too.
  if (raw[1] == 0x02) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, raw + 4, 4);
    length = sizeof *in;
  } else if (raw[1] == 0x1E) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, raw + 8, 16);
    length = sizeof *in6;
  }
  // A family that is neither leaves length at 0, and check_address is handed a null pointer to
  // decide on.
  auto checked = svt::platform::net::check_address(length ? reinterpret_cast<sockaddr*>(&storage) : nullptr, length);
  return {true, checked ? std::nullopt : std::optional<std::string>(checked.error())};
}

}  // namespace

// The shorter limit is for a question and its answer, the longer one for the steps of a copy.
std::chrono::milliseconds exchange_limit() { return test_limit().value_or(10s); }
std::chrono::milliseconds file_limit() { return test_limit().value_or(60s); }

// A second call replaces the limit and the line of the first, so each stage of a run just calls it
// again without disarming. The leftover file stays registered.
void watch(std::chrono::milliseconds limit, std::string message) {
  auto& w = watchdog();
  std::lock_guard lock(w.mutex);
  if (!w.started) {
    // Started on first use and detached, as its loop has no end of its own; the Watchdog is never
    // destroyed, so the captured reference stays good.
    std::thread([&w] { w.run(); }).detach();
    w.started = true;
  }
  w.armed = true;
  w.limit = limit;
  w.deadline = std::chrono::steady_clock::now() + limit;
  w.message = std::move(message);
  // Wakes a thread that was idle, and also one asleep towards a later deadline: going from 60 s to
  // 10 s has to shorten its sleep.
  w.cv.notify_all();
}

void progress() {
  auto& w = watchdog();
  std::lock_guard lock(w.mutex);
  // Renews the span of the last watch. The deadline only moves later, so the sleeping thread need
  // not be woken.
  w.deadline = std::chrono::steady_clock::now() + w.limit;
}

// Registers the unfinished local file, or clears it with an empty string. It must be cleared once
// the file is renamed or removed, or a later time-out would unlink that path again.
void leave_behind(std::string local) {
  auto& w = watchdog();
  std::lock_guard lock(w.mutex);
  w.leftover = std::move(local);
}

void disarm() {
  auto& w = watchdog();
  std::lock_guard lock(w.mutex);
  w.armed = false;
  // Sends the thread back to its wait without a deadline.
  w.cv.notify_all();
}

void normalize_usbmuxd_address() {
  const char* v = std::getenv("USBMUXD_SOCKET_ADDRESS");
  // The usbmuxd library wants a socket path marked as such: "/var/run/usbmuxd" becomes
  // "UNIX:/var/run/usbmuxd", and anything not starting with a slash is kept. This has to run
  // before the usbmuxd calls that read the variable.
  if (v != nullptr && v[0] == '/') ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + std::string(v)).c_str(), 1);
}

// No value means that usbmuxd could not be asked; an empty list means that it answered and has no
// phone.
std::optional<std::vector<std::string>> listed_udids() {
  usbmuxd_device_info_t* list = nullptr;
  int n = usbmuxd_get_device_list(&list);
  if (n < 0) return std::nullopt;
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    // strnlen stops at the end of the field even if it holds no NUL.
    std::string udid(list[i].udid, strnlen(list[i].udid, sizeof list[i].udid));
    // A phone reachable both by cable and over the network appears twice with one udid; it is kept
    // once, at its first place.
    if ((list[i].conn_type == CONNECTION_TYPE_USB || list[i].conn_type == CONNECTION_TYPE_NETWORK) &&
        std::find(out.begin(), out.end(), udid) == out.end())
      out.push_back(udid);
  }
  usbmuxd_device_list_free(&list);
  return out;
}

// With session false this stops once the port has answered as lockdownd: no pairing is read and
// host_ is not set from one.
Lockdown::Lockdown(const std::string& udid, bool session) {
  // Without a pair record the library would ask the phone to pair: usbmuxd has already
  // asked it to trust this computer when it was plugged in, so this run only says so.
  std::optional<Pairing> pairing;
  if (session && !(pairing = pairing_of(udid))) throw Failure(kNotPaired);
  // The cable when the phone is on it, else its address on the network.
  if (idevice_new_with_options(&device_, udid.c_str(), kLookup) != IDEVICE_E_SUCCESS) throw Failure(not_connected(udid));
  // Settled before Link::open, so that no connection to lockdownd is tried at a refused address.
  Route route = route_of(udid);
  if (route.refused) throw Failure("No se pudo hablar con el iPhone: " + *route.refused);
  link_ = Link::open(device_, kLockdownPort);
  if (!link_) {
    throw Failure(route.network ? "No se pudo hablar con el iPhone: no responde en la red"
                                : "No se pudo hablar con el iPhone: se perdió la conexión (usbmuxd)");
  }
  // Confirms that lockdownd is at the other end before the pairing's identifiers are sent.
  plist_t query = plist_new_dict();
  plist_dict_set_item(query, "Request", plist_new_string("QueryType"));
  plist_t type = ask(query);
  // Compared as optionals, so a missing Type or one that is not text is simply unequal.
  bool lockdownd = string_of(plist_dict_get_item(type, "Type")) == std::optional<std::string>("com.apple.mobile.lockdown");
  plist_free(type);
  if (!lockdownd) throw Failure("No se pudo hablar con el iPhone: respondió algo que no se entiende");
  if (!session) return;

  plist_t start = plist_new_dict();
  plist_dict_set_item(start, "Request", plist_new_string("StartSession"));
  plist_dict_set_item(start, "HostID", plist_new_string(pairing->host_id.c_str()));
  if (!pairing->system_buid.empty()) plist_dict_set_item(start, "SystemBUID", plist_new_string(pairing->system_buid.c_str()));
  plist_t started = ask(start);
  auto error = string_of(plist_dict_get_item(started, "Error"));
  bool tls = true_at(started, "EnableSessionSSL");
  plist_free(started);
  if (error) {
    if (pairing_refused(*error)) throw Failure(kNotPaired);
    if (*error == "PasswordProtected") throw Failure(kLocked);
    throw Failure("El iPhone rechazó la conexión: " + lockdown_words(*error));
  }
  // Kept for open_service, since each service connection does a TLS handshake of its own with the
  // same identity.
  host_ = pairing->host;
  // The phone expects TLS right after its answer to StartSession, so nothing may be sent between
  // the two.
  if (tls && !link_->start_tls(host_)) throw Failure(kNotPaired);
}

// The lockdownd connection is closed without asking the phone to stop the session: the
// run ends right after anyway, and the closed connection ends the session on the phone.
Lockdown::~Lockdown() {
  // The connection was made from the device, so it is closed before the device is freed.
  link_.reset();
  if (device_ != nullptr) idevice_free(device_);
}

// Takes over the request and frees it whatever happens; the answer is the caller's to free.
// Nothing leaks on a throw, because the link hands out an answer only with Got::ok.
plist_t Lockdown::ask(plist_t request) {
  plist_dict_set_item(request, "Label", plist_new_string("sorvanta"));
  plist_t answer = nullptr;
  Got got = link_->ask(request, &answer);
  plist_free(request);
  if (got == Got::garbled) throw Failure("No se pudo hablar con el iPhone: respondió algo que no se entiende");
  if (got == Got::lost) throw Failure("No se pudo hablar con el iPhone: se perdió la conexión");
  return answer;
}

// A key the phone does not have, an error answer and a value that is not text all give no value.
std::optional<std::string> Lockdown::value(const char* key) {
  plist_t request = plist_new_dict();
  plist_dict_set_item(request, "Request", plist_new_string("GetValue"));
  plist_dict_set_item(request, "Key", plist_new_string(key));
  plist_t answer = ask(request);
  auto out = string_of(plist_dict_get_item(answer, "Value"));
  plist_free(answer);
  return out;
}

// Has lockdownd start the service, then connects a separate Link to the port it names. The
// lockdownd connection stays open for further requests, as Container needs when its first command
// is refused.
std::unique_ptr<Link> Lockdown::open_service(const char* name) {
  const std::string refused = "El iPhone no abrió el acceso a los archivos de las apps: ";
  plist_t request = plist_new_dict();
  plist_dict_set_item(request, "Request", plist_new_string("StartService"));
  plist_dict_set_item(request, "Service", plist_new_string(name));
  plist_t answer = ask(request);
  auto error = string_of(plist_dict_get_item(answer, "Error"));
  plist_t port_node = plist_dict_get_item(answer, "Port");
  std::uint64_t port = 0;
  if (port_node != nullptr && plist_get_node_type(port_node) == PLIST_UINT) plist_get_uint_val(port_node, &port);
  bool tls = true_at(answer, "EnableServiceSSL");
  plist_free(answer);
  if (error == std::optional<std::string>("PasswordProtected")) throw Failure(kLocked);
  if (error) throw Failure(refused + lockdown_words(*error));
  // The port is still 0 when the answer had none or not as a number. The upper bound keeps the
  // cast to 16 bits from cutting digits off: 65537 would become port 1.
  if (port == 0 || port > 0xFFFF) throw Failure(refused + "respondió algo que no se entiende");
  auto link = Link::open(device_, static_cast<std::uint16_t>(port));
  if (!link || (tls && !link->start_tls(host_))) throw Failure("No se pudo abrir los archivos de las apps del iPhone");
  return link;
}

// Tries for the app's whole container first and then for its documents alone. If both are refused,
// the reason reported is that of the second, since refusal is overwritten in each round.
Container::Container(Lockdown& lockdown, const std::string& bundle_id) {
  std::string refusal;
  // A fresh house_arrest for each vend: the phone closes the service after a refusal.
  for (const char* command : {"VendContainer", "VendDocuments"}) {
    // Armed in each round, so the second command gets its full limit whatever the first one used.
    watch(exchange_limit(), kNoAnswer);
    auto link = lockdown.open_service("com.apple.mobile.house_arrest");
    plist_t request = plist_new_dict();
    plist_dict_set_item(request, "Command", plist_new_string(command));
    plist_dict_set_item(request, "Identifier", plist_new_string(bundle_id.c_str()));
    plist_t result = nullptr;
    Got got = link->ask(request, &result);
    plist_free(request);
    if (got == Got::garbled) throw Failure("El iPhone respondió algo que no se entiende al abrir los archivos de Sorvanta");
    if (got == Got::lost) throw Failure("Se perdió la conexión con el iPhone");
    auto status = string_of(plist_dict_get_item(result, "Status"));
    refusal = string_of(plist_dict_get_item(result, "Error")).value_or("");
    plist_free(result);
    if (status == "Complete") {
      // The same connection speaks AFC over the vended folder from here on.
      link_ = std::move(link);
      // Afc keeps only a reference, so link_ must live as long as afc_; moving the unique_ptr did
      // not move the Link itself.
      afc_ = std::make_unique<Afc>(*link_);
      return;
    }
  }
  if (refusal == "ApplicationLookupFailed" || refusal == "InstallationLookupFailed") throw Failure(kAppMissing);
  throw Failure("El iPhone no dejó abrir los archivos de Sorvanta" + (refusal.empty() ? "" : ": " + refusal));
}

Container::~Container() = default;

// No value means only that the phone said the path does not exist; other errors throw. An answer
// without st_ifmt gives an empty kind, which make_folders treats as something that is not a
// folder.
std::optional<std::string> Container::kind_of(const std::string& path) {
  std::vector<std::string> info;
  auto e = afc_->file_info(path, info);
  if (e == kAfcNotFound) return std::nullopt;
  if (e != kAfcOk) throw Failure(afc_failure("No se pudo consultar", path, e));
  std::string kind;
  // The list alternates key and value; a last key without its value is ignored.
  for (std::size_t i = 0; i + 1 < info.size(); i += 2) {
    if (info[i] == "st_ifmt") kind = info[i + 1];
  }
  return kind;
}

void Container::make_folders(const std::string& path) {
  // Spares the walk below when the folder is already there, at the cost of one question.
  if (kind_of(path) == std::optional<std::string>("S_IFDIR")) return;
  std::string prefix;
  std::size_t start = 0;
  // Builds the path one part at a time: "Documents//maps" asks for "Documents" and then
  // "Documents/maps", the empty part being skipped. After the last part, start lies past the size
  // and ends the loop.
  while (start <= path.size()) {
    auto at = path.find('/', start);
    std::string part = path.substr(start, at == std::string::npos ? std::string::npos : at - start);
    start = at == std::string::npos ? path.size() + 1 : at + 1;
    if (part.empty()) continue;
    prefix += prefix.empty() ? part : "/" + part;
    // Each level renews the deadline, so a deep path does not have to fit within one limit.
    progress();
    auto kind = kind_of(prefix);
    if (!kind) {
      if (auto e = afc_->make_directory(prefix); e != kAfcOk)
        throw Failure(afc_failure("No se pudo crear la carpeta", prefix, e));
    } else if (*kind != "S_IFDIR") {
      throw Failure(prefix + " existe en el iPhone y no es una carpeta");
    }
  }
}

// stat follows symbolic links, so a link is copied as what it points to. Anything that is neither
// a folder nor a regular file throws, which also ends the copy of the folder around it.
void Container::put(const std::string& local, const std::string& path) {
  struct stat st{};
  if (::stat(local.c_str(), &st) != 0) throw Failure("No se pudo leer " + local + ": " + errno_text(errno));
  if (S_ISDIR(st.st_mode)) return put_folder(local, path);
  if (!S_ISREG(st.st_mode)) throw Failure("No se pudo leer " + local + ": no es un archivo");
  put_file(local, path);
}

void Container::put_folder(const std::string& local, const std::string& path) {
  watch(file_limit(), "El iPhone dejó de responder mientras se copiaba " + path);
  // Made before the entries are read, so an empty folder arrives too.
  make_folders(path);
  DIR* dir = ::opendir(local.c_str());
  if (dir == nullptr) throw Failure("No se pudo leer " + local + ": " + errno_text(errno));
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // Following "." or ".." would send the recursion round in circles or out of the folder.
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // The names are all read and the directory closed before going down, so nested folders hold no
  // descriptors open; sorting makes the order of the copy repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) put(local + "/" + name, path + "/" + name);
}

// A run cut short by a phone that went away leaves its temporary file; the next copy of
// that file clears it.
void Container::remove_leftovers(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  // Clearing up is optional: a folder that cannot be listed, or a file that cannot be removed,
  // does not stop the copy.
  if (afc_->read_directory(folder.empty() ? "." : folder, names) != kAfcOk) return;
  for (const auto& name : names) {
    // Both ends must match, so for "a.txt" the file ".a.txt.sorvanta-812.part" goes, whatever its
    // process number, and "a.txt" itself stays.
    if (name.rfind(prefix, 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
      progress();
      afc_->remove_path(folder.empty() ? name : folder + "/" + name);
    }
  }
}

void Container::put_file(const std::string& local, const std::string& path) {
  const std::string stalled = "El iPhone dejó de responder mientras se copiaba " + path;
  watch(file_limit(), stalled);
  std::string folder = parent_of(path);
  if (!folder.empty()) make_folders(folder);
  // A hidden name the app never reads, in the same folder, so that the rename is the
  // only moment the file appears under its own name.
  std::string prefix = (folder.empty() ? "" : folder + "/") + "." + name_of(path) + ".sorvanta-";
  // With process number 812, "Documents/a.txt" is first written as
  // "Documents/.a.txt.sorvanta-812.part".
  std::string temp = prefix + std::to_string(::getpid()) + ".part";
  remove_leftovers(folder, "." + name_of(path) + ".sorvanta-");
  // Opened without waiting and kept only when it is a file still: a named pipe put in its
  // place since it was looked at would hold the open for ever.
  int fd = ::open(local.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw Failure("No se pudo leer " + local + ": " + errno_text(errno));
  struct stat opened{};
  if (::fstat(fd, &opened) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    throw Failure("No se pudo leer " + local + ": " + errno_text(e));
  }
  if (!S_ISREG(opened.st_mode)) {
    ::close(fd);
    throw Failure("No se pudo leer " + local + ": no es un archivo");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  uint64_t handle = 0;
  bool open = false;
  // Used as "throw fail(line)": it cleans up on both sides and hands back the Failure. It sees
  // open by reference, so the phone's handle is closed only while it is in use.
  auto fail = [&](const std::string& line) {
    ::close(fd);
    // Best effort: nothing half-written stays behind, not even under the hidden name.
    // The watchdog's line is this failure's from here on.
    watch(exchange_limit(), line);
    if (open) afc_->file_close(handle);
    afc_->remove_path(temp);
    return Failure(line);
  };
  if (auto e = afc_->file_open(temp, kAfcWriteOnly, handle); e != kAfcOk)
    throw fail(afc_failure("No se pudo escribir", path, e));
  open = true;
  std::string buf(kChunk, '\0');
  // Copies until read returns 0 instead of trusting the size from fstat, so a file whose length
  // changes is taken as it is read. Each write waits for the phone's status before the next chunk.
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail("No se pudo leer " + local + ": " + errno_text(errno));
    if (n == 0) break;
    if (auto e = afc_->file_write(handle, buf.data(), static_cast<uint32_t>(n)); e != kAfcOk)
      throw fail(afc_failure("No se pudo escribir", path, e));
    progress();
  }
  // Cleared before the close, so that fail does not close the same handle twice when the close
  // itself reports an error.
  open = false;
  if (auto e = afc_->file_close(handle); e != kAfcOk) throw fail(afc_failure("No se pudo escribir", path, e));
  // Comes after a successful close, so the real name only ever gets a file whose writes were all
  // acknowledged.
  if (auto e = afc_->rename_path(temp, path); e != kAfcOk)
    throw fail(afc_failure("No se pudo escribir", path, e));
  ::close(fd);
}

void Container::get(const std::string& path, const std::string& local) {
  watch(file_limit(), "El iPhone dejó de responder mientras se copiaba " + path);
  uint64_t handle = 0;
  // Opened on the phone before anything is created here, so a missing file leaves no trace
  // locally.
  if (auto e = afc_->file_open(path, kAfcReadOnly, handle); e != kAfcOk) {
    if (e == kAfcNotFound) throw Failure(path + " no existe en el iPhone");
    throw Failure(afc_failure("No se pudo leer", path, e));
  }
  // Next to its target, because rename works only within one file system; it then replaces an
  // older file in a single step.
  std::string temp = local + ".sorvanta-" + std::to_string(::getpid()) + ".part";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw Failure("No se pudo escribir " + local + ": " + errno_text(errno));
  // From here on the watchdog has to know the file, since its _exit would skip the cleanup in
  // fail.
  leave_behind(temp);
  auto fail = [&](const std::string& line) {
    ::close(fd);
    ::unlink(temp.c_str());
    leave_behind("");
    return Failure(line);
  };
  std::string buf(kChunk, '\0');
  for (;;) {
    uint32_t n = 0;
    auto e = afc_->file_read(handle, buf.data(), static_cast<uint32_t>(buf.size()), n);
    if (e != kAfcOk) throw fail(afc_failure("No se pudo leer", path, e));
    // A successful read of 0 bytes is the end of the file.
    if (n == 0) break;
    progress();
    // write may take less than it is given: if 4096 of 65536 bytes go out, the next round starts
    // at 4096 with 61440 left.
    for (uint32_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buf.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw fail("No se pudo escribir " + local + ": " + errno_text(errno));
      done += static_cast<uint32_t>(w);
    }
  }
  // The result is ignored, as all the bytes have been received by now.
  afc_->file_close(handle);
  // Some file systems report a failed write only at close, so it is checked before the rename.
  // fail is not used from here on, because it would close fd a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    leave_behind("");
    throw Failure("No se pudo escribir " + local + ": " + errno_text(err));
  }
  if (::rename(temp.c_str(), local.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    leave_behind("");
    throw Failure("No se pudo escribir " + local + ": " + errno_text(err));
  }
  // The temporary name no longer exists after the rename, so the watchdog must forget it.
  leave_behind("");
}

// Gives a fragment that callers put after a colon, so it starts in lower case and has no full
// stop. An unknown error keeps the phone's own word in brackets: "Foo" gives "respuesta inesperada
// (Foo)".
std::string lockdown_words(const std::string& error) {
  if (error == "SessionInactive" || error == "NoRunningSession" || error == "InvalidSessionID")
    return "la sesión con el iPhone se cerró";
  if (error == "MissingService" || error == "InvalidService") return "el servicio no existe en el iPhone";
  if (error == "ServiceProhibited") return "el iPhone no permite ese servicio";
  if (error == "ServiceLimit") return "el iPhone tiene demasiados servicios abiertos";
  if (error == "PasswordProtected") return "el iPhone está bloqueado";
  return "respuesta inesperada (" + error + ")";
}

// Also a fragment for the end of a line, with the number kept in each text so that a report can be
// traced to the phone's code. afc_failure handles the two negative codes before calling this.
std::string afc_words(AfcCode e) {
  switch (e) {
    case 8: return "no existe (AFC 8)";
    case 9: return "es una carpeta (AFC 9)";
    case 10: return "permiso denegado (AFC 10)";
    case 16: return "ya existe (AFC 16)";
    case 17: return "está en uso (AFC 17)";
    case 18: return "no queda espacio en el iPhone (AFC 18)";
    case 4:
    case 5:
    case 20: return "error de lectura o escritura en el iPhone (AFC " + std::to_string(e) + ")";
    case 12: return "el iPhone no respondió a tiempo (AFC 12)";
    case 33: return "la carpeta no está vacía (AFC 33)";
    default: return "respuesta inesperada (AFC " + std::to_string(e) + ")";
  }
}

}  // namespace xcrun
