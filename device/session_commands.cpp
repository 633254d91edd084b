// The commands that read and edit the phone's library, list the devices, and keep the
// sync sessions.
#include "device/device.hpp"
#include "device/devices.hpp"
#include "device/library.hpp"
#include "device/sessions.hpp"

namespace svt::device {

using shell::Answer;
using shell::CommandCall;

// Fills the command table and queues the shared session state. Arguments are read from the call
// first and captured by value, so the work on the blocking pool does not depend on the call
// object.
void register_session_commands(shell::Registry& registry) {
  shell::CommandTable& t = registry.commands;

  t.add_async("ping_bridge", [](CommandCall& c) -> Answer {
    auto phone_ip = c.opt_text("phoneIp");
    // Work that does not complete reads as an unreachable phone.
    auto reached = platform::runtime::blocking([phone_ip] { return ping_bridge(phone_ip); });
    // Both a ping that answers false and work that yields no value end as JSON false; the command
    // never reports an error from the ping itself.
    return Json(reached.value_or(false));
  });
  t.add_async("query_ios_library", [](CommandCall& c) -> Answer {
    auto device_id = c.text("deviceId");
    auto kind = c.text("kind");
    auto phone_ip = c.opt_text("phoneIp");
    return shell::blocking([device_id, kind, phone_ip] { return query_ios_library(device_id, kind, phone_ip); });
  });
  t.add_async("get_device_library", [](CommandCall& c) -> Answer {
    auto kind = c.text("kind");
    auto phone_ip = c.opt_text("phoneIp");
    return shell::blocking([kind, phone_ip] { return get_device_library(kind, phone_ip); });
  });
  t.add_async("delete_device_track", [](CommandCall& c) -> Answer {
    auto kind = c.text("kind");
    auto phone_ip = c.opt_text("phoneIp");
    auto track_id = c.text("trackId");
    return shell::blocking([kind, phone_ip, track_id] { return delete_device_track(kind, phone_ip, track_id); });
  });

  t.add_async("list_ios_devices", [](CommandCall&) -> Answer {
    // The listing has no error of its own, so its vector is wrapped in an expected to give the
    // same result shape as the fallible commands.
    return shell::blocking(
        [] { return tl::expected<std::vector<ConnectedDevice>, std::string>(list_ios_devices_blocking()); });
  });

  // One manager is made per app and shared by the four session commands below. They look it up by
  // type, so it must be in place before the first of them runs.
  registry.shared_state.push_back([](shell::App& app) { app.manage(std::make_shared<SyncSessionManager>()); });

  t.add_async("begin_sync_session", [](CommandCall& c) -> Answer {
    auto request = c.required<BeginSyncRequest>("request");
    SyncSessionManager& manager = c.app().state<SyncSessionManager>();
    // The manager is captured by reference and not by shared pointer, so the app must keep it
    // alive until the pool's work has ended. The request is copied.
    return shell::blocking([&manager, request] {
      return tl::expected<SyncSession, std::string>(begin_sync_session_blocking(manager, request));
    });
  });
  t.add_async("sync_session_snapshot", [](CommandCall& c) -> Answer {
    auto id = c.text("sessionId");
    SyncSessionManager& manager = c.app().state<SyncSessionManager>();
    return shell::blocking([&manager, id] { return sync_session_snapshot_blocking(manager, id); });
  });
  t.add_async("sync_session_transfer", [](CommandCall& c) -> Answer {
    auto id = c.text("sessionId");
    auto dir = c.text("packageDir");
    SyncSessionManager& manager = c.app().state<SyncSessionManager>();
    return shell::blocking([&manager, id, dir] { return sync_session_transfer_blocking(manager, id, dir); });
  });
  // Closing only drops an entry in the manager and does no device work, so it runs without the
  // blocking pool. The answer is null whether or not the id was known.
  t.add_sync("close_sync_session", [](CommandCall& c) -> Answer {
    auto id = c.text("sessionId");
    c.app().state<SyncSessionManager>().close(id);
    return Json(nullptr);
  });
}

}  // namespace svt::device
