/*
 * Builds a ranked list of routes to the phone app and drives library reads and package transfers
 * through it. Beginning a session probes the cable and the network, sorts what answered together
 * with the fallbacks, and stores the result in the manager under a new id. Later calls fetch a
 * copy by that id, try its candidates in order until one succeeds, and report the winner through
 * select, so the next call starts with it. The manager's map is the state those calls share, and
 * an id has to be inserted before a snapshot or transfer can use it.
 */
#include "device/sessions.hpp"

#include <algorithm>
#include <chrono>

#include "device/bridge_http.hpp"
#include "device/container.hpp"
#include "device/device.hpp"
#include "device/discovery.hpp"
#include "device/library.hpp"
#include "device/upload.hpp"
#include "device/usbmux.hpp"
#include "platform/json_reader.hpp"
#include "platform/utf8.hpp"

namespace svt::device {
namespace {

using namespace std::chrono_literals;

// Atomic, so sessions begun on different threads at once still draw different numbers.
std::atomic<std::uint64_t> SESSION_SEQUENCE{1};

// The non-breaking hyphen (U+2011) the interface shows in "Wi‑Fi".
constexpr const char* kWifi = "Wi\u2011Fi";

// Gives a candidate without an address and at protocol 1, which also fits a cable that answers
// only "/library".
TransportCandidate fixed(const char* kind, const char* label, std::int32_t score) {
  return TransportCandidate{kind, label, std::nullopt, score, 1};
}

// Only the type of the argument matters, its value is ignored. The cast truncates, so 1999 ms
// counts as 1 second, and a clock set before 1970 yields 0 rather than a huge unsigned number.
std::uint64_t since_epoch(auto unit) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<decltype(unit)>(since).count());
}

// One GET over the cable: a fresh tunnel per request.
tl::expected<std::string, std::string> tunnel_get(std::string_view path) {
  auto tunnel = usbmux_open_tunnel(kBridgePort);
  if (!tunnel) return tl::unexpected(tunnel.error());
  return read_http_body(*tunnel, path, kTunnelHost);
}

// One GET over Wi-Fi on a connection of its own.
tl::expected<std::string, std::string> wifi_get(const std::string& address, std::string_view path,
                                                std::chrono::milliseconds connect_within,
                                                std::chrono::milliseconds read_within) {
  // The first limit covers connecting alone; the read timeout can be set only once a connection
  // exists.
  auto connection = connect_bridge(address, connect_within);
  if (!connection) return tl::unexpected(connection.error());
  (void)connection->set_read_timeout(read_within);
  return read_http_body(*connection, path, wifi_host(address));
}

}  // namespace

tl::expected<SyncSession, std::string> SyncSessionManager::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return tl::unexpected(std::string(kSessionGoneText));
  // Returns a copy, so callers can loop over the candidates for a long time without the lock. A
  // select made meanwhile does not show in that copy.
  return it->second;
}

void SyncSessionManager::insert(const SyncSession& session) {
  std::lock_guard lock(mutex_);
  // An existing session with the same id is replaced whole.
  sessions_[session.id] = session;
}

void SyncSessionManager::select(const std::string& id, const TransportCandidate& candidate) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  // The session may have been closed while a route was being tried, since the lock is not held
  // then.
  if (it == sessions_.end()) return;
  auto& list = it->second.candidates;
  // The rest keep their relative order: usb, wifi, devicectl, manual becomes wifi, usb, devicectl,
  // manual when wifi worked. Scores stay as they were, so the list is no longer sorted by score.
  // The candidate must not refer into this stored list, because the partition moves elements
  // before the assignment below reads it; callers pass one from their own copy.
  std::stable_partition(list.begin(), list.end(), [&](const TransportCandidate& c) {
    return c.kind == candidate.kind && c.address == candidate.address;
  });
  it->second.selected_transport = candidate;
  it->second.state = "connected";
}

void SyncSessionManager::close(const std::string& id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(id);
}

std::uint64_t next_session_sequence() { return SESSION_SEQUENCE.fetch_add(1); }

std::optional<TransportCandidate> probe_wifi(const std::string& address, const std::string& label,
                                             std::int32_t score) {
  // A malformed address is turned away before any connection is attempted.
  if (!bridge_address(address)) return std::nullopt;
  std::uint16_t version = 0;
  auto connection = connect_bridge(address, 700ms);
  if (!connection) return std::nullopt;
  (void)connection->set_read_timeout(2s);
  // The newer path is asked first on the connection already open. If that fails, "/library" is
  // asked on a second connection with the same limits, so a silent phone can cost both attempts.
  if (read_http_body(*connection, "/v2/capabilities", wifi_host(address))) {
    version = 2;
  } else if (wifi_get(address, "/library", 700ms, 2s)) {
    version = 1;
  } else {
    return std::nullopt;
  }
  return TransportCandidate{"wifi", label, address, score, version};
}

std::vector<TransportCandidate> discover_candidates(const BeginSyncRequest& request) {
  // A simulator needs no search: the single candidate is returned at once, without the cable or
  // manual fallbacks.
  if (request.kind && *request.kind == "simulator") return {fixed("simulator", "Simulador", 110)};
  std::vector<TransportCandidate> list;

  // An open tunnel is not enough, the app must also answer through it. The second request opens
  // its own tunnel, as this one has already carried a request.
  if (auto tunnel = usbmux_open_tunnel(kBridgePort)) {
    if (read_http_body(*tunnel, "/v2/capabilities", kTunnelHost)) list.push_back(TransportCandidate{"usb", "USB", std::nullopt, 100, 2});
    else if (tunnel_get("/library")) list.push_back(fixed("usb", "USB", 100));
  }

  // An address supplied with the request is tried before searching, and when it answers, the
  // network search below is skipped.
  if (is_given(request.phone_ip)) {
    if (auto wifi = probe_wifi(*request.phone_ip, kWifi, 85)) list.push_back(*wifi);
  }
  bool has_wifi = std::any_of(list.begin(), list.end(), [](const auto& c) { return c.kind == "wifi"; });
  if (!has_wifi) {
    // The broadcast runs only when Bonjour yields no address, not when the address it yields fails
    // the probe.
    std::optional<std::string> found = discover_via_bonjour();
    if (!found) found = discover_via_udp_broadcast();
    if (found) {
      if (auto wifi = probe_wifi(*found, std::string(kWifi) + " detectado", 80)) list.push_back(*wifi);
    }
    // The subnet scan is the last resort: a cable that answered is enough to skip it.
    if (list.empty()) {
      if (auto scanned = discover_via_subnet_scan()) {
        if (auto wifi = probe_wifi(*scanned, std::string(kWifi) + " (red local)", 70)) list.push_back(*wifi);
      }
    }
  }

  // These two are added without a probe, so a devicectl route that cannot work shows itself only
  // when it is tried.
  list.push_back(fixed("devicectl", "Cable (devicectl)", 60));
  list.push_back(fixed("manual", "Copia manual", 1));
  // Highest score first, for example usb 100, wifi 85, devicectl 60, manual 1. Equal scores would
  // keep the order in which they were added.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  return list;
}

tl::expected<std::vector<std::string>, std::string> library_body_track_ids(const std::string& body) {
  auto parsed = parse_json(body);
  if (!parsed) return tl::unexpected(parsed.error());
  if (!parsed->is_array()) return tl::unexpected("invalid type: " + describe_unexpected(*parsed) + ", expected a sequence");
  std::vector<std::string> ids;
  for (const Json& element : *parsed) {
    // Elements that don't fit are skipped rather than failing the whole list:
    // [{"id":"a"},{"id":7},3] gives just "a". Order and duplicates are kept.
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id != element.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

tl::expected<SyncSnapshot, std::string> snapshot_with(const TransportCandidate& candidate,
                                                      const std::string& device_id) {
  // Starts as an error because each branch that goes on must fill it in; the check after the
  // branches then covers a body that failed to parse.
  tl::expected<std::vector<std::string>, std::string> ids = tl::unexpected(std::string());
  if (candidate.kind == "usb") {
    auto body = tunnel_get("/library");
    if (!body) return tl::unexpected(body.error());
    ids = library_body_track_ids(*body);
  } else if (candidate.kind == "wifi") {
    if (!candidate.address) return tl::unexpected(std::string(kWifi) + " ausente");
    if (auto address = bridge_address(*candidate.address); !address) return tl::unexpected(address.error());
    // A phone that takes the connection and never answers must not hold the session.
    auto body = wifi_get(*candidate.address, "/library", 2s, 10s);
    if (!body) return tl::unexpected(body.error());
    ids = library_body_track_ids(*body);
  } else if (candidate.kind == "devicectl" || candidate.kind == "simulator") {
    // Both kinds read the index file from the app's documents instead of asking the app over HTTP,
    // and differ only in the target passed.
    auto bytes = read_file_from_ios_documents("library_index.json", device_id,
                                              candidate.kind == "devicectl" ? "device" : "simulator");
    if (!bytes) return tl::unexpected(bytes.error());
    auto index = from_json_text<LibraryIndex>(*bytes);
    if (!index) return tl::unexpected(index.error());
    ids = std::move(index->track_ids);
  } else {
    return tl::unexpected(std::string("El transporte seleccionado no ofrece snapshot"));
  }
  if (!ids) return tl::unexpected(ids.error());
  return SyncSnapshot{std::move(*ids), candidate.kind, candidate.protocol_version};
}

tl::expected<std::string, std::string> transfer_with(const TransportCandidate& candidate,
                                                     const std::string& package_dir, const std::string& device_id) {
  // Over usb and wifi each call plans and sends the whole package from the start, so nothing
  // carries over from a route that failed earlier.
  if (candidate.kind == "usb") return transfer_via_usb(package_dir);
  if (candidate.kind == "wifi") {
    if (!candidate.address) return tl::unexpected(std::string(kWifi) + " ausente");
    return transfer_via_wifi(package_dir, *candidate.address);
  }
  if (candidate.kind == "devicectl") return transfer_via_devicectl(package_dir, device_id);
  if (candidate.kind == "simulator") return do_transfer_to_simulator(package_dir, device_id);
  return tl::unexpected(std::string("La copia manual requiere exportar un paquete"));
}

SyncSession begin_sync_session_blocking(SyncSessionManager& manager, const BeginSyncRequest& request) {
  SyncSession session;
  session.candidates = discover_candidates(request);
  if (!session.candidates.empty()) session.selected_transport = session.candidates.front();
  // Milliseconds plus the sequence number, as in "sync_1700000000000_1". The number keeps two
  // sessions begun in the same millisecond apart, and the time keeps ids from different runs apart
  // although the sequence restarts at 1.
  session.id = "sync_" + std::to_string(since_epoch(std::chrono::milliseconds{})) + "_" +
               std::to_string(next_session_sequence());
  session.device_id = request.device_id;
  bool manual = !session.selected_transport || session.selected_transport->kind == "manual";
  session.state = manual ? "manual" : "connected";
  // Whole seconds here, unlike the milliseconds in the id.
  session.created_at = since_epoch(std::chrono::seconds{});
  manager.insert(session);
  return session;
}

tl::expected<SyncSnapshot, std::string> sync_session_snapshot_blocking(SyncSessionManager& manager,
                                                                       const std::string& session_id) {
  auto session = manager.get(session_id);
  if (!session) return tl::unexpected(session.error());
  for (const auto& candidate : session->candidates) {
    if (candidate.kind == "manual") continue;
    // A failed route's own error is dropped and the next one is tried; if all fail, the caller
    // gets the general message below.
    if (auto snapshot = snapshot_with(candidate, session->device_id)) {
      manager.select(session_id, candidate);
      return snapshot;
    }
  }
  return tl::unexpected(std::string("No se pudo consultar la biblioteca del iPhone"));
}

tl::expected<std::string, std::string> sync_session_transfer_blocking(SyncSessionManager& manager,
                                                                      const std::string& session_id,
                                                                      const std::string& package_dir) {
  auto session = manager.get(session_id);
  if (!session) return tl::unexpected(session.error());
  std::string failures;
  for (const auto& candidate : session->candidates) {
    if (candidate.kind == "manual") continue;
    auto sent = transfer_with(candidate, package_dir, session->device_id);
    if (sent) {
      manager.select(session_id, candidate);
      return sent;
    }
    // Unlike a snapshot, a transfer reports why each route failed, in the order tried: "USB: first
    // error · Cable (devicectl): second error".
    if (!failures.empty()) failures += " \u00B7 ";
    failures += candidate.label + ": " + sent.error();
  }
  return tl::unexpected(failures);
}

}  // namespace svt::device
