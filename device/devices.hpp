#pragma once
// The devices to sync with: iPhones and iPads paired with this computer (devicectl), then
// booted iOS Simulators (simctl). Never fails: a tool that is missing, fails or prints
// something unreadable adds nothing. Blocking; runs on the blocking pool.
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "shell/record.hpp"

namespace svt::device {

struct ConnectedDevice {
  std::string id;
  std::string name;
  std::string kind;  // "device" or "simulator"
  std::string platform;
  static constexpr const char* record_name = "ConnectedDevice";
  static constexpr auto fields =
      std::make_tuple(svt::field("id", &ConnectedDevice::id), svt::field("name", &ConnectedDevice::name),
                      svt::field("kind", &ConnectedDevice::kind), svt::field("platform", &ConnectedDevice::platform));
};

// The entries of each tool's JSON document (exposed for their tables of cases).
std::vector<ConnectedDevice> physical_devices_from(const Json& doc);
std::vector<ConnectedDevice> booted_simulators_from(const Json& doc);

std::vector<ConnectedDevice> list_ios_devices_blocking();

}  // namespace svt::device
