#pragma once
// The phone side of our xcrun: an iPhone on the cable reached through the system's
// usbmuxd with libimobiledevice (lockdownd, then house_arrest and AFC into the app's data
// container), every exchange watched by a time limit, every failure one line of text a
// user understands.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

namespace xcrun {

// A failure of the run: its one line for standard error.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kNotPaired =
    "El iPhone no está emparejado con este ordenador: desbloquéalo y acepta «Confiar»";
inline constexpr const char* kAppMissing = "Sorvanta no está instalada en el iPhone";
inline constexpr const char* kNoAnswer =
    "El iPhone no responde: desbloquéalo, comprueba el cable e inténtalo de nuevo";
inline std::string not_connected(const std::string& udid) {
  return "El iPhone " + udid + " no está conectado: conéctalo con el cable";
}

// The limits of the phone's exchanges: 10 s for each lockdownd step and the service
// start, 60 s without progress on a file.
std::chrono::milliseconds exchange_limit();
std::chrono::milliseconds file_limit();

// Ends the run with its line (status 1) when the phone keeps it waiting past the limit:
// libimobiledevice's own waits are long or unbounded on some paths, so one thread watches
// them all. watch() starts a wait, progress() restarts the current one, disarm() ends it.
void watch(std::chrono::milliseconds limit, std::string message);
void progress();
void disarm();
// A local file of the run's that the watchdog removes when it ends the run ("" for none).
void leave_behind(std::string local);

// Makes USBMUXD_SOCKET_ADDRESS readable by libusbmuxd, which wants "UNIX:" before a path
// where the desktop also takes the bare path.
void normalize_usbmuxd_address();

// The phones usbmuxd lists on the cable; nullopt when usbmuxd cannot be reached.
std::optional<std::vector<std::string>> cabled_udids();
// Whether usbmuxd holds a pair record with this phone (its HostID, when it does).
std::optional<std::string> pair_host_id(const std::string& udid);

// One phone's lockdownd. With `session`, the paired, encrypted session is opened too
// (kNotPaired when this computer holds no valid pairing); without, only the values a
// phone tells any computer can be read.
class Lockdown {
 public:
  Lockdown(const std::string& udid, bool session);
  ~Lockdown();
  Lockdown(const Lockdown&) = delete;
  Lockdown& operator=(const Lockdown&) = delete;

  idevice_t device() const { return device_; }
  // A text value of lockdownd's default domain, or nullopt.
  std::optional<std::string> value(const char* key);
  // Starts a service of the phone (inside the session).
  lockdownd_service_descriptor_t start_service(const char* name);

 private:
  idevice_t device_ = nullptr;
  lockdownd_client_t client_ = nullptr;
};

// The app's data container over AFC, vended by house_arrest (the container, else the
// app's Documents where that is all it shares). Paths are relative to the container.
class Container {
 public:
  Container(Lockdown& lockdown, const std::string& bundle_id);
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // Copies one local file (or a folder, recursively) to this path, each file written
  // whole under a temporary name in its folder and then renamed into place; missing
  // folders are made.
  void put(const std::string& local, const std::string& path);
  // Copies one file of the container to a local path, written whole the same way.
  void get(const std::string& path, const std::string& local);

 private:
  void put_file(const std::string& local, const std::string& path);
  void put_folder(const std::string& local, const std::string& path);
  void make_folders(const std::string& path);
  void remove_leftovers(const std::string& folder, const std::string& prefix);
  // "S_IFDIR", "S_IFREG", ... or nullopt when the path does not exist.
  std::optional<std::string> kind_of(const std::string& path);

  house_arrest_client_t house_arrest_ = nullptr;
  afc_client_t afc_ = nullptr;
};

// libimobiledevice's answers in words.
std::string lockdown_words(lockdownd_error_t e);
std::string afc_words(afc_error_t e);

}  // namespace xcrun
