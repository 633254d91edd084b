/*
 * Opens a TCP connection to a port of the phone by way of usbmuxd and hands it over as a plain
 * socket. usbmux_open_tunnel uses two connections: the first fetches the device list, the second
 * sends the Connect for the USB device found there and, once the reply says 0, becomes the tunnel.
 * Requests are XML property lists behind a 16-byte header. Replies are searched as text, not
 * parsed as XML. A failing step ends the call with its error text, and the sockets close as they
 * go out of scope.
 */
#include "device/usbmux.hpp"

#include <cstdlib>

#include "platform/env.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "platform/text_codec.hpp"
#include "platform/utf8.hpp"

namespace svt::device {
namespace {

// Leaves the plist element open; the two request builders close it.
constexpr std::string_view kPrologue =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"
    "<plist version=\"1.0\">";

// The tags number the two requests; the tag of a reply is not compared with them.
constexpr std::uint32_t kTagList = 1;
constexpr std::uint32_t kTagConnect = 2;

// Shifts instead of copying memory, so the result does not depend on the host's byte order: 287
// (0x11F) becomes 1F 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Needs at least four bytes. The cast keeps bytes from 0x80 up from being sign-extended into the
// higher ones.
std::uint32_t get_u32(std::string_view s) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

std::string usbmux_socket_path() {
  auto env = platform::env_text("USBMUXD_SOCKET_ADDRESS");
  if (!env) return "/var/run/usbmuxd";
  std::string_view v(*env);
  if (v.substr(0, 5) == "UNIX:") v.remove_prefix(5);
  return std::string(v);
}

std::string usbmux_frame(std::string_view payload, std::uint32_t tag) {
  std::string out;
  out.reserve(payload.size() + 16);
  // The length counts the header too: a payload of 271 bytes gives 287.
  put_u32(out, static_cast<std::uint32_t>(payload.size() + 16));
  put_u32(out, 1);
  put_u32(out, 8);
  put_u32(out, tag);
  out.append(payload);
  return out;
}

std::string usbmux_list_devices_plist() {
  return std::string(kPrologue) +
         "<dict><key>MessageType</key><string>ListDevices</string><key>ProgName</key><string>SVT</string></dict></plist>";
}

// Writes the port as given, so the caller passes it with its bytes already swapped.
std::string usbmux_connect_plist(std::uint64_t device_id, std::uint16_t port) {
  return std::string(kPrologue) + "<dict><key>DeviceID</key><integer>" + std::to_string(device_id) +
         "</integer><key>MessageType</key><string>Connect</string><key>PortNumber</key><integer>" +
         std::to_string(port) + "</integer><key>ProgName</key><string>SVT</string></dict></plist>";
}

tl::expected<std::string, std::string> usbmux_recv_plist(ReadWrite& stream) {
  // Exact reads on the descriptor: after a Connect reply the same socket carries the
  // phone's bytes, which no buffered reader may take in advance.
  auto header = stream.read_exact(16);
  if (!header) return tl::unexpected("usbmuxd recv: " + header.error());
  std::uint32_t total = get_u32(*header);
  // A total below 16 would wrap around in the subtraction; it is read as an empty payload instead.
  std::size_t length = total < 16 ? 0 : total - 16;
  auto body = stream.read_exact(length);
  if (!body) return tl::unexpected("usbmuxd body: " + body.error());
  if (auto bad = utf8_error_text(*body)) return tl::unexpected("usbmuxd utf8: " + *bad);
  return std::move(*body);
}

// Takes the next "<integer>" anywhere after the key, even past another value, so a caller with
// several dictionaries must cut the text down first.
std::optional<std::uint64_t> plist_int(std::string_view text, std::string_view key) {
  std::string marker = "<key>" + std::string(key) + "</key>";
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto open = text.find("<integer>", at + marker.size());
  if (open == std::string_view::npos) return std::nullopt;
  open += 9;
  auto close = text.find("</integer>", open);
  if (close == std::string_view::npos) return std::nullopt;
  return platform::parse_u64(trim_unicode_view(text.substr(open, close - open)));
}

tl::expected<ReadWrite, std::string> usbmux_open_tunnel(std::uint16_t port) {
  std::string path = usbmux_socket_path();
  auto listing = platform::connect_unix(path);
  if (!listing) return tl::unexpected("usbmuxd socket: " + listing.error());
  // The list is asked for before the second connection is made, so that usbmuxd answers
  // while it is made; a failed second connection is still told before a failed request.
  auto asked = listing->write_all(usbmux_frame(usbmux_list_devices_plist(), kTagList));
  auto tunnel = platform::connect_unix(path);
  if (!tunnel) return tl::unexpected("usbmuxd connect socket: " + tunnel.error());
  listing->set_read_timeout(std::chrono::seconds(2));
  tunnel->set_read_timeout(std::chrono::seconds(5));
  tunnel->set_write_timeout(std::chrono::seconds(60));

  if (!asked) return tl::unexpected(asked.error());
  auto list = usbmux_recv_plist(*listing);
  if (!list) return tl::unexpected(list.error());

  // Each attached device's properties stand in a dictionary of their own; the first one
  // marked USB is the phone on the cable.
  std::optional<std::uint64_t> device_id;
  std::string_view rest(*list);
  bool found_usb = false;
  // Looks at the text between one "<dict>" and the next. After the last one, next is npos and
  // substr returns the whole remainder, so that piece is checked before the loop ends.
  for (;;) {
    auto next = rest.find("<dict>");
    std::string_view segment = rest.substr(0, next);
    if (segment.find("<string>USB</string>") != std::string_view::npos) {
      found_usb = true;
      // The search stops at the first USB device even when its id cannot be read; a later one is
      // not tried.
      device_id = plist_int(segment, "DeviceID");
      break;
    }
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 6);
  }
  if (!found_usb || !device_id) return tl::unexpected(std::string("No hay dispositivo iOS conectado por USB"));

  // usbmuxd takes the port in network byte order: 7832 (0x1E98) is sent as 38942 (0x981E). The
  // cast drops the bits the shift pushes above 16.
  auto swapped = static_cast<std::uint16_t>((port >> 8) | (port << 8));
  log::get("device::usbmux")->info("[SVT] usbmuxd Connect device_id={} port={} port_be={}", *device_id, port, swapped);
  if (auto sent = tunnel->write_all(usbmux_frame(usbmux_connect_plist(*device_id, swapped), kTagConnect)); !sent) {
    return tl::unexpected(sent.error());
  }
  auto reply = usbmux_recv_plist(*tunnel);
  if (!reply) return tl::unexpected(reply.error());
  auto number = plist_int(*reply, "Number");
  if (!number) return tl::unexpected("usbmuxd respuesta inesperada: " + *reply);
  if (*number != 0) {
    return tl::unexpected("usbmuxd connect falló (code " + std::to_string(*number) +
                          ") — ViridaZariru corriendo en iPhone?");
  }
  // From here on the socket carries the phone's bytes, with the time-outs set above still in
  // force.
  return std::move(*tunnel);
}

}  // namespace svt::device
