/*
 * Tries the routes to the phone strictly one after another and returns at the first success. A
 * route that fails is written to the log and the next one starts, so a finder runs only after the
 * routes before it came to nothing. transfer_bundle_via_bridge drives that chain, with upload_to
 * shared by the network routes; deliver_folder stands in front and sends simulators elsewhere,
 * passing their result back unchanged.
 */
#include "device/delivery.hpp"

#include <chrono>

#include "device/container.hpp"
#include "device/device.hpp"
#include "device/discovery.hpp"
#include "device/library.hpp"
#include "device/upload.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace svt::device {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> logger() { return log::get("device"); }

// Step 4: the address the phone app wrote into its library index, read through devicectl.
std::optional<std::string> library_index_ip(const std::string& device_id) {
  auto bytes = read_file_from_ios_documents("library_index.json", device_id, "physical");
  if (!bytes) return std::nullopt;
  auto index = from_json_text<LibraryIndex>(*bytes);
  if (!index || !index->bridge_ip) return std::nullopt;
  const std::string& ip = *index->bridge_ip;
  logger()->info("[SVT] library_index.json bridge_ip={}", ip);
  // The form of the address is checked before the probe, so a rejected value costs no network
  // wait.
  if (!bridge_address(ip)) return std::nullopt;
  // The index can name an address the phone no longer has; this short probe settles that before an
  // upload starts.
  if (!probe_bridge(ip, 600ms)) {
    logger()->info("[SVT] library_index IP {} no responde en :{}", ip, kBridgePort);
    return std::nullopt;
  }
  return ip;
}

// `way` serves only the log lines. An empty result tells the caller to go on to the next route.
std::optional<std::string> upload_to(const std::string& dir, const std::string& ip, const char* way) {
  logger()->info("[SVT] Intentando WiFi bridge → {}:{}", ip, kBridgePort);
  auto sent = transfer_via_wifi(dir, ip);
  if (sent) {
    logger()->info("[SVT] WiFi ({}) OK → {}", way, *sent);
    return *sent;
  }
  logger()->warn("[SVT] WiFi ({}) falló: {}", way, sent.error());
  return std::nullopt;
}

}  // namespace

tl::expected<std::string, std::string> transfer_bundle_via_bridge(const std::string& dir,
                                                                  const std::optional<std::string>& phone_ip,
                                                                  const std::optional<std::string>& device_id) {
  if (auto sent = transfer_via_usb(dir)) {
    logger()->info("[SVT] USB tunnel OK → {}", *sent);
    return *sent;
  } else {
    logger()->info("[SVT] USB tunnel no disponible: {}", sent.error());
  }
  // A blank text, even one made only of Unicode spaces, counts as not given.
  if (is_given(phone_ip)) {
    if (auto sent = upload_to(dir, *phone_ip, "manual")) return *sent;
  }
  if (auto ip = discover_via_bonjour()) {
    if (auto sent = upload_to(dir, *ip, "Bonjour")) return *sent;
  }
  if (device_id) {
    if (auto ip = library_index_ip(*device_id)) {
      if (auto sent = upload_to(dir, *ip, "library_index")) return *sent;
    }
  }
  if (auto ip = discover_via_udp_broadcast()) {
    if (auto sent = upload_to(dir, *ip, "UDP broadcast")) return *sent;
  }
  if (auto ip = discover_via_subnet_scan()) {
    if (auto sent = upload_to(dir, *ip, "subnet scan")) return *sent;
  }
  // Copies straight into the app's container, so a success reads "Documents/..." rather than
  // "Staging/...".
  if (device_id) {
    auto sent = transfer_via_devicectl(dir, *device_id);
    if (sent) {
      logger()->info("[SVT] devicectl OK → {}", *sent);
      return *sent;
    }
    logger()->warn("[SVT] devicectl falló: {}", sent.error());
  }
  return tl::unexpected(std::string(kNoWayText));
}

tl::expected<std::string, std::string> deliver_folder(const std::string& dir, const std::string& device_id,
                                                      const std::string& kind,
                                                      const std::optional<std::string>& phone_ip) {
  // The match is case-sensitive: "Simulator" takes the bridge order.
  if (kind == "simulator") return do_transfer_to_simulator(dir, device_id);
  return transfer_bundle_via_bridge(dir, phone_ip, device_id);
}

}  // namespace svt::device
