#pragma once
// A double of the system's usbmuxd on a Unix-domain socket, for tests and benchmarks.
//
// It speaks the framing of usbmuxd (16-byte little-endian header, XML property list),
// parses every request with libplist and answers with libplist's own XML, as the real
// service does: "ListDevices" with the scripted devices (each one's properties in a dict
// of its own, "ConnectionType" "USB" or "Network"), "Connect" with a "Result" message
// whose "Number" is 0 when the device is known and its route connects, 2 for an unknown
// device and 3 when the phone refuses. After a successful Connect the connection carries
// the bytes of a TCP connection to the routed address (a FakePhone), both ways.
// Every message received is recorded with its raw bytes; replies can be replaced by raw
// bytes, stalled, or cut by closing the connection.
//
// Thread-safe. USBMUXD_SOCKET_ADDRESS is what points the program at it (set_env()).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "platform/socket.hpp"
#include "tests/support/connection_server.hpp"

namespace svt::test {

struct UsbmuxDevice {
  std::uint64_t id = 1;
  std::string connection = "USB";  // "USB" or "Network"
  std::string serial = "00008110-000A1B2C3D4E5F60";
  bool with_id_in_properties = true;  // false: the properties dict lacks "DeviceID"
};

struct UsbmuxMessage {
  std::uint32_t length = 0;
  std::uint32_t version = 0;
  std::uint32_t type = 0;
  std::uint32_t tag = 0;
  std::string payload;  // the XML text as received
  std::string raw;      // header and payload
  Json plist;           // the payload read by libplist (null when it did not parse)
};

// How one kind of reply is given.
struct UsbmuxReplyScript {
  std::optional<std::string> raw;  // these bytes instead of the reply (header included)
  bool stall = false;              // answer nothing, keep the connection open
  bool close = false;              // close without answering
  std::optional<std::uint64_t> number;  // Connect: this "Number" instead of the routed result
};

class FakeUsbmuxd {
 public:
  // Listens on <folder>/usbmuxd (a fresh temporary folder when none is given).
  explicit FakeUsbmuxd(std::optional<std::filesystem::path> folder = std::nullopt);
  ~FakeUsbmuxd();
  FakeUsbmuxd(const FakeUsbmuxd&) = delete;
  FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }
  // Sets USBMUXD_SOCKET_ADDRESS to the socket's path.
  void set_env() const;

  void set_devices(std::vector<UsbmuxDevice> devices);
  // Connect to (device, port) goes to this TCP address.
  void route(std::uint64_t device_id, std::uint16_t port, const platform::SocketAddress& to);
  void script_list(UsbmuxReplyScript script);
  void script_connect(UsbmuxReplyScript script);

  std::vector<UsbmuxMessage> messages();
  std::size_t connections();
  // Tunnels currently carrying bytes, and client connections not yet closed by either side.
  std::size_t open_tunnels();
  std::size_t open_connections();
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout);
  // Waits until no client connection is open.
  bool wait_all_closed(std::chrono::milliseconds timeout);
  void clear_records();

 private:
  void serve(int fd);
  // The payload read by libplist (null when it does not parse), remembered.
  Json parsed(const std::string& payload);

  std::filesystem::path folder_;
  bool owns_folder_ = false;
  std::filesystem::path socket_path_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<UsbmuxDevice> devices_;
  std::string devices_xml_;  // the ListDevices reply for devices_
  std::map<std::string, Json> parsed_;
  struct Route {
    std::uint64_t device;
    std::uint16_t port;
    platform::SocketAddress to;
  };
  std::vector<Route> routes_;
  UsbmuxReplyScript list_script_;
  UsbmuxReplyScript connect_script_;
  std::vector<UsbmuxMessage> messages_;
  std::size_t connections_ = 0;
  std::size_t open_tunnels_ = 0;
  std::size_t open_clients_ = 0;
  std::unique_ptr<ConnectionServer> server_;  // last: its handlers use everything above
};

// The reply frames as the double writes them (for tests that build variations).
std::string usbmux_reply_frame(const std::string& xml, std::uint32_t tag);

}  // namespace svt::test
