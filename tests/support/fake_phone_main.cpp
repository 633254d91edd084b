// The phone double as a program, for tests that drive the whole program from outside
// (browser tests): serves the phone app's bridge until standard input closes or it is
// signalled, and writes every request it takes as one JSON line on standard output.
//
//   svt-fake-phone [--ip 127.0.0.2] [--port 7832] [--protocol 2] [--library tracks.json]
//                  [--container DIR] [--usbmuxd DIR]
// With --usbmuxd it also plays the system's usbmuxd on DIR/usbmuxd, with this phone as
// its one USB device (id 1), so the program reaches it by cable too.
// Its first line is {"ready":"<ip>:<port>","container":"<dir>"} (and "usbmuxd":"<socket>").
// Each request line carries the package name of an upload ("package").
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <mutex>

#include "platform/json.hpp"
#include "tests/support/fake_phone.hpp"
#include "tests/support/fake_usbmuxd.hpp"

int main(int argc, char** argv) {
  svt::test::FakePhoneOptions options;
  std::optional<std::string> library;
  std::optional<std::string> usbmuxd_folder;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--ip") options.ip = value;
    else if (key == "--port") options.port = static_cast<std::uint16_t>(std::stoi(value));
    else if (key == "--protocol") options.protocol = std::stoi(value);
    else if (key == "--library") library = value;
    else if (key == "--container") options.container = value;
    else if (key == "--usbmuxd") usbmuxd_folder = value;
    else {
      std::cerr << "unknown option " << key << "\n";
      return 64;
    }
  }
  svt::test::FakePhone phone(options);
  if (library) {
    std::vector<svt::test::PhoneTrack> tracks;
    for (const auto& t : svt::Json::parse(std::ifstream(*library))) {
      tracks.push_back({t.at("id").get<std::string>(), t.at("title").get<std::string>(), t.at("artist").get<std::string>()});
    }
    phone.set_library(tracks);
  }
  std::mutex out;
  std::size_t reported = 0;
  phone.on_request([&](const svt::test::PhoneRequest& r) -> std::optional<svt::test::PhoneReply> {
    std::lock_guard lock(out);
    svt::Json line{{"method", r.method}, {"target", r.target}, {"bodySize", r.body_size}};
    if (auto name = r.header("X-Package-Name")) line["package"] = *name;
    std::cout << line.dump() << std::endl;
    ++reported;
    return std::nullopt;
  });
  std::optional<svt::test::FakeUsbmuxd> usbmuxd;
  svt::Json ready{{"ready", phone.host()}, {"container", phone.container().string()}};
  if (usbmuxd_folder) {
    auto address = svt::platform::parse_socket_address(phone.host());
    if (!address) {
      std::cerr << address.error() << "\n";
      return 64;
    }
    usbmuxd.emplace(std::filesystem::path(*usbmuxd_folder));
    usbmuxd->set_devices({svt::test::UsbmuxDevice{}});
    usbmuxd->route(svt::test::UsbmuxDevice{}.id, options.port, *address);
    ready["usbmuxd"] = usbmuxd->socket_path().string();
  }
  std::cout << ready.dump() << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
