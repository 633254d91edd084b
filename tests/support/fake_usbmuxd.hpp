#pragma once
// A double of the system's usbmuxd on a Unix-domain socket, for tests and benchmarks.
//
// It speaks the framing of usbmuxd (16-byte little-endian header, XML property list),
// parses every request with libplist and answers with libplist's own XML, as the real
// service does: "ListDevices" with the scripted devices (each one's properties in a dict
// of its own, "ConnectionType" "USB" or "Network"), "Connect" with a "Result" message
// whose "Number" is 0 when the device is known and its route connects, 2 for an unknown
// device and 3 when the phone refuses. A device on the network is listed with its address
// and has no routes: clients reach it there, not through the double. After a successful Connect the connection carries
// the bytes of a TCP connection to the routed address (a FakePhone), both ways.
// Every message received is recorded with its raw bytes; replies can be replaced by raw
// bytes, stalled, or cut by closing the connection.
//
// It also keeps the pair records of libusbmuxd's messages, as the real service keeps
// them in its folder: "ReadBUID" answers the host's SystemBUID, "ReadPairRecord" the
// stored record ("PairRecordData", or a Result of 2 when there is none),
// "SavePairRecord" and "DeletePairRecord" store and drop one (Result 0). Anything else
// gets a Result of 1, as the real service answers a command it does not know.
//
// Thread-safe. USBMUXD_SOCKET_ADDRESS is what points the program and libimobiledevice at
// it (set_env()).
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
  // A device on the network: "NetworkAddress" in its properties, as a BSD socket address
  // (length, family, port, IPv4 address), which libimobiledevice connects to directly.
  std::optional<platform::SocketAddress> network_address;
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
  // "UNIX:<socket path>": the form libusbmuxd reads (a bare value is a TCP address to it).
  std::string address() const { return "UNIX:" + socket_path_.string(); }
  // Sets USBMUXD_SOCKET_ADDRESS to address().
  void set_env() const;

  void set_devices(std::vector<UsbmuxDevice> devices);
  // One device more (or in place of the one with its id), and one device gone with its
  // routes; tunnels already open stay as they are.
  void add_device(UsbmuxDevice device);
  void remove_device(std::uint64_t device_id);
  // Connect to (device, port) goes to this TCP address.
  void route(std::uint64_t device_id, std::uint16_t port, const platform::SocketAddress& to);
  // The pair records served, by UDID: the record's property list as bytes (XML).
  void set_pair_record(const std::string& udid, std::string record);
  void remove_pair_record(const std::string& udid);
  std::optional<std::string> pair_record(const std::string& udid);
  void set_system_buid(std::string buid);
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
  // The answer to a pair-record message, or nothing when the message is none of those.
  std::optional<std::string> pair_reply(const std::string& type, const std::string& payload);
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
  std::map<std::string, std::string> pair_records_;
  std::string system_buid_ = "3F1E8C52-7A0B-4D29-9C61-5B2E8D4A7F03";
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

// The XML text of a libplist node (a plist_t), which it frees.
std::string plist_xml_text(void* root);

// The reply frames as the double writes them (for tests that build variations).
std::string usbmux_reply_frame(const std::string& xml, std::uint32_t tag);

}  // namespace svt::test
