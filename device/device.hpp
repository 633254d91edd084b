#pragma once
// Device sync and transport: the ways from this computer to the Sorvanta app on the
// phone, and the device commands built on them.
//
// The ways (each blocking, run on the caller's thread: a worker of the blocking pool,
// or the command thread for discover_bridge_ip):
//   usbmux.hpp      the usbmuxd tunnel to the phone's port 7832 (cable)
//   bridge_http.hpp one HTTP/1.1 exchange with the phone app's server, over a tunnel or TCP
//   discovery.hpp   finding the phone on the local network (Bonjour, beacon, subnet scan)
//   upload.hpp      a package folder sent to the phone app's "/import"
//   container.hpp   devicectl and Simulator copies into and out of the app's container
// Nothing is cached between calls; concurrent calls share nothing.
#include <cstdint>
#include <string_view>

#include "shell/module.hpp"

namespace svt::device {

// The phone app's server port, its bundle identifier and the beacon's port.
inline constexpr std::uint16_t kBridgePort = 7832;
inline constexpr std::uint16_t kBeaconPort = 7833;
inline constexpr std::string_view kBundleId = "com.sorvanta.app";

// Adds the device commands to the table (all in commands.cpp).
void register_device(shell::Registry& registry);

}  // namespace svt::device
