// Device's commands: finding the phone; what the phone app imports and the ways it gets
// there outside a sync session (sync packages, metadata patches, delete commands, the
// playlist file, the package delivery order, the clean-ups of delivered folders); the
// phone's library, the device list and the sync sessions.
#include "device/delivery.hpp"
#include "device/device.hpp"
#include "device/devices.hpp"
#include "device/discovery.hpp"
#include "device/library.hpp"
#include "device/packages.hpp"
#include "device/patches.hpp"
#include "device/playlist.hpp"
#include "device/sessions.hpp"
#include "platform/json_writer.hpp"

namespace svt::device {

using shell::Answer;
using shell::CommandCall;

namespace {

// A patch carried to the phone: its request, the device, and the way there.
template <class Request, class Transfer>
shell::Handler patch_transfer(Transfer transfer) {
  return [transfer](CommandCall& c) -> Answer {
    auto request = c.required<Request>("request");
    auto device_id = c.text("deviceId");
    auto kind = c.text("kind");
    auto phone_ip = c.opt_text("phoneIp");
    shell::App& app = c.app();
    return shell::blocking([&app, request, device_id, kind, phone_ip, transfer] {
      return transfer(app, request, device_id, kind, phone_ip);
    });
  };
}

}  // namespace

void register_device(shell::Registry& registry) {
  shell::CommandTable& t = registry.commands;

  // Finding the phone. Sync on purpose: it holds the command thread while it searches (several seconds when
  // no phone answers), as the settings view expects.
  t.add_sync("discover_bridge_ip", [](CommandCall&) -> Answer {
    auto found = discover_bridge_ip();
    return found ? Json(*found) : Json(nullptr);
  });

  // What the phone app imports, and its ways there outside a sync session.
  t.add_async("create_sync_package", [](CommandCall& c) -> Answer {
    auto request = c.required<CreateSyncPackageRequest>("request");
    shell::App& app = c.app();
    return shell::blocking([&app, request]() -> tl::expected<Json, std::string> {
      auto bundle = create_sync_package_blocking(app, request);
      if (!bundle) return tl::unexpected(bundle.error());
      // Sent as text, written once from the value (the manifest grows with the package).
      JsonText text;
      text.value(to_json(*bundle));
      return platform::ready_json(std::move(text));
    });
  });

  t.add_async("transfer_metadata_patch", patch_transfer<MetadataPatchRequest>(&transfer_metadata_patch_blocking));
  t.add_async("transfer_delete_command", patch_transfer<DeleteCommandRequest>(&transfer_delete_command_blocking));

  t.add_sync("cleanup_transferred_package", [](CommandCall& c) -> Answer {
    auto dir = c.text("packageDir");
    return shell::answer(cleanup_transferred_package(c.app(), dir));
  });
  t.add_sync("cleanup_transferred_patch", [](CommandCall& c) -> Answer {
    auto dir = c.text("patchDir");
    return shell::answer(cleanup_transferred_patch(c.app(), dir));
  });

  t.add_async("transfer_playlist_to_ios", [](CommandCall& c) -> Answer {
    auto name = c.text("name");
    auto id = c.text("id");
    auto track_ids = c.texts("trackIds");
    auto device_id = c.text("deviceId");
    auto kind = c.text("kind");
    return shell::blocking([name, id, track_ids, device_id, kind] {
      return transfer_playlist_to_ios_blocking(name, id, track_ids, device_id, kind);
    });
  });

  t.add_async("transfer_to_ios", [](CommandCall& c) -> Answer {
    auto dir = c.text("packageDir");
    auto device_id = c.text("deviceId");
    auto kind = c.text("kind");
    auto phone_ip = c.opt_text("phoneIp");
    return shell::blocking([dir, device_id, kind, phone_ip] { return deliver_folder(dir, device_id, kind, phone_ip); });
  });

  // The phone's library and the devices.
  t.add_async("ping_bridge", [](CommandCall& c) -> Answer {
    auto phone_ip = c.opt_text("phoneIp");
    // Work that does not complete reads as an unreachable phone.
    auto reached = platform::runtime::blocking([phone_ip] { return ping_bridge(phone_ip); });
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
    return shell::blocking(
        [] { return tl::expected<std::vector<ConnectedDevice>, std::string>(list_ios_devices_blocking()); });
  });

  // The sync sessions.
  registry.shared_state.push_back([](shell::App& app) { app.manage(std::make_shared<SyncSessionManager>()); });

  t.add_async("begin_sync_session", [](CommandCall& c) -> Answer {
    auto request = c.required<BeginSyncRequest>("request");
    SyncSessionManager& manager = c.app().state<SyncSessionManager>();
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
  t.add_sync("close_sync_session", [](CommandCall& c) -> Answer {
    auto id = c.text("sessionId");
    c.app().state<SyncSessionManager>().close(id);
    return Json(nullptr);
  });
}

}  // namespace svt::device
