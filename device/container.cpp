/*
 * Moves package folders into the app's Documents and reads single files back out, by two routes.
 * For a device, each entry or file costs one devicectl run, and a read passes through a temporary
 * file that the call then removes. For a simulator, one simctl run prints the container's local
 * path and ordinary file calls do the rest. Both routes start their tool through run_xcrun and
 * keep two failures apart: a run that did not start, whose text is passed on bare, and one that
 * exited with an error, which is told by the tool's trimmed error output.
 */
#include "device/container.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "device/device.hpp"
#include "text/text.hpp"
#include "platform/dirs.hpp"
#include "platform/file.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "platform/system.hpp"
#include "platform/utf8.hpp"

namespace svt::device {
namespace {

namespace fs = std::filesystem;

// The direction decides which side is the phone: with "to" the destination lies in the app's
// container, with "from" the source does.
std::vector<std::string> copy_args(const char* direction, const std::string& device, const std::string& source,
                                   const std::string& destination) {
  return {"devicectl", "device", "copy", direction, "--device", device, "--source", source, "--destination",
          destination, "--domain-type", "appDataContainer", "--domain-identifier", std::string(kBundleId)};
}

std::vector<std::string> container_args(const std::string& simulator) {
  return {"simctl", "get_app_container", simulator, std::string(kBundleId), "data"};
}

// Empty when the path has no last name of its own, as with one ending in "..", or when the name is
// not UTF-8.
std::optional<std::string> package_name(const std::string& dir) {
  auto name = text::last_component(dir);
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  return name;
}

// One file's content and permission bits onto the destination (links followed).
tl::expected<void, std::string> copy_one_file(const fs::path& from, const fs::path& to) {
  const std::string not_a_file = "the source path is neither a regular file nor a symlink to a regular file";
  auto in = platform::open_file(from, platform::OpenFor::read);
  if (!in && in.error() == platform::kNotAFileToRead) return tl::unexpected(not_a_file);
  if (!in) return tl::unexpected(io_error_text(in.error()));
  // Asks the open handle and not the path, so the file that was checked is the one whose content
  // is copied.
  auto st = platform::file_status(in->get());
  if (!st) return tl::unexpected(io_error_text(st.error()));
  if (!st->regular()) return tl::unexpected(not_a_file);
  // Beside the old copy and renamed over it: a copy cut short leaves the old one whole.
  return platform::copy_file_replacing(in->get(), to);
}

// The process id separates processes and the counter separates calls within one, even when two
// threads read the same clock value.
std::string unique_part() {
  static std::atomic<std::uint64_t> counter{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::to_string(platform::current_process_id()) + "-" + std::to_string(counter.fetch_add(1)) + "-" + std::to_string(now);
}

}  // namespace

std::string xcrun_program() { return platform::stand_in_program("SVT_XCRUN", "xcrun"); }

tl::expected<platform::ProcessResult, std::string> run_xcrun(const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = xcrun_program();
  spec.args = args;
  return platform::run_process(spec);
}

std::string tool_text(const std::string& output) { return text::trim_unicode(utf8_lossy(output)); }

tl::expected<std::string, std::string> transfer_via_devicectl(const std::string& package_dir,
                                                              const std::string& device_id) {
  // A folder without a usable name still goes out here under a fixed name, whereas the simulator
  // route refuses it.
  std::string name = package_name(package_dir).value_or("unknown.svtpkg");
  log::get("device::container")->info("[SVT] devicectl copy → Documents/{}", name);
  std::error_code ec;
  fs::directory_iterator it(fs::path(package_dir), ec);
  if (ec) return tl::unexpected("No se pudo leer directorio " + package_dir + ": " + io_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string entry = it->path().filename().native();
    // The name becomes part of the destination text, so an entry that is not UTF-8 is passed over
    // without an error.
    if (!is_valid_utf8(entry)) continue;
    auto run = run_xcrun(copy_args("to", device_id, utf8_lossy(it->path().native()),
                                   "Documents/" + name + "/" + entry));
    if (!run) return tl::unexpected(run.error());
    if (!run->success()) return tl::unexpected("devicectl copy falló para " + entry + ": " + tool_text(run->err));
  }
  return "Documents/" + name;
}

tl::expected<std::string, std::string> do_transfer_to_simulator(const std::string& package_dir,
                                                                const std::string& simulator_id) {
  auto run = run_xcrun(container_args(simulator_id));
  if (!run) return tl::unexpected(run.error());
  if (!run->success()) return tl::unexpected("App no instalada en el simulador: " + tool_text(run->err));
  // The tool ends its output with a line break, which would become part of the path if it were not
  // trimmed.
  fs::path documents = fs::path(tool_text(run->out)) / "Documents";
  std::error_code ec;
  fs::create_directories(documents, ec);
  if (ec) return tl::unexpected(io_error_text(ec));
  auto name = package_name(package_dir);
  if (!name) return tl::unexpected(std::string("Nombre de paquete invalido"));
  fs::path destination = documents / *name;
  if (auto copied = copy_dir(package_dir, destination); !copied) return tl::unexpected(copied.error());
  return utf8_lossy(destination.native());
}

// Calls itself for sub-folders and stops at the first failure. What was copied by then stays, and
// files found just in the destination are kept.
tl::expected<void, std::string> copy_dir(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return tl::unexpected(io_error_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return tl::unexpected(io_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return tl::unexpected(io_error_text(ec));
    fs::path to = destination / it->path().filename();
    // A link to a folder does not count as a folder here; it goes to copy_one_file, which refuses
    // it.
    bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
    if (ec) return tl::unexpected(io_error_text(ec));
    auto done = is_dir ? copy_dir(it->path(), to) : copy_one_file(it->path(), to);
    if (!done) return done;
  }
  // A failed increment turns the iterator into the end iterator, so the loop finishes normally and
  // the error shows up only here.
  if (ec) return tl::unexpected(io_error_text(ec));
  return {};
}

tl::expected<std::string, std::string> read_file_from_ios_documents(const std::string& file_name,
                                                                    const std::string& id, const std::string& kind) {
  if (kind == "simulator") {
    auto run = run_xcrun(container_args(id));
    if (!run) return tl::unexpected(run.error());
    if (!run->success()) return tl::unexpected(tool_text(run->err));
    auto bytes = read_whole_file(fs::path(tool_text(run->out)) / "Documents" / file_name);
    if (!bytes) return tl::unexpected("No se pudo leer " + file_name + ": " + bytes.error());
    return bytes;
  }
  // The temporary name must be a single component: "a/b.json" becomes "a_b.json", since a slash
  // would point into a folder that need not exist.
  std::string flat = file_name;
  for (char& c : flat) {
    if (c == '/') c = '_';
  }
  auto temp = platform::temp_path("svt_read_" + flat + "." + unique_part());
  if (!temp) return tl::unexpected("No se pudo leer temp: " + temp.error());
  auto run = run_xcrun(copy_args("from", id, "Documents/" + file_name, utf8_lossy(temp->native())));
  if (!run || !run->success()) {
    // A failed copy may still have left part of the file behind.
    std::error_code ignored;
    fs::remove(*temp, ignored);
    if (!run) return tl::unexpected(run.error());
    return tl::unexpected(tool_text(run->err));
  }
  auto bytes = read_whole_file(*temp);
  std::error_code ignored;
  // Removed before the read result is looked at, so a failed read leaves no file behind either.
  fs::remove(*temp, ignored);
  if (!bytes) return tl::unexpected("No se pudo leer temp: " + bytes.error());
  return bytes;
}

}  // namespace svt::device
