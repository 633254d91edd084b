// The commands that build what the phone app imports and carry it there outside a sync
// session: sync packages, metadata patches, delete commands, the playlist file, the
// package delivery order, and the clean-ups of delivered folders.
#include "device/delivery.hpp"
#include "device/device.hpp"
#include "device/packages.hpp"
#include "device/patches.hpp"
#include "device/playlist.hpp"
#include "platform/json_writer.hpp"

namespace svt::device {

using shell::Answer;
using shell::CommandCall;

// The async handlers read their arguments first and capture them by value, because the work runs
// on the blocking pool and can't lean on the call object. The app is captured by reference, so it
// has to outlive that work.
void register_package_commands(shell::Registry& registry) {
  shell::CommandTable& t = registry.commands;

  // Builds the folder on this machine and contacts no device. The packageDir in its answer is what
  // transfer_to_ios takes, and cleanup_transferred_package takes the same argument afterwards.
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

  // phoneIp is optional and handed on as it came, so an absent address stays distinct from an
  // empty one up to the delivery code.
  t.add_async("transfer_metadata_patch", [](CommandCall& c) -> Answer {
    auto request = c.required<MetadataPatchRequest>("request");
    auto device_id = c.text("deviceId");
    auto kind = c.text("kind");
    auto phone_ip = c.opt_text("phoneIp");
    shell::App& app = c.app();
    return shell::blocking([&app, request, device_id, kind, phone_ip] {
      return transfer_metadata_patch_blocking(app, request, device_id, kind, phone_ip);
    });
  });

  t.add_async("transfer_delete_command", [](CommandCall& c) -> Answer {
    auto request = c.required<DeleteCommandRequest>("request");
    auto device_id = c.text("deviceId");
    auto kind = c.text("kind");
    auto phone_ip = c.opt_text("phoneIp");
    shell::App& app = c.app();
    return shell::blocking([&app, request, device_id, kind, phone_ip] {
      return transfer_delete_command_blocking(app, request, device_id, kind, phone_ip);
    });
  });

  // Both clean-ups are registered as sync and do their work inside the handler, without a
  // hand-over to the blocking pool.
  t.add_sync("cleanup_transferred_package", [](CommandCall& c) -> Answer {
    auto dir = c.text("packageDir");
    return shell::answer(cleanup_transferred_package(c.app(), dir));
  });
  t.add_sync("cleanup_transferred_patch", [](CommandCall& c) -> Answer {
    auto dir = c.text("patchDir");
    return shell::answer(cleanup_transferred_patch(c.app(), dir));
  });

  // Takes no phoneIp, unlike the other transfers, and needs no app: the lambda captures nothing
  // but its copied arguments.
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

  // Delivers a folder that already exists. The argument is a path, not a package id, and it goes
  // to deliver_folder unchanged.
  t.add_async("transfer_to_ios", [](CommandCall& c) -> Answer {
    auto dir = c.text("packageDir");
    auto device_id = c.text("deviceId");
    auto kind = c.text("kind");
    auto phone_ip = c.opt_text("phoneIp");
    return shell::blocking([dir, device_id, kind, phone_ip] { return deliver_folder(dir, device_id, kind, phone_ip); });
  });
}

}  // namespace svt::device
