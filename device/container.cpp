#include "device/container.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "device/device.hpp"
#include "media/text.hpp"
#include "platform/dirs.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace svt::device {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> copy_args(const char* direction, const std::string& device, const std::string& source,
                                   const std::string& destination) {
  return {"devicectl", "device", "copy", direction, "--device", device, "--source", source, "--destination",
          destination, "--domain-type", "appDataContainer", "--domain-identifier", std::string(kBundleId)};
}

std::vector<std::string> container_args(const std::string& simulator) {
  return {"simctl", "get_app_container", simulator, std::string(kBundleId), "data"};
}

std::optional<std::string> package_name(const std::string& dir) {
  auto name = media::last_component(dir);
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  return name;
}

tl::expected<std::string, std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(io_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return tl::unexpected(io_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// One file's content and permission bits onto the destination (links followed).
tl::expected<void, std::string> copy_one_file(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return tl::unexpected(io_error_text(errno));
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return tl::unexpected(io_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return tl::unexpected(std::string("the source path is neither a regular file nor a symlink to a regular file"));
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return tl::unexpected(io_error_text(err));
  }
  std::string buf(1 << 16, '\0');
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    if (err != 0) break;
  }
  if (err == 0 && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) return tl::unexpected(io_error_text(err));
  return {};
}

std::string unique_part() {
  static std::atomic<std::uint64_t> counter{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" + std::to_string(now);
}

}  // namespace

std::string xcrun_program() { return platform::stand_in_program("SVT_XCRUN", "xcrun"); }

tl::expected<platform::ProcessResult, std::string> run_xcrun(const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = xcrun_program();
  spec.args = args;
  return platform::run_process(spec);
}

std::string tool_text(const std::string& output) { return media::trim_unicode(utf8_lossy(output)); }

tl::expected<std::string, std::string> transfer_via_devicectl(const std::string& package_dir,
                                                              const std::string& device_id) {
  std::string name = package_name(package_dir).value_or("unknown.svtpkg");
  log::get("device::container")->info("[SVT] devicectl copy → Documents/{}", name);
  std::error_code ec;
  fs::directory_iterator it(fs::path(package_dir), ec);
  if (ec) return tl::unexpected("No se pudo leer directorio " + package_dir + ": " + io_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string entry = it->path().filename().native();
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

tl::expected<void, std::string> copy_dir(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return tl::unexpected(io_error_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return tl::unexpected(io_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return tl::unexpected(io_error_text(ec));
    fs::path to = destination / it->path().filename();
    bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
    if (ec) return tl::unexpected(io_error_text(ec));
    auto done = is_dir ? copy_dir(it->path(), to) : copy_one_file(it->path(), to);
    if (!done) return done;
  }
  if (ec) return tl::unexpected(io_error_text(ec));
  return {};
}

tl::expected<std::string, std::string> read_file_from_ios_documents(const std::string& file_name,
                                                                    const std::string& id, const std::string& kind) {
  if (kind == "simulator") {
    auto run = run_xcrun(container_args(id));
    if (!run) return tl::unexpected(run.error());
    if (!run->success()) return tl::unexpected(tool_text(run->err));
    auto bytes = read_whole(fs::path(tool_text(run->out)) / "Documents" / file_name);
    if (!bytes) return tl::unexpected("No se pudo leer " + file_name + ": " + bytes.error());
    return bytes;
  }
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
  auto bytes = read_whole(*temp);
  std::error_code ignored;
  fs::remove(*temp, ignored);
  if (!bytes) return tl::unexpected("No se pudo leer temp: " + bytes.error());
  return bytes;
}

}  // namespace svt::device
