#include "device/patches.hpp"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <mutex>

#include "device/delivery.hpp"
#include "device/packages.hpp"
#include "text/text.hpp"
#include "platform/dirs.hpp"
#include "platform/file.hpp"
#include "platform/io_error.hpp"
#include "platform/json_writer.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace svt::device {
namespace {

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? to_json(*value) : Json(nullptr);
}

tl::expected<void, std::string> write_patch_json(const fs::path& dir, const Json& patch) {
  return platform::write_file_replacing(dir / "patch.json", write_json(patch, JsonLayout::pretty, JsonKeyOrder::insertion));
}

tl::expected<std::uint64_t, std::string> epoch_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return tl::unexpected(std::string("second time provided was later than self"));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// A delete folder of its own: two commands in the same millisecond must not share one
// (the second would overwrite the first's list and both would report it sent), so a
// taken name moves on to the next millisecond's. Names only grow within the process, so a
// name moved on to is not taken again by a later command once the first has left.
tl::expected<fs::path, std::string> new_delete_folder(const fs::path& patches, std::uint64_t millis) {
  static std::mutex mutex;
  static std::uint64_t last_used = 0;
  std::lock_guard lock(mutex);
  std::error_code ec;
  fs::create_directories(patches, ec);
  if (ec) return tl::unexpected(io_error_text(ec));
  millis = std::max(millis, last_used + 1);
  for (int attempt = 0; attempt < 10000; ++attempt, ++millis) {
    fs::path dir = patches / ("delete_" + std::to_string(millis) + ".svtpatch");
    auto made = platform::make_directory(dir);
    if (made) {
      last_used = millis;
      return dir;
    }
    if (made.error() != EEXIST) return tl::unexpected(io_error_text(made.error()));
  }
  return tl::unexpected(io_error_text(EEXIST));
}

// A clean-up removes only an entry that lies directly in its own folder of the
// application data: the path comes from the page, and a removal of everything below it
// must never reach the library or the home folder.
tl::expected<void, std::string> cleanup_in(shell::App& app, const std::string& path, const char* folder,
                                           const std::string& failure_prefix, const char* outside_text) {
  if (platform::has_nul(path) || !platform::file_status(path)) return {};
  auto fail = [&](const std::string& reason) { return tl::unexpected(failure_prefix + path + ": " + reason); };

  auto name = text::last_component(path);
  auto parent = text::parent_text(path);
  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail(data_dir.error());
  std::error_code ec;
  fs::path home = fs::canonical(*data_dir / folder, ec);
  if (ec || !name || *name == "." || !parent) return fail(outside_text);
  fs::path actual_parent = fs::canonical(parent->empty() ? fs::path(".") : fs::path(*parent), ec);
  if (ec || actual_parent != home) return fail(outside_text);

  fs::path target = home / *name;
  auto own = platform::file_status(target, false);
  if (!own) return fail(io_error_text(own.error()));
  if (own->kind == platform::FileStatus::Kind::link) {
    if (auto removed = platform::remove_file(target); !removed) return fail(io_error_text(removed.error()));
    return {};
  }
  if (!own->directory()) return fail(io_error_text(ENOTDIR));
  fs::remove_all(target, ec);
  if (ec) return fail(io_error_text(ec));
  return {};
}

}  // namespace

Json metadata_patch_json(const MetadataPatchRequest& r) {
  // A blank text is not given: the phone keeps its own value rather than taking blanks.
  auto text_or_null = [](const std::optional<std::string>& text) {
    return is_given(text) ? Json(*text) : Json(nullptr);
  };
  Json o = Json::object();
  o["album"] = text_or_null(r.album);
  o["artist"] = text_or_null(r.artist);
  o["artistName"] = text_or_null(r.artist_name);
  o["genres"] = or_null(r.genres);
  o["schemaVersion"] = 1;
  o["title"] = text_or_null(r.title);
  o["trackId"] = r.track_id;
  o["year"] = or_null(r.year);
  return o;
}

Json delete_patch_json(const DeleteCommandRequest& r) {
  Json o = Json::object();
  o["action"] = "delete";
  o["schemaVersion"] = 1;
  o["trackIds"] = to_json(r.track_ids);
  return o;
}

tl::expected<void, std::string> write_patch_image(const fs::path& patch_dir, const std::optional<std::string>& data_uri,
                                                  const std::string& name) {
  auto bytes = data_uri_bytes(data_uri);
  if (!bytes) return {};
  return platform::write_file_replacing(patch_dir / name, *bytes);
}

tl::expected<std::string, std::string> transfer_metadata_patch_blocking(shell::App& app,
                                                                        const MetadataPatchRequest& request,
                                                                        const std::string& device_id,
                                                                        const std::string& kind,
                                                                        const std::optional<std::string>& phone_ip) {
  if (auto ok = check_track_id(request.track_id); !ok) return tl::unexpected(ok.error());
  std::string folder_name = "patch_" + request.track_id + ".svtpatch";
  auto data_dir = app.app_data_dir();
  if (!data_dir) return tl::unexpected(data_dir.error());
  fs::path dir = *data_dir / "patches" / folder_name;

  // An earlier patch of the track (one whose transfer failed) goes first: its pictures
  // must not travel with this one.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir, ec))) {
    fs::remove_all(dir, ec);
    if (ec) return tl::unexpected(io_error_text(ec));
  }
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(io_error_text(ec));

  if (auto wrote = write_patch_json(dir, metadata_patch_json(request)); !wrote) return tl::unexpected(wrote.error());
  if (auto wrote = write_patch_image(dir, request.cover_art_data_uri, "cover.jpg"); !wrote)
    return tl::unexpected(wrote.error());
  if (auto wrote = write_patch_image(dir, request.artist_thumb_data_uri, "artist.jpg"); !wrote)
    return tl::unexpected(wrote.error());

  std::string dir_text = path_text(dir);
  if (auto sent = deliver_folder(dir_text, device_id, kind, phone_ip); !sent) return tl::unexpected(sent.error());
  return dir_text;
}

tl::expected<void, std::string> transfer_delete_command_blocking(shell::App& app, const DeleteCommandRequest& request,
                                                                 const std::string& device_id, const std::string& kind,
                                                                 const std::optional<std::string>& phone_ip) {
  auto millis = epoch_millis();
  if (!millis) return tl::unexpected(millis.error());
  auto data_dir = app.app_data_dir();
  if (!data_dir) return tl::unexpected(data_dir.error());
  auto dir = new_delete_folder(*data_dir / "patches", *millis);
  if (!dir) return tl::unexpected(dir.error());

  if (auto wrote = write_patch_json(*dir, delete_patch_json(request)); !wrote) return tl::unexpected(wrote.error());
  if (auto sent = deliver_folder(path_text(*dir), device_id, kind, phone_ip); !sent)
    return tl::unexpected(sent.error());
  std::error_code ec;
  fs::remove_all(*dir, ec);  // delivered: the phone has its copy
  return {};
}

tl::expected<void, std::string> cleanup_transferred_package(shell::App& app, const std::string& package_dir) {
  return cleanup_in(app, package_dir, "packages", "Failed to remove package ", "fuera de la carpeta de paquetes");
}

tl::expected<void, std::string> cleanup_transferred_patch(shell::App& app, const std::string& patch_dir) {
  return cleanup_in(app, patch_dir, "patches", "Failed to remove patch ", "fuera de la carpeta de parches");
}

}  // namespace svt::device
