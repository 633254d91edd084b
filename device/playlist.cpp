/*
 * Puts one playlist, as a JSON array with a single entry, into an iOS app's Documents folder,
 * replacing what an earlier call left there. The text is built first, then the kind picks the way:
 * a simulator's container is asked of simctl and written to directly, while a device gets a
 * temporary work file copied over by devicectl and removed afterwards. Failures at each step come
 * back as text, from the tool's error output or from the I/O error.
 */
#include "device/playlist.hpp"

#include <atomic>
#include <filesystem>

#include "device/packages.hpp"
#include "device/container.hpp"
#include "platform/dirs.hpp"
#include "platform/file.hpp"
#include "platform/io_error.hpp"
#include "platform/json_writer.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace svt::device {
namespace {

tl::expected<fs::path, std::string> new_work_file() {
  // Calls may overlap on the pool, so the atomic count keeps names apart within the process and
  // the process id keeps them apart between processes.
  static std::atomic<unsigned long> counter{0};
  return platform::temp_path("svt_playlists_" + std::to_string(platform::current_process_id()) + "_" +
                             std::to_string(counter.fetch_add(1)) + ".json");
}

// The Simulator's container is a folder of this machine: the file is written there itself.
tl::expected<void, std::string> to_simulator(const std::string& text, const std::string& device_id) {
  auto ran = run_xcrun({"simctl", "get_app_container", device_id, "com.sorvanta.app", "data"});
  if (!ran) return tl::unexpected(ran.error());
  if (!ran->success()) return tl::unexpected(tool_text(ran->err));
  fs::path documents = fs::path(tool_text(ran->out)) / "Documents";
  std::error_code ec;
  // An existing folder is no error here, so this also serves an app that has not yet made its
  // Documents folder.
  fs::create_directories(documents, ec);
  if (ec) return tl::unexpected(io_error_text(ec));
  return platform::write_file_replacing(documents / "playlists.json", text);
}

tl::expected<void, std::string> to_device(const fs::path& work, const std::string& device_id) {
  auto ran = run_xcrun({"devicectl", "device", "copy", "to", "--device", device_id, "--source", path_text(work),
                        "--destination", "Documents/playlists.json", "--domain-type", "appDataContainer",
                        "--domain-identifier", "com.sorvanta.app"});
  if (!ran) return tl::unexpected(ran.error());
  if (!ran->success()) return tl::unexpected(tool_text(ran->err));
  return {};
}

}  // namespace

std::string playlist_file_text(const std::string& id, const std::string& name, const std::vector<std::string>& track_ids) {
  Json entry = Json::object();
  entry["id"] = id;
  entry["name"] = name;
  // The file spells this key "trackIDs", unlike the command's "trackIds" argument.
  entry["trackIDs"] = to_json(track_ids);
  return write_json(Json::array({entry}), JsonLayout::compact, JsonKeyOrder::insertion);
}

tl::expected<void, std::string> transfer_playlist_to_ios_blocking(const std::string& name, const std::string& id,
                                                                  const std::vector<std::string>& track_ids,
                                                                  const std::string& device_id,
                                                                  const std::string& kind) {
  std::string text = playlist_file_text(id, name, track_ids);
  // The match is exact and case-sensitive; "Simulator" goes to devicectl.
  if (kind == "simulator") return to_simulator(text, device_id);
  auto work = new_work_file();
  if (!work) return tl::unexpected(work.error());
  if (auto wrote = platform::write_file_replacing(*work, text); !wrote) return tl::unexpected(wrote.error());
  auto copied = to_device(*work, device_id);
  // The copy's result is already held, so the work file goes after success and failure alike, and
  // an error in removing it is dropped.
  std::error_code ec;
  fs::remove(*work, ec);
  return copied;
}

}  // namespace svt::device
