#pragma once
// The phone app's library as the desktop reads it: the bridge's "/library" list of
// tracks, and "library_index.json" in the app's Documents folder. Also the bridge
// requests that read and edit it (cable, then the address given, then the network).
// Blocking; runs on the blocking pool; each request opens and closes its own connections.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "shell/record.hpp"

namespace svt::device {

struct DeviceTrack {
  std::string id;
  std::string title;
  std::string artist;
  static constexpr const char* record_name = "DeviceTrack";
  static constexpr auto fields = std::make_tuple(svt::field("id", &DeviceTrack::id),
                                                 svt::field("title", &DeviceTrack::title),
                                                 svt::field("artist", &DeviceTrack::artist));
};

struct LibraryIndex {
  std::vector<std::string> track_ids;
  std::optional<std::string> bridge_ip;
  static constexpr const char* record_name = "LibraryIndex";
  static constexpr auto fields = std::make_tuple(svt::field("trackIds", &LibraryIndex::track_ids),
                                                 svt::field("bridgeIp", &LibraryIndex::bridge_ip));
};

inline constexpr const char* kNoBridgeText =
    "ViridaZariru no disponible — abre Sorvanta en el iPhone y conecta el cable o la misma red WiFi";

// One request without a body to the phone app's server by the first way that reaches
// it; the reply body, or an error text.
tl::expected<std::string, std::string> bridge_request(std::string_view method, std::string_view path,
                                                      const std::optional<std::string>& manual_ip);

bool ping_bridge(const std::optional<std::string>& phone_ip);
tl::expected<LibraryIndex, std::string> query_ios_library(const std::string& device_id, const std::string& kind,
                                                          const std::optional<std::string>& phone_ip);
tl::expected<std::vector<DeviceTrack>, std::string> get_device_library(const std::string& kind,
                                                                       const std::optional<std::string>& phone_ip);
tl::expected<void, std::string> delete_device_track(const std::string& kind,
                                                    const std::optional<std::string>& phone_ip,
                                                    const std::string& track_id);

}  // namespace svt::device
