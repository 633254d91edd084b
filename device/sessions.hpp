#pragma once
// Sync sessions: the desktop's short-lived record of how to reach one chosen phone or
// simulator. A session finds every way to the phone app once, scores them and keeps them
// best first; snapshots of the phone's library and package transfers try the ways in
// that order, and the way that worked moves to the front.
//
// Threads: the manager is shared by every session command; its lock is held only inside
// get, insert, select and close, never while a way is tried. Discovery, snapshots and
// transfers run on the blocking pool on a copy of the session.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "shell/record.hpp"

namespace svt::device {

struct TransportCandidate {
  std::string kind;  // "usb", "wifi", "devicectl", "simulator" or "manual"
  std::string label;
  std::optional<std::string> address;  // a "wifi" candidate's probed address
  std::int32_t score = 0;
  std::uint16_t protocol_version = 1;
  static constexpr const char* record_name = "TransportCandidate";
  static constexpr auto fields = std::make_tuple(
      svt::field("kind", &TransportCandidate::kind), svt::field("label", &TransportCandidate::label),
      svt::field("address", &TransportCandidate::address), svt::field("score", &TransportCandidate::score),
      svt::field("protocolVersion", &TransportCandidate::protocol_version));
};

struct SyncSession {
  std::string id;
  std::string device_id;
  std::string state;  // "connected" or "manual"
  std::optional<TransportCandidate> selected_transport;
  std::vector<TransportCandidate> candidates;
  std::uint64_t created_at = 0;
  static constexpr const char* record_name = "SyncSession";
  static constexpr auto fields = std::make_tuple(
      svt::field("id", &SyncSession::id), svt::field("deviceId", &SyncSession::device_id),
      svt::field("state", &SyncSession::state), svt::field("selectedTransport", &SyncSession::selected_transport),
      svt::field("candidates", &SyncSession::candidates), svt::field("createdAt", &SyncSession::created_at));
};

struct SyncSnapshot {
  std::vector<std::string> track_ids;
  std::string transport;
  std::uint16_t protocol_version = 1;
  static constexpr const char* record_name = "SyncSnapshot";
  static constexpr auto fields = std::make_tuple(svt::field("trackIds", &SyncSnapshot::track_ids),
                                                 svt::field("transport", &SyncSnapshot::transport),
                                                 svt::field("protocolVersion", &SyncSnapshot::protocol_version));
};

struct BeginSyncRequest {
  std::string device_id;
  std::optional<std::string> phone_ip;
  std::optional<std::string> kind;
  static constexpr const char* record_name = "BeginSyncRequest";
  static constexpr auto fields = std::make_tuple(svt::field("deviceId", &BeginSyncRequest::device_id),
                                                 svt::defaulted_field("phoneIp", &BeginSyncRequest::phone_ip),
                                                 svt::defaulted_field("kind", &BeginSyncRequest::kind));
};

inline constexpr const char* kSessionGoneText = "La sesión de sincronización ya no existe";

class SyncSessionManager {
 public:
  tl::expected<SyncSession, std::string> get(const std::string& id) const;
  void insert(const SyncSession& session);
  // The way that worked goes first (with every candidate of its kind and address), and
  // becomes the selected one; an unknown id does nothing.
  void select(const std::string& id, const TransportCandidate& candidate);
  void close(const std::string& id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SyncSession> sessions_;
};

// The process-wide session sequence: 1 for the first session of a run.
std::uint64_t next_session_sequence();

// A "wifi" candidate when the address answers "/v2/capabilities" (protocol 2) or
// "/library" (protocol 1).
std::optional<TransportCandidate> probe_wifi(const std::string& address, const std::string& label,
                                             std::int32_t score);
std::vector<TransportCandidate> discover_candidates(const BeginSyncRequest& request);
tl::expected<SyncSnapshot, std::string> snapshot_with(const TransportCandidate& candidate,
                                                      const std::string& device_id);
tl::expected<std::string, std::string> transfer_with(const TransportCandidate& candidate,
                                                     const std::string& package_dir, const std::string& device_id);
// The track ids of a "/library" body: the text `id` of every object element.
tl::expected<std::vector<std::string>, std::string> library_body_track_ids(const std::string& body);

// The blocking work of the session commands.
SyncSession begin_sync_session_blocking(SyncSessionManager& manager, const BeginSyncRequest& request);
tl::expected<SyncSnapshot, std::string> sync_session_snapshot_blocking(SyncSessionManager& manager,
                                                                       const std::string& session_id);
tl::expected<std::string, std::string> sync_session_transfer_blocking(SyncSessionManager& manager,
                                                                      const std::string& session_id,
                                                                      const std::string& package_dir);

}  // namespace svt::device
