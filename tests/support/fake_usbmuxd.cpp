/*
 * Plays usbmuxd on a Unix socket: server_ hands each accepted connection to serve(), which reads
 * framed requests, records them and answers from the state the test has set. List and pair-record
 * requests can follow one another on a connection, while a Connect ends the exchange and, when it
 * succeeds, turns the connection into a tunnel run by relay(). The test's calls and the connection
 * handlers share all state under mutex_, and cv_ wakes those waiting for a count or for the
 * shutdown. No network call is made with mutex_ held, so a slow client does not hold up the
 * others.
 */
#include "tests/support/fake_usbmuxd.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "platform/dirs.hpp"

namespace svt::test {
namespace {

namespace fs = std::filesystem;

// Starts at the highest byte, as the number is little-endian: 10 00 00 00 in hex gives 16. The
// cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the result.
std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Node types without a case here, data among them, become null. Keys and strings come from
// libplist as copies to be freed, while the child nodes still belong to their parent and must not
// be.
Json to_json(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      Json out = Json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        if (value == nullptr) break;
        out[key] = to_json(value);
        std::free(key);
      }
      std::free(it);
      return out;
    }
    case PLIST_ARRAY: {
      Json out = Json::array();
      for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) out.push_back(to_json(plist_array_get_item(node, i)));
      return out;
    }
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      Json out = s ? std::string(s) : std::string();
      std::free(s);
      return out;
    }
    case PLIST_UINT: {
      std::uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return v;
    }
    case PLIST_BOOLEAN: {
      std::uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return v != 0;
    }
    default:
      return nullptr;
  }
}

std::string make_result_xml(std::uint64_t number) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "MessageType", plist_new_string("Result"));
  plist_dict_set_item(dict, "Number", plist_new_uint(number));
  return plist_xml_text(dict);
}

// The replies the double gives are few: each is written once.
const std::string& result_xml(std::uint64_t number) {
  static std::mutex mutex;
  static std::map<std::uint64_t, std::string> made;
  std::lock_guard lock(mutex);
  auto it = made.find(number);
  if (it == made.end()) it = made.emplace(number, make_result_xml(number)).first;
  // Entries are never erased and a map does not move its nodes, so the reference stays good after
  // the lock is released.
  return it->second;
}

std::string devices_xml(const std::vector<UsbmuxDevice>& devices) {
  plist_t list = plist_new_array();
  for (const auto& d : devices) {
    plist_t props = plist_new_dict();
    plist_dict_set_item(props, "ConnectionSpeed", plist_new_uint(480000000));
    plist_dict_set_item(props, "ConnectionType", plist_new_string(d.connection.c_str()));
    if (d.with_id_in_properties) plist_dict_set_item(props, "DeviceID", plist_new_uint(d.id));
    plist_dict_set_item(props, "LocationID", plist_new_uint(0));
    plist_dict_set_item(props, "ProductID", plist_new_uint(4776));
    plist_dict_set_item(props, "SerialNumber", plist_new_string(d.serial.c_str()));
    if (d.network_address && d.network_address->storage.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&d.network_address->storage);
      // Built by hand because the BSD layout starts with a length byte, which Linux's sockaddr_in
      // lacks. Port and address are already in network order and are copied as they are: port 7832
      // gives 1E 98 in hex at offset 2. The last eight bytes stay zero.
      char bsd[16] = {16, AF_INET};
      std::memcpy(bsd + 2, &in->sin_port, 2);
      std::memcpy(bsd + 4, &in->sin_addr, 4);
      plist_dict_set_item(props, "NetworkAddress", plist_new_data(bsd, sizeof bsd));
    }
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "DeviceID", plist_new_uint(d.id));
    plist_dict_set_item(entry, "MessageType", plist_new_string("Attached"));
    plist_dict_set_item(entry, "Properties", props);
    plist_array_append_item(list, entry);
  }
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "DeviceList", list);
  return plist_xml_text(root);
}

}  // namespace

// Freeing the root frees the whole tree, as containers own the nodes set into them; the caller
// must not use any of it afterwards.
std::string plist_xml_text(void* root) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(root), &xml, &length);
  std::string out(xml, length);
  plist_to_xml_free(xml);
  plist_free(static_cast<plist_t>(root));
  return out;
}

// The length counts the header too, so 100 bytes of XML give 116. The words stand in the order
// serve() reads them, and the tag repeats the request's so that the client can match the two.
std::string usbmux_reply_frame(const std::string& xml, std::uint32_t tag) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(xml.size() + 16));
  put_u32(out, 1);
  put_u32(out, 8);
  put_u32(out, tag);
  return out + xml;
}

FakeUsbmuxd::FakeUsbmuxd(std::optional<fs::path> folder) : devices_xml_(devices_xml({})) {
  if (folder) {
    folder_ = *folder;
  } else {
    auto base = platform::private_temp_dir();
    if (!base) throw std::runtime_error("fake usbmuxd: " + base.error());
    std::string pattern = (*base / "svt_usbmuxd_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("fake usbmuxd: mkdtemp failed");
    folder_ = pattern;
    owns_folder_ = true;
  }
  socket_path_ = folder_ / "usbmuxd";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = socket_path_.string();
  // A path as long as sun_path is refused as well, since one byte must remain for the closing zero
  // that the cleared struct supplies.
  if (path.size() >= sizeof a.sun_path) throw std::runtime_error("fake usbmuxd: socket path too long");
  std::memcpy(a.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0) {
    std::string why = std::strerror(errno);
    if (listener >= 0) ::close(listener);
    throw std::runtime_error("fake usbmuxd: " + why);
  }
  // Started last, because a handler may run at once and uses the other members. Both counts go up
  // before the first read, so a client that sends nothing is counted too.
  server_ = std::make_unique<ConnectionServer>(listener, [this](int fd, const platform::SocketAddress&) {
    {
      std::lock_guard lock(mutex_);
      ++connections_;
      ++open_clients_;
    }
    cv_.notify_all();
    serve(fd);
  });
}

// stopping_ is set before the server is stopped because a stalled handler waits for nothing else.
// Setting it under the lock keeps a handler from missing the wake-up between its check and its
// sleep.
FakeUsbmuxd::~FakeUsbmuxd() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  ::unlink(socket_path_.c_str());
  if (owns_folder_) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

void FakeUsbmuxd::set_env() const { ::setenv("USBMUXD_SOCKET_ADDRESS", address().c_str(), 1); }

// The XML is made before locking, as it needs only the argument. List and XML then change under
// one lock, so a request sees a matching pair.
void FakeUsbmuxd::set_devices(std::vector<UsbmuxDevice> devices) {
  std::string xml = devices_xml(devices);
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
  devices_xml_ = std::move(xml);
}

// A device with a known id is replaced and moves to the end of the list; its routes stay, unlike
// in remove_device().
void FakeUsbmuxd::add_device(UsbmuxDevice device) {
  std::lock_guard lock(mutex_);
  std::erase_if(devices_, [&](const UsbmuxDevice& d) { return d.id == device.id; });
  devices_.push_back(std::move(device));
  devices_xml_ = devices_xml(devices_);
}

void FakeUsbmuxd::remove_device(std::uint64_t device_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(devices_, [&](const UsbmuxDevice& d) { return d.id == device_id; });
  std::erase_if(routes_, [&](const Route& r) { return r.device == device_id; });
  devices_xml_ = devices_xml(devices_);
}

void FakeUsbmuxd::set_pair_record(const std::string& udid, std::string record) {
  std::lock_guard lock(mutex_);
  pair_records_[udid] = std::move(record);
}

void FakeUsbmuxd::remove_pair_record(const std::string& udid) {
  std::lock_guard lock(mutex_);
  pair_records_.erase(udid);
}

std::optional<std::string> FakeUsbmuxd::pair_record(const std::string& udid) {
  std::lock_guard lock(mutex_);
  auto it = pair_records_.find(udid);
  if (it == pair_records_.end()) return std::nullopt;
  return it->second;
}

void FakeUsbmuxd::set_system_buid(std::string buid) {
  std::lock_guard lock(mutex_);
  system_buid_ = std::move(buid);
}

// Takes mutex_ itself, so it must be called without it. A type it does not handle gives nullopt,
// which serve() turns into a Result of 1.
std::optional<std::string> FakeUsbmuxd::pair_reply(const std::string& type, const std::string& payload) {
  if (type != "ReadBUID" && type != "ReadPairRecord" && type != "SavePairRecord" && type != "DeletePairRecord") {
    return std::nullopt;
  }
  // The record travels as a data node, which the recorded JSON leaves out: read it here.
  plist_t root = nullptr;
  plist_from_xml(payload.data(), static_cast<std::uint32_t>(payload.size()), &root);
  std::string id;
  // Kept apart from an empty value: a record of no bytes can be saved, a message without the data
  // node cannot.
  std::optional<std::string> data;
  if (root) {
    if (plist_t node = plist_dict_get_item(root, "PairRecordID"); node && plist_get_node_type(node) == PLIST_STRING) {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      if (s) id = s;
      std::free(s);
    }
    if (plist_t node = plist_dict_get_item(root, "PairRecordData"); node && plist_get_node_type(node) == PLIST_DATA) {
      char* bytes = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      data = std::string(bytes ? bytes : "", static_cast<std::size_t>(length));
      std::free(bytes);
    }
    plist_free(root);
  }
  std::lock_guard lock(mutex_);
  if (type == "ReadBUID") {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "BUID", plist_new_string(system_buid_.c_str()));
    return plist_xml_text(dict);
  }
  if (type == "ReadPairRecord") {
    auto it = pair_records_.find(id);
    if (it == pair_records_.end()) return result_xml(2);
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "PairRecordData", plist_new_data(it->second.data(), it->second.size()));
    return plist_xml_text(dict);
  }
  if (type == "SavePairRecord") {
    if (id.empty() || !data) return result_xml(1);
    pair_records_[id] = *data;
    return result_xml(0);
  }
  // Deleting a record that is not there also answers 0.
  pair_records_.erase(id);
  return result_xml(0);
}

// Routes are only appended and serve() takes the last match, so a later call for the same device
// and port wins.
void FakeUsbmuxd::route(std::uint64_t device_id, std::uint16_t port, const platform::SocketAddress& to) {
  std::lock_guard lock(mutex_);
  routes_.push_back(Route{device_id, port, to});
}

// Stays in force for each later ListDevices, also on connections already open, until another
// script replaces it; a default-made one brings the normal reply back.
void FakeUsbmuxd::script_list(UsbmuxReplyScript script) {
  std::lock_guard lock(mutex_);
  list_script_ = std::move(script);
}

void FakeUsbmuxd::script_connect(UsbmuxReplyScript script) {
  std::lock_guard lock(mutex_);
  connect_script_ = std::move(script);
}

std::vector<UsbmuxMessage> FakeUsbmuxd::messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::size_t FakeUsbmuxd::connections() {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t FakeUsbmuxd::open_tunnels() {
  std::lock_guard lock(mutex_);
  return open_tunnels_;
}

std::size_t FakeUsbmuxd::open_connections() {
  std::lock_guard lock(mutex_);
  return open_clients_;
}

bool FakeUsbmuxd::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return connections_ >= n; });
}

bool FakeUsbmuxd::wait_all_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return open_clients_ == 0; });
}

// The open counts are left alone: they follow live connections, and serve() would take them below
// zero if they were reset here.
void FakeUsbmuxd::clear_records() {
  std::lock_guard lock(mutex_);
  messages_.clear();
  connections_ = 0;
}

// Each way out of the loop must lead to the code after it, which lowers open_clients_; a return
// from inside would leave wait_all_closed() waiting until its timeout.
void FakeUsbmuxd::serve(int fd) {
  auto wait_for_stop = [&] {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopping_; });
  };
  // What came in and is not taken yet: a message is read whole in as few reads as its
  // arrival allows, and whatever follows a Connect belongs to the tunnel.
  std::string in;
  bool client_ended = false;  // its stream has ended: nothing is left to wait for
  // Reads until in holds at least want bytes, and may take in more, which stay there for the next
  // message or the tunnel. False means the stream ended or failed, and only an end sets
  // client_ended.
  auto fill = [&](std::size_t want) {
    thread_local std::vector<char> buf(1 << 16);
    while (in.size() < want) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        client_ended = n == 0;
        return false;
      }
      in.append(buf.data(), static_cast<std::size_t>(n));
    }
    return true;
  };
  for (;;) {
    if (!fill(16)) break;
    UsbmuxMessage m;
    m.length = get_u32(in.data());
    m.version = get_u32(in.data() + 4);
    m.type = get_u32(in.data() + 8);
    m.tag = get_u32(in.data() + 12);
    // The length includes the header: 116 means 100 bytes of payload, and anything up to 16 means
    // none. A payload above 16 MiB drops the connection before it is read.
    std::size_t payload = m.length > 16 ? m.length - 16 : 0;
    if (payload > (16u << 20)) break;
    if (!fill(16 + payload)) break;
    m.raw = in.substr(0, 16 + payload);
    m.payload = in.substr(16, payload);
    in.erase(0, 16 + payload);
    m.plist = parsed(m.payload);
    std::string type = m.plist.is_object() && m.plist.contains("MessageType") && m.plist["MessageType"].is_string()
                           ? m.plist["MessageType"].get<std::string>()
                           : "";
    std::uint32_t tag = m.tag;
    std::uint64_t device = 0;
    // Still in the client's swapped form: port 7832 (0x1E98) arrives as 38942 (0x981E). Routes
    // hold the plain port, so it is swapped back before they are searched.
    std::uint16_t wire_port = 0;
    if (type == "Connect") {
      device = m.plist.value("DeviceID", std::uint64_t{0});
      wire_port = static_cast<std::uint16_t>(m.plist.value("PortNumber", std::uint64_t{0}));
    }
    std::string other_payload = type == "ListDevices" || type == "Connect" ? std::string() : m.payload;
    UsbmuxReplyScript script;
    std::string list_reply;
    bool known = false;
    {
      // Script, device list and known are taken under one lock, so they belong to the same moment.
      // The message is recorded before the answer goes out, so a client that has its reply finds
      // the request in messages(). After the move m is spent, hence the copies above.
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(m));
      script = type == "Connect" ? connect_script_ : list_script_;
      if (type == "ListDevices") list_reply = devices_xml_;
      for (const auto& d : devices_) known = known || d.id == device;
    }
    cv_.notify_all();

    if (type != "ListDevices" && type != "Connect") {
      auto reply = pair_reply(type, other_payload);
      if (!send_all(fd, usbmux_reply_frame(reply ? *reply : result_xml(1), tag))) break;
      continue;
    }
    // The first setting that applies wins: stall, then close, then raw, then number. A stalled
    // connection stays counted as open until the destructor runs, even if the client leaves.
    if (script.stall) {
      wait_for_stop();
      break;
    }
    if (script.close) break;
    if (script.raw) {
      if (!send_all(fd, *script.raw) || type == "ListDevices") break;
      // After a Connect the connection is no longer usbmuxd's: take what comes, answer nothing.
      char sink[4096];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      break;
    }
    if (type == "ListDevices") {
      if (!send_all(fd, usbmux_reply_frame(list_reply, tag))) break;
      continue;
    }

    // Connect: the port travels with its two bytes swapped.
    auto port = static_cast<std::uint16_t>((wire_port >> 8) | (wire_port << 8));
    std::optional<platform::SocketAddress> to;
    {
      std::lock_guard lock(mutex_);
      for (const auto& r : routes_) {
        if (r.device == device && r.port == port) to = r.to;
      }
    }
    std::optional<platform::Socket> phone;
    // A known device without a route is answered with 3, just like one whose phone refuses; 0 is
    // set only once the connection stands.
    std::uint64_t number = known ? 3 : 2;
    if (known && to) {
      auto connected = platform::connect_tcp(*to, std::chrono::seconds(2));
      if (connected) {
        // Bytes go on as they come, as over the cable: no waiting to fill a packet.
        int one = 1;
        ::setsockopt(connected->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        phone.emplace(std::move(*connected));
        number = 0;
      }
    }
    if (script.number) number = *script.number;
    if (!send_all(fd, usbmux_reply_frame(result_xml(number), tag))) break;
    // A scripted 0 without a phone behind it tells the client of success and then ends the
    // connection; a scripted failure gives up a phone that did connect.
    if (number != 0 || !phone) break;
    int phone_fd = phone->release();
    if (!server_->track(phone_fd)) {
      ::close(phone_fd);
      break;
    }
    {
      std::lock_guard lock(mutex_);
      ++open_tunnels_;
    }
    // in may already hold bytes the client sent right behind its Connect; handing them over keeps
    // them from being lost.
    client_ended = relay(fd, phone_fd, in);
    {
      std::lock_guard lock(mutex_);
      --open_tunnels_;
    }
    server_->close(phone_fd);
    break;
  }
  // Seen from the client: the end of its connection comes when it closes its side.
  if (!client_ended) {
    // Only the sending side is shut, so the client can still read the last reply before it sees
    // the end.
    char sink[4096];
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }
  {
    std::lock_guard lock(mutex_);
    --open_clients_;
  }
  cv_.notify_all();
}

// Parsing happens between the two locks, so two handlers may parse the same text at once; the
// first entry stays and both return equal values. Text that does not parse is remembered as null.
Json FakeUsbmuxd::parsed(const std::string& payload) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = parsed_.find(payload); it != parsed_.end()) return it->second;
  }
  plist_t root = nullptr;
  plist_from_xml(payload.data(), static_cast<std::uint32_t>(payload.size()), &root);
  Json out = root ? to_json(root) : Json(nullptr);
  if (root) plist_free(root);
  std::lock_guard lock(mutex_);
  // The same few requests come again and again; a test's odd ones are few.
  if (parsed_.size() >= 64) parsed_.clear();
  parsed_.emplace(payload, out);
  return out;
}

}  // namespace svt::test
