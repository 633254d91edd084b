#include "tests/support/fake_usbmuxd.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/dirs.hpp"

namespace svt::test {
namespace {

namespace fs = std::filesystem;

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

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

std::string xml_of(plist_t root) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  std::string out(xml, length);
  plist_to_xml_free(xml);
  plist_free(root);
  return out;
}

std::string result_xml(std::uint64_t number) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "MessageType", plist_new_string("Result"));
  plist_dict_set_item(dict, "Number", plist_new_uint(number));
  return xml_of(dict);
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
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "DeviceID", plist_new_uint(d.id));
    plist_dict_set_item(entry, "MessageType", plist_new_string("Attached"));
    plist_dict_set_item(entry, "Properties", props);
    plist_array_append_item(list, entry);
  }
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "DeviceList", list);
  return xml_of(root);
}

}  // namespace

std::string usbmux_reply_frame(const std::string& xml, std::uint32_t tag) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(xml.size() + 16));
  put_u32(out, 1);
  put_u32(out, 8);
  put_u32(out, tag);
  return out + xml;
}

FakeUsbmuxd::FakeUsbmuxd(std::optional<fs::path> folder) {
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
  if (path.size() >= sizeof a.sun_path) throw std::runtime_error("fake usbmuxd: socket path too long");
  std::memcpy(a.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0) {
    std::string why = std::strerror(errno);
    if (listener >= 0) ::close(listener);
    throw std::runtime_error("fake usbmuxd: " + why);
  }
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

void FakeUsbmuxd::set_env() const { ::setenv("USBMUXD_SOCKET_ADDRESS", socket_path_.c_str(), 1); }

void FakeUsbmuxd::set_devices(std::vector<UsbmuxDevice> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

void FakeUsbmuxd::route(std::uint64_t device_id, std::uint16_t port, const platform::SocketAddress& to) {
  std::lock_guard lock(mutex_);
  routes_.push_back(Route{device_id, port, to});
}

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

void FakeUsbmuxd::clear_records() {
  std::lock_guard lock(mutex_);
  messages_.clear();
  connections_ = 0;
}

void FakeUsbmuxd::serve(int fd) {
  auto wait_for_stop = [&] {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopping_; });
  };
  for (;;) {
    char header[16];
    if (!recv_exact(fd, header, 16)) break;
    UsbmuxMessage m;
    m.length = get_u32(header);
    m.version = get_u32(header + 4);
    m.type = get_u32(header + 8);
    m.tag = get_u32(header + 12);
    std::size_t payload = m.length > 16 ? m.length - 16 : 0;
    if (payload > (16u << 20)) break;
    m.payload.resize(payload);
    if (!recv_exact(fd, m.payload.data(), payload)) break;
    m.raw = std::string(header, 16) + m.payload;
    plist_t root = nullptr;
    plist_from_xml(m.payload.data(), static_cast<std::uint32_t>(m.payload.size()), &root);
    m.plist = root ? to_json(root) : Json(nullptr);
    if (root) plist_free(root);
    std::string type = m.plist.is_object() && m.plist.contains("MessageType") && m.plist["MessageType"].is_string()
                           ? m.plist["MessageType"].get<std::string>()
                           : "";
    std::uint32_t tag = m.tag;
    Json plist = m.plist;
    UsbmuxReplyScript script;
    std::vector<UsbmuxDevice> devices;
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(m));
      script = type == "Connect" ? connect_script_ : list_script_;
      devices = devices_;
    }
    cv_.notify_all();

    if (type != "ListDevices" && type != "Connect") {
      if (!send_all(fd, usbmux_reply_frame(result_xml(1), tag))) break;
      continue;
    }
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
      if (!send_all(fd, usbmux_reply_frame(devices_xml(devices), tag))) break;
      continue;
    }

    // Connect: the port travels with its two bytes swapped.
    std::uint64_t device = plist.value("DeviceID", std::uint64_t{0});
    auto wire_port = static_cast<std::uint16_t>(plist.value("PortNumber", std::uint64_t{0}));
    auto port = static_cast<std::uint16_t>((wire_port >> 8) | (wire_port << 8));
    bool known = false;
    for (const auto& d : devices) known = known || d.id == device;
    std::optional<platform::SocketAddress> to;
    {
      std::lock_guard lock(mutex_);
      for (const auto& r : routes_) {
        if (r.device == device && r.port == port) to = r.to;
      }
    }
    std::optional<platform::Socket> phone;
    std::uint64_t number = known ? 3 : 2;
    if (known && to) {
      auto connected = platform::connect_tcp(*to, std::chrono::seconds(2));
      if (connected) {
        phone.emplace(std::move(*connected));
        number = 0;
      }
    }
    if (script.number) number = *script.number;
    if (!send_all(fd, usbmux_reply_frame(result_xml(number), tag))) break;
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
    relay(fd, phone_fd);
    {
      std::lock_guard lock(mutex_);
      --open_tunnels_;
    }
    server_->close(phone_fd);
    break;
  }
  // Seen from the client: the end of its connection comes when it closes its side.
  char sink[4096];
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  {
    std::lock_guard lock(mutex_);
    --open_clients_;
  }
  cv_.notify_all();
}

}  // namespace svt::test
