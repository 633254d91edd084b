// The phone double as a program, for tests that drive the whole program from outside
// (browser tests): serves the phone app's bridge until standard input closes or it is
// signalled, and writes every request it takes as one JSON line on standard output.
//
//   svt-fake-phone [--ip 127.0.0.2] [--port 7832] [--protocol 2] [--library tracks.json]
//                  [--container DIR]
// Its first line is {"ready":"<ip>:<port>","container":"<dir>"}.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <mutex>

#include "platform/json.hpp"
#include "tests/support/fake_phone.hpp"

int main(int argc, char** argv) {
  svt::test::FakePhoneOptions options;
  std::optional<std::string> library;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--ip") options.ip = value;
    else if (key == "--port") options.port = static_cast<std::uint16_t>(std::stoi(value));
    else if (key == "--protocol") options.protocol = std::stoi(value);
    else if (key == "--library") library = value;
    else if (key == "--container") options.container = value;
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
    std::cout << svt::Json{{"method", r.method}, {"target", r.target}, {"bodySize", r.body_size}}.dump() << std::endl;
    ++reported;
    return std::nullopt;
  });
  std::cout << svt::Json{{"ready", phone.host()}, {"container", phone.container().string()}}.dump() << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
