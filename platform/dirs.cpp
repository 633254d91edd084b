#include "platform/dirs.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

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

namespace {

// The private folder once made, and the process that made it: a child forked without exec
// shares these statics, so only the maker removes the folder. Never destroyed: used at exit.
struct PrivateTemp {
  std::mutex mutex;
  std::optional<fs::path> made;
  std::atomic<pid_t> maker{-1};
  bool removed = false;
};

PrivateTemp& private_temp() {
  static auto* t = new PrivateTemp();
  return *t;
}

}  // namespace

tl::expected<fs::path, std::string> private_temp_dir() {
  PrivateTemp& t = private_temp();
  std::lock_guard lock(t.mutex);
  if (t.made) return *t.made;
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / "svt-XXXXXX").string();
  // mkdtemp makes the folder with mode 0700, owned by us, under a fresh random name.
  if (mkdtemp(templ.data()) == nullptr) return tl::unexpected(io_error_text(errno));
  t.made = fs::path(templ);
  t.maker = ::getpid();
  // Gone with a normal exit; an end without exit's handlers calls the removal itself.
  static const bool removed_at_exit = std::atexit(remove_private_temp_dir) == 0;
  (void)removed_at_exit;
  return *t.made;
}

void remove_private_temp_dir() {
  PrivateTemp& t = private_temp();
  // Looked at before the lock, which a forked child may have inherited taken.
  if (::getpid() != t.maker.load()) return;
  std::lock_guard lock(t.mutex);
  if (!t.made || t.removed) return;
  t.removed = true;
  std::error_code ignored;
  // Work still running may add a file while the folder is emptied: a second pass takes it.
  if (fs::remove_all(*t.made, ignored) == static_cast<std::uintmax_t>(-1)) fs::remove_all(*t.made, ignored);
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
