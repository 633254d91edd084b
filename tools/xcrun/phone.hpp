#pragma once
// The phone side of our xcrun: an iPhone that the system's usbmuxd lists, on the cable or
// on the network, found and connected to with libimobiledevice; lockdownd, house_arrest
// and AFC into the app's data container are spoken here (link.hpp, afc.hpp), so that
// every frame from the phone is checked before it is used. Every exchange is watched by a
// time limit, every failure is one line of text a user understands.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <libimobiledevice/libimobiledevice.h>

#include "tools/xcrun/afc.hpp"
#include "tools/xcrun/link.hpp"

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

// The phones usbmuxd lists, on the cable or on the network, each once; nullopt when
// usbmuxd cannot be reached.
std::optional<std::vector<std::string>> listed_udids();

// One phone's lockdownd. With `session`, the paired, encrypted session is opened too
// (kNotPaired when this computer holds no valid pairing); without, only the values a
// phone tells any computer can be read.
class Lockdown {
 public:
  Lockdown(const std::string& udid, bool session);
  ~Lockdown();
  Lockdown(const Lockdown&) = delete;
  Lockdown& operator=(const Lockdown&) = delete;

  // A text value of lockdownd's default domain, or nullopt.
  std::optional<std::string> value(const char* key);
  // Starts a service of the phone (inside the session) and connects to it, in TLS when
  // the phone asks for it.
  std::unique_ptr<Link> open_service(const char* name);

 private:
  // One request (its "Label" added) and its answer, which the caller frees.
  plist_t ask(plist_t request);

  idevice_t device_ = nullptr;
  std::unique_ptr<Link> link_;
  HostIdentity host_;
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

  std::unique_ptr<Link> link_;
  std::unique_ptr<Afc> afc_;
};

// The phone's answers in words: a lockdownd "Error" and an AFC status.
std::string lockdown_words(const std::string& error);
std::string afc_words(AfcCode e);

}  // namespace xcrun
