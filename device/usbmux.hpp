#pragma once
// The usbmuxd tunnel: asks the system's usbmuxd for the attached devices, picks the first
// one attached over USB and has usbmuxd connect a fresh socket to a port of the phone.
// The answered socket then carries the raw bytes of that TCP connection.
//
// The socket is /var/run/usbmuxd, or USBMUXD_SOCKET_ADDRESS when set (a path, optionally
// written "UNIX:<path>"). Every call opens its own two connections; nothing is kept.
// Blocking; safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/socket.hpp"

namespace svt::device {

// The tunnel as the callers hold it: a byte stream read through a BufferedReader
// (platform/socket.hpp), written whole, closed when dropped. A TCP connection to the
// phone over Wi-Fi is the same type.
using ReadWrite = platform::Socket;

// The usbmuxd socket's path.
std::string usbmux_socket_path();

// Header (total length, version 1, type 8, tag; little-endian) followed by the payload.
std::string usbmux_frame(std::string_view payload, std::uint32_t tag);
// The two requests' payloads (XML property lists on one line).
std::string usbmux_list_devices_plist();
std::string usbmux_connect_plist(std::uint64_t device_id, std::uint16_t port);
// One reply's payload read with exact reads on the descriptor, or an error text
// ("usbmuxd recv: {}", "usbmuxd body: {}", "usbmuxd utf8: {}").
tl::expected<std::string, std::string> usbmux_recv_plist(ReadWrite& stream);
// The unsigned integer of the first "<integer>" after "<key>{name}</key>".
std::optional<std::uint64_t> plist_int(std::string_view text, std::string_view key);

// The connected tunnel (read time-out 5 s, write time-out 60 s), or an error text.
tl::expected<ReadWrite, std::string> usbmux_open_tunnel(std::uint16_t port);

}  // namespace svt::device
