#pragma once
// Carrying a package or patch folder to the phone outside a sync session: the Simulator's
// container for a simulator, else every way the desktop knows in a fixed order (cable,
// the address given, Bonjour, the phone's library index, the beacon, the subnet scan,
// devicectl) until one takes it. Blocking; runs on the blocking pool, shares nothing.
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace svt::device {

inline constexpr const char* kNoWayText =
    "No se pudo transferir — abre Sorvanta en el iPhone y conecta el cable USB o la misma red WiFi";

// The answer of the way that took the folder ("Staging/{}" or "Documents/{}").
tl::expected<std::string, std::string> transfer_bundle_via_bridge(const std::string& dir,
                                                                  const std::optional<std::string>& phone_ip,
                                                                  const std::optional<std::string>& device_id);

// `kind` exactly "simulator" copies into the Simulator's container; any other kind runs
// the order above with the device id.
tl::expected<std::string, std::string> deliver_folder(const std::string& dir, const std::string& device_id,
                                                      const std::string& kind,
                                                      const std::optional<std::string>& phone_ip);

}  // namespace svt::device
