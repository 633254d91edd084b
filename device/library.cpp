/*
 * Asks the phone app's server for its track list and for deletions, and turns replies into records
 * or error texts. Library reads and deletes go through bridge_request, which tries the routes in a
 * fixed order; the ping goes straight to one address. Nothing here remembers the route that
 * worked, so each request starts again at the cable. The kind "simulator" keeps the callers off
 * the bridge; bridge_request itself knows nothing of kinds.
 */
#include "device/library.hpp"

#include <chrono>

#include "device/bridge_http.hpp"
#include "device/container.hpp"
#include "device/device.hpp"
#include "device/discovery.hpp"
#include "device/usbmux.hpp"
#include "platform/log.hpp"
#include "platform/text_codec.hpp"
#include "platform/utf8.hpp"

namespace svt::device {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> logger() { return log::get("device"); }

// An exchange over Wi-Fi: connected within 2 s, replies read within 10 s.
tl::expected<std::string, std::string> exchange_at(ReadWrite& connection, std::string_view method,
                                                   std::string_view path, const std::string& ip) {
  (void)connection.set_read_timeout(10s);
  return do_request(connection, method, path, wifi_host(ip));
}

}  // namespace

tl::expected<std::string, std::string> bridge_request(std::string_view method, std::string_view path,
                                                      const std::optional<std::string>& manual_ip) {
  // The cable is tried even when an address was given. A tunnel that fails to open and an exchange
  // that fails, a 404 included, are both just logged, and the Wi-Fi routes follow.
  if (auto tunnel = usbmux_open_tunnel(kBridgePort)) {
    auto body = do_request(*tunnel, method, path, kTunnelHost);
    if (body) {
      logger()->info("[SVT] USB {} {} OK", method, path);
      return body;
    }
    logger()->info("[SVT] USB {} {}: {}", method, path, body.error());
  } else {
    logger()->info("[SVT] USB {} {}: {}", method, path, tunnel.error());
  }

  if (is_given(manual_ip)) {
    // A malformed address such as "phone.local" ends the request with its syntax error; it doesn't
    // fall back to discovery.
    if (auto address = bridge_address(*manual_ip); !address) return tl::unexpected(address.error());
    auto connection = connect_bridge(*manual_ip, 2s);
    // Unlike the cable, a connected address gives the final result. Only a failed connection moves
    // on to discovery.
    if (connection) return exchange_at(*connection, method, path, *manual_ip);
    logger()->info("[SVT] WiFi (manual) {}: {}", *manual_ip, connection.error());
  }

  // The scan runs only if Bonjour finds nothing. A phone that was found but refuses the connection
  // ends the request, with the finder named in the error.
  std::optional<std::string> found = discover_via_bonjour();
  const char* finder = "Bonjour";
  if (!found) {
    found = discover_via_subnet_scan();
    finder = "subnet scan";
  }
  if (!found) return tl::unexpected(std::string(kNoBridgeText));
  if (auto address = bridge_address(*found); !address) return tl::unexpected(address.error());
  auto connection = connect_bridge(*found, 2s);
  if (!connection) return tl::unexpected("WiFi (" + std::string(finder) + ") " + *found + ": " + connection.error());
  return exchange_at(*connection, method, path, *found);
}

// False means that this address didn't answer, or that it was blank; the phone may still be
// reachable by cable or discovery.
bool ping_bridge(const std::optional<std::string>& phone_ip) {
  if (!is_given(phone_ip)) return false;
  return probe_bridge(*phone_ip, 1s);
}

tl::expected<LibraryIndex, std::string> query_ios_library(const std::string& device_id, const std::string& kind,
                                                          const std::optional<std::string>& phone_ip) {
  if (kind != "simulator") {
    // A failed request falls through to the index file, but a reply that arrives and doesn't parse
    // is returned as an error.
    if (auto body = bridge_request("GET", "/library", phone_ip)) {
      auto tracks = from_json_text<std::vector<DeviceTrack>>(*body);
      if (!tracks) return tl::unexpected("Respuesta de biblioteca inválida: " + tracks.error());
      LibraryIndex index;
      for (auto& t : *tracks) index.track_ids.push_back(std::move(t.id));
      // Echoes the address the caller sent, not the one that answered: after a cable reply with
      // none sent it stays empty.
      index.bridge_ip = phone_ip;
      return index;
    }
  }
  auto bytes = read_file_from_ios_documents("library_index.json", device_id, kind);
  if (!bytes) return tl::unexpected(bytes.error());
  auto index = from_json_text<LibraryIndex>(*bytes);
  if (!index) return tl::unexpected("library_index.json inválido: " + index.error());
  return index;
}

tl::expected<std::vector<DeviceTrack>, std::string> get_device_library(const std::string& kind,
                                                                       const std::optional<std::string>& phone_ip) {
  if (kind == "simulator") return std::vector<DeviceTrack>{};
  auto body = bridge_request("GET", "/library", phone_ip);
  if (!body) return tl::unexpected(body.error());
  auto tracks = from_json_text<std::vector<DeviceTrack>>(*body);
  if (!tracks) return tl::unexpected("JSON inválido: " + tracks.error());
  return tracks;
}

tl::expected<void, std::string> delete_device_track(const std::string& kind,
                                                    const std::optional<std::string>& phone_ip,
                                                    const std::string& track_id) {
  if (kind == "simulator") return {};
  auto body = bridge_request("DELETE", "/track/" + platform::percent_encode_upper(track_id), phone_ip);
  if (!body) return tl::unexpected(body.error());
  return {};
}

}  // namespace svt::device
