#pragma once
// A fake iPhone behind the usbmuxd double, for the real libimobiledevice to talk to.
//
// What it answers, as a phone does:
// - lockdownd (device port 62078): property lists framed by a 4-byte big-endian length,
//   XML or binary in, XML out. QueryType, GetValue (DeviceName, DeviceClass,
//   UniqueDeviceID, ProductVersion, DevicePublicKey and the other values a handshake
//   reads; no key: all of them), StartSession (then TLS on the same connection, the phone
//   presenting its device certificate of the pairing; TLS 1.0 to 1.3, whichever the client
//   offers: the library offers TLS 1.0 alone when it has not read ProductVersion first),
//   StopSession (back to plain text after the client's close_notify), StartService,
//   ValidatePair, Pair (a paired phone takes the new HostID), Goodbye.
//   Errors come as "Error" keys: an unpaired phone answers Pair with
//   "PairingDialogResponsePending" and StartSession with "InvalidHostID", as does a phone
//   told to refuse sessions.
// - house_arrest ("com.apple.mobile.house_arrest", started through lockdownd): VendContainer
//   and VendDocuments of "com.sorvanta.app" answer {"Status":"Complete"} and turn the
//   connection into AFC over the container folder; a missing app answers
//   "ApplicationLookupFailed" and a documents-only app refuses VendContainer with
//   "InstallationLookupFailed" (under VendDocuments only "Documents" is reachable).
// - AFC: 40-byte headers ("CFA6LPAA", entire length, this length, packet number,
//   operation, little-endian 64-bit), answers carrying the request's packet number. File
//   open/read/write/seek/tell/truncate/lock/close, make directory, file info, read
//   directory, device info, rename, remove (also with contents), set modification time.
//   Unknown operations answer AFC_E_OP_NOT_SUPPORTED; paths that climb out of the root
//   answer AFC_E_PERM_DENIED.
//
// Each phone listens on loopback ports of its own; the double routes the device's ports
// there. A phone on the network is listed by the double with an address of its own in
// 127.0.0.0/8, where it listens on the device's own ports (62078 and the service's), and
// is reached there directly. The pairing (root, host and device keys and certificates, RSA 2048, SHA-256) is
// generated with OpenSSL once per process and shared by every fake of the process.
//
// Thread-safe.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_usbmuxd.hpp"

namespace svt::test {

struct FakeIphoneOptions {
  std::string udid = "00008110-000A1B2C3D4E5F60";  // usbmuxd SerialNumber, lockdownd UniqueDeviceID
  std::string name = "iPhone de Prueba";           // lockdownd DeviceName
  std::string device_class = "iPhone";             // lockdownd DeviceClass
  std::uint64_t device_id = 1;                     // usbmuxd DeviceID
  // false: the double serves no pair record for this phone (ReadPairRecord fails) and its
  // lockdownd refuses StartSession as a phone that does not know this computer.
  bool paired = true;
  // false: house_arrest answers both vend commands with "ApplicationLookupFailed".
  bool app_installed = true;
  // true: VendContainer is refused, VendDocuments is allowed (the app shares Documents only).
  bool documents_only = false;
  // The app's data container ("Documents/..." below it); a fresh temporary folder when unset.
  std::optional<std::filesystem::path> container;
  // The newest TLS version its lockdownd speaks (OpenSSL's TLS1_2_VERSION and the like);
  // 0: the newest OpenSSL has (Debian's libimobiledevice then negotiates TLS 1.3).
  int tls_max_version = 0;
  // true: on the network rather than the cable (ConnectionType "Network").
  bool network = false;
};

// An answer that declares a length its bytes do not have: a few bytes follow it and
// nothing more, the connection staying open.
struct FakeDeclaredLength {
  std::string request;  // a lockdownd Request ("QueryType", "StartService", ...), or "house_arrest"
  std::uint32_t length = 0;
};

struct FakeAfcLengths {
  std::uint64_t entire = 0;       // the header's whole length
  std::uint64_t this_length = 0;  // the header's length of header and fixed part
};

struct FakeIphoneFaults {
  bool refuse_start_session = false;              // StartSession answers an Error
  bool close_lockdown = false;                    // lockdownd closes on the first request
  std::optional<std::uint64_t> afc_error;         // every AFC file open/write answers this status
  std::optional<std::uint64_t> vanish_after_bytes;  // after this many file bytes written over AFC
                                                  // the phone is unplugged (see unplug())
  bool stall_afc = false;                         // AFC requests are read, never answered
  std::optional<FakeDeclaredLength> declared_length;  // the answer to that request
  std::optional<FakeAfcLengths> afc_lengths;      // every AFC answer's header says these
};

class FakeIphone {
 public:
  // Plugs itself into the double: listed by ListDevices, Connect to port 62078 reaches its
  // lockdownd, the services it starts are reachable the same way, its pair record and the
  // SystemBUID are served by the double's pair-record messages. Generates its own pairing
  // (root, host and device certificates and keys) with OpenSSL.
  FakeIphone(FakeUsbmuxd& mux, FakeIphoneOptions options = {});
  ~FakeIphone();
  FakeIphone(const FakeIphone&) = delete;
  FakeIphone& operator=(const FakeIphone&) = delete;

  const std::filesystem::path& container() const;
  // Where a phone on the network listens ("127.a.b.c"); empty for one on the cable.
  std::string network_ip() const;
  const FakeIphoneOptions& options() const;
  void set_faults(FakeIphoneFaults faults);
  // Gone from ListDevices; every open connection to it is cut.
  void unplug();

  // The pair record the double serves for a paired phone (an XML property list).
  const std::string& pair_record() const;
  const std::string& host_id() const;
  // What the phone was asked, in order: "lockdownd <Request>" ("lockdownd TLS <version>"
  // once a session's handshake is done, "lockdownd TLS failed: <OpenSSL's error>" when
  // not), "house_arrest <Command>", "afc <operation number>".
  std::vector<std::string> requests();

  struct State;  // the phone's own, in fake_iphone.cpp

 private:
  std::unique_ptr<State> state_;
};

}  // namespace svt::test
