/*
 * Builds the device list from two xcrun tools, one run after the other. tool_json turns each run
 * into a JSON document, or null on failure, and the two readers pick out the usable entries;
 * list_ios_devices_blocking joins them with phones first. The readers check each level's type
 * before going deeper, so an unexpected shape yields fewer entries rather than an error.
 */
#include "device/devices.hpp"

#include <algorithm>

#include "device/container.hpp"
#include "text/text.hpp"
#include "platform/json_reader.hpp"

namespace svt::device {
namespace {

// The text at a path of keys, when every step is there and the last is a text.
const std::string* text_at(const Json& v, std::initializer_list<const char*> keys) {
  const Json* at = &v;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  // Points into the caller's document, so it is valid only while that document lives unchanged.
  return at->is_string() ? &at->get_ref<const std::string&>() : nullptr;
}

// A tool's standard output as JSON, or null when the run failed in any way.
Json tool_json(const std::vector<std::string>& args) {
  auto ran = run_xcrun(args);
  if (!ran || !ran->success()) return nullptr;
  // Bounded nesting, as every reader of outside JSON: a deep output must not take the
  // stack down.
  auto doc = parse_json(ran->out);
  // Null is not an object, so both readers turn it into an empty list.
  return doc ? std::move(*doc) : Json(nullptr);
}

}  // namespace

std::vector<ConnectedDevice> physical_devices_from(const Json& doc) {
  std::vector<ConnectedDevice> out;
  // The key must be known to exist before it is indexed: operator[] on a const Json has no defined
  // result for a missing one.
  if (!doc.is_object() || !doc.contains("result") || !doc["result"].is_object()) return out;
  const Json& result = doc["result"];
  auto devices = result.find("devices");
  if (devices == result.end() || !devices->is_array()) return out;
  for (const Json& d : *devices) {
    const std::string* type = text_at(d, {"hardwareProperties", "deviceType"});
    std::string device_type = type ? *type : std::string();
    const std::string* pairing = text_at(d, {"connectionProperties", "pairingState"});
    // Case-sensitive: "iPhone" passes, "iphone" and "appleWatch" do not.
    bool apple_handheld = device_type.find("iPhone") != std::string::npos || device_type.find("iPad") != std::string::npos;
    if (!apple_handheld || !pairing || *pairing != "paired") continue;
    const std::string* udid = text_at(d, {"hardwareProperties", "udid"});
    const std::string* name = text_at(d, {"deviceProperties", "name"});
    // One incomplete entry is skipped; the others still count.
    if (!udid || !name) continue;
    out.push_back({*udid, *name, "device", "iOS"});
  }
  return out;
}

std::vector<ConnectedDevice> booted_simulators_from(const Json& doc) {
  std::vector<ConnectedDevice> out;
  if (!doc.is_object()) return out;
  auto runtimes = doc.find("devices");
  if (runtimes == doc.end() || !runtimes->is_object()) return out;
  std::vector<std::string> keys;
  for (auto it = runtimes->begin(); it != runtimes->end(); ++it) keys.push_back(it.key());
  // Makes the order independent of the tool's output. It compares text, not versions: "iOS-9"
  // would come after "iOS-17".
  std::sort(keys.begin(), keys.end());  // by bytes
  for (const std::string& key : keys) {
    const Json& list = (*runtimes)[key];
    // Lowercasing lets "IOS-lower" through as well, while "tvOS-17" and "watchOS" keys contain no
    // "ios".
    if (text::unicode_lower(key).find("ios") == std::string::npos || !list.is_array()) continue;
    for (const Json& sim : list) {
      const std::string* state = text_at(sim, {"state"});
      if (!state || *state != "Booted") continue;
      const std::string* udid = text_at(sim, {"udid"});
      const std::string* name = text_at(sim, {"name"});
      if (!udid || !name) continue;
      // The runtime key becomes the platform, and the suffix tells a simulator from a phone of the
      // same name.
      out.push_back({*udid, *name + " (Sim)", "simulator", key});
    }
  }
  return out;
}

std::vector<ConnectedDevice> list_ios_devices_blocking() {
  auto devices = physical_devices_from(tool_json({"devicectl", "list", "devices", "--json-output", "-"}));
  auto sims = booted_simulators_from(tool_json({"simctl", "list", "devices", "booted", "--json"}));
  devices.insert(devices.end(), sims.begin(), sims.end());
  return devices;
}

}  // namespace svt::device
