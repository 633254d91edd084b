#include "platform/dirs.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/env.hpp"
#include "platform/io_error.hpp"

namespace fs = std::filesystem;

namespace svt::platform {

tl::expected<fs::path, std::string> app_data_dir() {
  auto xdg = env_text("XDG_DATA_HOME");
  if (xdg && xdg->front() == '/') return fs::path(*xdg) / kAppIdentifier;
  auto home = env_text("HOME");
  if (!home || home->front() != '/') return tl::unexpected(std::string("unknown path"));
  return fs::path(*home) / ".local" / "share" / kAppIdentifier;
}

std::optional<fs::path> current_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<fs::path> current_exe_dir() {
  auto exe = current_exe();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::optional<fs::path> executable_dir() { return std::nullopt; }

std::string stand_in_program(const char* env, const std::string& name) {
  if (auto v = env_text(env)) return *v;
  if (auto dir = resource_dir()) {
    std::error_code ec;
    if (fs::exists(*dir / name, ec)) return (*dir / name).string();
  }
  return name;
}

std::optional<fs::path> resource_dir() {
  if (auto env = env_text("SVT_RESOURCE_DIR")) return fs::path(*env);
  auto dir = current_exe_dir();
  if (!dir) return std::nullopt;
  return (*dir / ".." / "lib" / "sorvanta").lexically_normal();
}

tl::expected<fs::path, std::string> private_temp_dir() {
  static std::mutex mutex;
  static std::optional<fs::path> made;
  std::lock_guard lock(mutex);
  if (made) return *made;
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / "svt-XXXXXX").string();
  // mkdtemp makes the folder with mode 0700, owned by us, under a fresh random name.
  if (mkdtemp(templ.data()) == nullptr) return tl::unexpected(io_error_text(errno));
  made = fs::path(templ);
  // Gone with the process; a child forked without exec shares the static, so only the
  // process that made the folder removes it.
  static const pid_t maker = ::getpid();
  static fs::path* to_remove = new fs::path(*made);
  std::atexit([] {
    if (::getpid() != maker) return;
    std::error_code ignored;
    fs::remove_all(*to_remove, ignored);
  });
  return *made;
}

tl::expected<fs::path, std::string> temp_path(std::string_view name) {
  auto dir = private_temp_dir();
  if (!dir) return tl::unexpected(dir.error());
  return *dir / std::string(name);
}

std::string tool_path_arg(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  if (path.rfind("./", 0) == 0 || path.rfind("../", 0) == 0) return path;
  return "./" + path;
}

}  // namespace svt::platform
