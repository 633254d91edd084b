#include "tools/xcrun/phone.hpp"

#include <dirent.h>
#include <fcntl.h>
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

namespace xcrun {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLocked = "El iPhone está bloqueado: desbloquéalo e inténtalo de nuevo";
constexpr std::size_t kChunk = 64 * 1024;

// SVT_XCRUN_TEST_TIMEOUT_MS replaces both limits; only the tests set it, so that a phone
// that stops answering costs them a second rather than a minute.
std::optional<std::chrono::milliseconds> test_limit() {
  const char* v = std::getenv("SVT_XCRUN_TEST_TIMEOUT_MS");
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  long ms = std::strtol(v, &end, 10);
  if (*end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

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
        cv.wait(lock);
        continue;
      }
      auto until = deadline;
      if (cv.wait_until(lock, until) == std::cv_status::timeout && armed && std::chrono::steady_clock::now() >= deadline) {
        if (!leftover.empty()) ::unlink(leftover.c_str());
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

std::string parent_of(const std::string& path) {
  auto at = path.rfind('/');
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

std::string name_of(const std::string& path) {
  auto at = path.rfind('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

bool lost_connection(afc_error_t e) {
  return e == AFC_E_MUX_ERROR || e == AFC_E_SERVICE_NOT_CONNECTED || e == AFC_E_NOT_ENOUGH_DATA;
}

// The line for a failed AFC step on a file: a cut connection says so, anything else
// names what the phone answered.
std::string afc_failure(const std::string& what, const std::string& path, afc_error_t e) {
  if (lost_connection(e)) return "Se perdió la conexión con el iPhone mientras se copiaba " + path;
  return what + " " + path + " en el iPhone: " + afc_words(e);
}

std::optional<std::string> string_of(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* s = nullptr;
  plist_get_string_val(node, &s);
  if (s == nullptr) return std::nullopt;
  std::string out(s);
  std::free(s);
  return out;
}

bool pairing_refused(lockdownd_error_t e) {
  switch (e) {
    case LOCKDOWN_E_PAIRING_FAILED:
    case LOCKDOWN_E_SSL_ERROR:
    case LOCKDOWN_E_INVALID_HOST_ID:
    case LOCKDOWN_E_MISSING_HOST_ID:
    case LOCKDOWN_E_INVALID_PAIR_RECORD:
    case LOCKDOWN_E_MISSING_PAIR_RECORD:
    case LOCKDOWN_E_USER_DENIED_PAIRING:
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
    case LOCKDOWN_E_INVALID_CONF:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::chrono::milliseconds exchange_limit() { return test_limit().value_or(10s); }
std::chrono::milliseconds file_limit() { return test_limit().value_or(60s); }

void watch(std::chrono::milliseconds limit, std::string message) {
  auto& w = watchdog();
  std::lock_guard lock(w.mutex);
  if (!w.started) {
    std::thread([&w] { w.run(); }).detach();
    w.started = true;
  }
  w.armed = true;
  w.limit = limit;
  w.deadline = std::chrono::steady_clock::now() + limit;
  w.message = std::move(message);
  w.cv.notify_all();
}

void progress() {
  auto& w = watchdog();
  std::lock_guard lock(w.mutex);
  w.deadline = std::chrono::steady_clock::now() + w.limit;
}

void leave_behind(std::string local) {
  auto& w = watchdog();
  std::lock_guard lock(w.mutex);
  w.leftover = std::move(local);
}

void disarm() {
  auto& w = watchdog();
  std::lock_guard lock(w.mutex);
  w.armed = false;
  w.cv.notify_all();
}

void normalize_usbmuxd_address() {
  const char* v = std::getenv("USBMUXD_SOCKET_ADDRESS");
  if (v != nullptr && v[0] == '/') ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + std::string(v)).c_str(), 1);
}

std::optional<std::vector<std::string>> cabled_udids() {
  usbmuxd_device_info_t* list = nullptr;
  int n = usbmuxd_get_device_list(&list);
  if (n < 0) return std::nullopt;
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string udid(list[i].udid, strnlen(list[i].udid, sizeof list[i].udid));
    if (list[i].conn_type == CONNECTION_TYPE_USB && std::find(out.begin(), out.end(), udid) == out.end())
      out.push_back(udid);
  }
  usbmuxd_device_list_free(&list);
  return out;
}

std::optional<std::string> pair_host_id(const std::string& udid) {
  char* data = nullptr;
  uint32_t size = 0;
  if (usbmuxd_read_pair_record(udid.c_str(), &data, &size) < 0 || data == nullptr) return std::nullopt;
  plist_t record = nullptr;
  plist_from_memory(data, size, &record);
  std::free(data);
  if (record == nullptr) return std::nullopt;
  auto host_id = string_of(plist_dict_get_item(record, "HostID"));
  plist_free(record);
  return host_id;
}

Lockdown::Lockdown(const std::string& udid, bool session) {
  // Without a pair record the library would ask the phone to pair: usbmuxd has already
  // asked it to trust this computer when it was plugged in, so this run only says so.
  if (session && !pair_host_id(udid)) throw Failure(kNotPaired);
  if (idevice_new_with_options(&device_, udid.c_str(), IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS)
    throw Failure(not_connected(udid));
  if (!session) {
    if (auto e = lockdownd_client_new(device_, &client_, "sorvanta"); e != LOCKDOWN_E_SUCCESS)
      throw Failure("No se pudo hablar con el iPhone: " + lockdown_words(e));
    return;
  }
  // The handshake also reads the phone's iOS version, which picks the TLS versions the
  // session may use.
  auto e = lockdownd_client_new_with_handshake(device_, &client_, "sorvanta");
  if (e == LOCKDOWN_E_SUCCESS) return;
  client_ = nullptr;
  if (pairing_refused(e)) throw Failure(kNotPaired);
  if (e == LOCKDOWN_E_PASSWORD_PROTECTED) throw Failure(kLocked);
  if (e == LOCKDOWN_E_MUX_ERROR) throw Failure("No se pudo hablar con el iPhone: " + lockdown_words(e));
  throw Failure("El iPhone rechazó la conexión: " + lockdown_words(e));
}

// The lockdownd client is left open on purpose: freeing it asks the phone to stop the
// session and waits for the answer, and the run ends right after anyway (the closed
// socket ends the session on the phone).
Lockdown::~Lockdown() = default;

std::optional<std::string> Lockdown::value(const char* key) {
  plist_t node = nullptr;
  if (lockdownd_get_value(client_, nullptr, key, &node) != LOCKDOWN_E_SUCCESS) return std::nullopt;
  auto out = string_of(node);
  plist_free(node);
  return out;
}

lockdownd_service_descriptor_t Lockdown::start_service(const char* name) {
  lockdownd_service_descriptor_t service = nullptr;
  auto e = lockdownd_start_service(client_, name, &service);
  if (e == LOCKDOWN_E_SUCCESS && service != nullptr) return service;
  if (e == LOCKDOWN_E_PASSWORD_PROTECTED) throw Failure(kLocked);
  throw Failure("El iPhone no abrió el acceso a los archivos de las apps: " + lockdown_words(e));
}

Container::Container(Lockdown& lockdown, const std::string& bundle_id) {
  std::string refusal;
  // A fresh house_arrest for each vend: the phone closes the service after a refusal.
  for (const char* command : {"VendContainer", "VendDocuments"}) {
    watch(exchange_limit(), kNoAnswer);
    auto service = lockdown.start_service(HOUSE_ARREST_SERVICE_NAME);
    house_arrest_client_t client = nullptr;
    auto made = house_arrest_client_new(lockdown.device(), service, &client);
    lockdownd_service_descriptor_free(service);
    if (made != HOUSE_ARREST_E_SUCCESS) throw Failure("No se pudo abrir los archivos de las apps del iPhone");
    plist_t result = nullptr;
    if (house_arrest_send_command(client, command, bundle_id.c_str()) != HOUSE_ARREST_E_SUCCESS ||
        house_arrest_get_result(client, &result) != HOUSE_ARREST_E_SUCCESS || result == nullptr) {
      house_arrest_client_free(client);
      throw Failure("Se perdió la conexión con el iPhone");
    }
    auto status = string_of(plist_dict_get_item(result, "Status"));
    refusal = string_of(plist_dict_get_item(result, "Error")).value_or("");
    plist_free(result);
    if (status == "Complete") {
      if (auto e = afc_client_new_from_house_arrest_client(client, &afc_); e != AFC_E_SUCCESS) {
        house_arrest_client_free(client);
        throw Failure("No se pudo abrir los archivos de Sorvanta en el iPhone: " + afc_words(e));
      }
      house_arrest_ = client;
      return;
    }
    house_arrest_client_free(client);
  }
  if (refusal == "ApplicationLookupFailed" || refusal == "InstallationLookupFailed") throw Failure(kAppMissing);
  throw Failure("El iPhone no dejó abrir los archivos de Sorvanta" + (refusal.empty() ? "" : ": " + refusal));
}

Container::~Container() {
  if (afc_ != nullptr) afc_client_free(afc_);
  if (house_arrest_ != nullptr) house_arrest_client_free(house_arrest_);
}

std::optional<std::string> Container::kind_of(const std::string& path) {
  char** info = nullptr;
  auto e = afc_get_file_info(afc_, path.c_str(), &info);
  if (e == AFC_E_OBJECT_NOT_FOUND) return std::nullopt;
  if (e != AFC_E_SUCCESS) throw Failure(afc_failure("No se pudo consultar", path, e));
  std::string kind;
  for (char** p = info; p != nullptr && p[0] != nullptr && p[1] != nullptr; p += 2) {
    if (std::strcmp(p[0], "st_ifmt") == 0) kind = p[1];
  }
  afc_dictionary_free(info);
  return kind;
}

void Container::make_folders(const std::string& path) {
  if (kind_of(path) == std::optional<std::string>("S_IFDIR")) return;
  std::string prefix;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto at = path.find('/', start);
    std::string part = path.substr(start, at == std::string::npos ? std::string::npos : at - start);
    start = at == std::string::npos ? path.size() + 1 : at + 1;
    if (part.empty()) continue;
    prefix += prefix.empty() ? part : "/" + part;
    progress();
    auto kind = kind_of(prefix);
    if (!kind) {
      if (auto e = afc_make_directory(afc_, prefix.c_str()); e != AFC_E_SUCCESS)
        throw Failure(afc_failure("No se pudo crear la carpeta", prefix, e));
    } else if (*kind != "S_IFDIR") {
      throw Failure(prefix + " existe en el iPhone y no es una carpeta");
    }
  }
}

void Container::put(const std::string& local, const std::string& path) {
  struct stat st{};
  if (::stat(local.c_str(), &st) != 0) throw Failure("No se pudo leer " + local + ": " + errno_text(errno));
  if (S_ISDIR(st.st_mode)) return put_folder(local, path);
  if (!S_ISREG(st.st_mode)) throw Failure("No se pudo leer " + local + ": no es un archivo");
  put_file(local, path);
}

void Container::put_folder(const std::string& local, const std::string& path) {
  watch(file_limit(), "El iPhone dejó de responder mientras se copiaba " + path);
  make_folders(path);
  DIR* dir = ::opendir(local.c_str());
  if (dir == nullptr) throw Failure("No se pudo leer " + local + ": " + errno_text(errno));
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) put(local + "/" + name, path + "/" + name);
}

// A run cut short by a phone that went away leaves its temporary file; the next copy of
// that file clears it.
void Container::remove_leftovers(const std::string& folder, const std::string& prefix) {
  char** names = nullptr;
  if (afc_read_directory(afc_, folder.empty() ? "." : folder.c_str(), &names) != AFC_E_SUCCESS) return;
  for (char** p = names; p != nullptr && *p != nullptr; ++p) {
    std::string name = *p;
    if (name.rfind(prefix, 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
      progress();
      afc_remove_path(afc_, (folder.empty() ? name : folder + "/" + name).c_str());
    }
  }
  afc_dictionary_free(names);
}

void Container::put_file(const std::string& local, const std::string& path) {
  const std::string stalled = "El iPhone dejó de responder mientras se copiaba " + path;
  watch(file_limit(), stalled);
  std::string folder = parent_of(path);
  if (!folder.empty()) make_folders(folder);
  // A hidden name the app never reads, in the same folder, so that the rename is the
  // only moment the file appears under its own name.
  std::string prefix = (folder.empty() ? "" : folder + "/") + "." + name_of(path) + ".sorvanta-";
  std::string temp = prefix + std::to_string(::getpid()) + ".part";
  remove_leftovers(folder, "." + name_of(path) + ".sorvanta-");
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure("No se pudo leer " + local + ": " + errno_text(errno));
  uint64_t handle = 0;
  bool open = false;
  auto fail = [&](const std::string& line) {
    ::close(fd);
    // Best effort: nothing half-written stays behind, not even under the hidden name.
    // The watchdog's line is this failure's from here on.
    watch(exchange_limit(), line);
    if (open) afc_file_close(afc_, handle);
    afc_remove_path(afc_, temp.c_str());
    return Failure(line);
  };
  if (auto e = afc_file_open(afc_, temp.c_str(), AFC_FOPEN_WRONLY, &handle); e != AFC_E_SUCCESS)
    throw fail(afc_failure("No se pudo escribir", path, e));
  open = true;
  std::string buf(kChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail("No se pudo leer " + local + ": " + errno_text(errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      uint32_t written = 0;
      auto e = afc_file_write(afc_, handle, buf.data() + done, static_cast<uint32_t>(n - done), &written);
      if (e != AFC_E_SUCCESS) throw fail(afc_failure("No se pudo escribir", path, e));
      if (written == 0) throw fail("Se perdió la conexión con el iPhone mientras se copiaba " + path);
      done += written;
      progress();
    }
  }
  open = false;
  if (auto e = afc_file_close(afc_, handle); e != AFC_E_SUCCESS) throw fail(afc_failure("No se pudo escribir", path, e));
  if (auto e = afc_rename_path(afc_, temp.c_str(), path.c_str()); e != AFC_E_SUCCESS)
    throw fail(afc_failure("No se pudo escribir", path, e));
  ::close(fd);
}

void Container::get(const std::string& path, const std::string& local) {
  watch(file_limit(), "El iPhone dejó de responder mientras se copiaba " + path);
  uint64_t handle = 0;
  if (auto e = afc_file_open(afc_, path.c_str(), AFC_FOPEN_RDONLY, &handle); e != AFC_E_SUCCESS) {
    if (e == AFC_E_OBJECT_NOT_FOUND) throw Failure(path + " no existe en el iPhone");
    throw Failure(afc_failure("No se pudo leer", path, e));
  }
  std::string temp = local + ".sorvanta-" + std::to_string(::getpid()) + ".part";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw Failure("No se pudo escribir " + local + ": " + errno_text(errno));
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
    auto e = afc_file_read(afc_, handle, buf.data(), static_cast<uint32_t>(buf.size()), &n);
    if (e != AFC_E_SUCCESS) throw fail(afc_failure("No se pudo leer", path, e));
    if (n == 0) break;
    progress();
    for (uint32_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buf.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw fail("No se pudo escribir " + local + ": " + errno_text(errno));
      done += static_cast<uint32_t>(w);
    }
  }
  afc_file_close(afc_, handle);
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
  leave_behind("");
}

std::string lockdown_words(lockdownd_error_t e) {
  switch (e) {
    case LOCKDOWN_E_MUX_ERROR: return "se perdió la conexión (usbmuxd)";
    case LOCKDOWN_E_RECEIVE_TIMEOUT: return "no respondió a tiempo";
    case LOCKDOWN_E_PLIST_ERROR:
    case LOCKDOWN_E_INVALID_RESPONSE:
    case LOCKDOWN_E_DICT_ERROR: return "respondió algo que no se entiende";
    case LOCKDOWN_E_SESSION_INACTIVE:
    case LOCKDOWN_E_NO_RUNNING_SESSION:
    case LOCKDOWN_E_INVALID_SESSION_ID: return "la sesión con el iPhone se cerró";
    case LOCKDOWN_E_MISSING_SERVICE:
    case LOCKDOWN_E_INVALID_SERVICE: return "el servicio no existe en el iPhone";
    case LOCKDOWN_E_SERVICE_PROHIBITED: return "el iPhone no permite ese servicio";
    case LOCKDOWN_E_SERVICE_LIMIT: return "el iPhone tiene demasiados servicios abiertos";
    case LOCKDOWN_E_PASSWORD_PROTECTED: return "el iPhone está bloqueado";
    default: return "respuesta inesperada (lockdownd " + std::to_string(static_cast<int>(e)) + ")";
  }
}

std::string afc_words(afc_error_t e) {
  switch (e) {
    case AFC_E_OBJECT_NOT_FOUND: return "no existe (AFC 8)";
    case AFC_E_OBJECT_IS_DIR: return "es una carpeta (AFC 9)";
    case AFC_E_PERM_DENIED: return "permiso denegado (AFC 10)";
    case AFC_E_OBJECT_EXISTS: return "ya existe (AFC 16)";
    case AFC_E_OBJECT_BUSY: return "está en uso (AFC 17)";
    case AFC_E_NO_SPACE_LEFT: return "no queda espacio en el iPhone (AFC 18)";
    case AFC_E_READ_ERROR:
    case AFC_E_WRITE_ERROR:
    case AFC_E_IO_ERROR: return "error de lectura o escritura en el iPhone (AFC " + std::to_string(static_cast<int>(e)) + ")";
    case AFC_E_OP_TIMEOUT: return "el iPhone no respondió a tiempo (AFC 12)";
    case AFC_E_DIR_NOT_EMPTY: return "la carpeta no está vacía (AFC 33)";
    default: return "respuesta inesperada (AFC " + std::to_string(static_cast<int>(e)) + ")";
  }
}

}  // namespace xcrun
