/*
 * Looks up the bundled tools and builds the commands that run them. init_ffmpeg_paths searches the
 * folders through resolve_sidecar_bin and stores each path it finds in a slot that takes one value
 * for the life of the process. Later calls read those slots without a lock and ask for the custom
 * path each time, so a changed custom path takes effect on the next command, while a companion
 * path stays fixed.
 */
#include "shell/tools.hpp"

#include <atomic>
#include <mutex>

#include "platform/log.hpp"
#include "shell/custom_paths.hpp"

#ifndef SVT_TARGET_TRIPLE
#error "the build defines SVT_TARGET_TRIPLE"
#endif

namespace fs = std::filesystem;

namespace svt::shell {
namespace {

// Set at most once, during the set-up step, before any reader exists.
struct SetOnce {
  std::once_flag once;
  std::atomic<const std::string*> value{nullptr};
  // A second call does nothing, so the first path found stays in force. The string is never freed,
  // which keeps the pointer valid for every later reader; the release store pairs with the acquire
  // load in get, so a reader that sees the pointer sees the finished text.
  void set(std::string v) {
    std::call_once(once, [&] { value.store(new std::string(std::move(v)), std::memory_order_release); });
  }
  std::optional<std::string> get() const {
    const std::string* v = value.load(std::memory_order_acquire);
    return v ? std::optional(*v) : std::nullopt;
  }
};

SetOnce& sidecar_ffmpeg() {
  static SetOnce s;
  return s;
}
SetOnce& sidecar_ffprobe() {
  static SetOnce s;
  return s;
}
SetOnce& sidecar_tag_reader() {
  static SetOnce s;
  return s;
}

// The error code keeps status from throwing. A dangling link or an unreadable path counts as
// absent; a folder counts as present.
bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// The plain name is tried before the one with the target triple.
std::optional<fs::path> find_in(const fs::path& dir, const std::string& name) {
  for (const std::string& candidate : {name, name + "-" + platform_suffix()}) {
    fs::path p = dir / candidate;
    if (exists_following_links(p)) return p;
  }
  return std::nullopt;
}

// A custom path is taken without a check that it exists, so a wrong one is not replaced by the
// companion.
platform::ProcessSpec command_for(const std::optional<std::string>& custom, const SetOnce& sidecar, const char* bare) {
  platform::ProcessSpec spec;
  if (custom) spec.program = *custom;
  else if (auto companion = sidecar.get()) spec.program = *companion;
  else spec.program = bare;
  return spec;
}

}  // namespace

const char* platform_suffix() { return SVT_TARGET_TRIPLE; }

// The first folder with a match wins; a folder the host does not have is skipped.
std::optional<fs::path> resolve_sidecar_bin(App& app, const std::string& name) {
  auto log = svt::log::get("shell::tools");
  if (auto dir = app.executable_dir()) {
    if (auto found = find_in(*dir, name)) return found;
  }
  if (auto dir = app.resource_dir()) {
    log->debug("Checking resource_dir: {}", dir->string());
    if (auto found = find_in(*dir, name)) {
      log->info("Found {} in resource_dir: {}", name, found->string());
      return found;
    }
  }
  if (auto dir = platform::current_exe_dir()) {
    log->debug("Checking current_exe parent: {}", dir->string());
    if (auto found = find_in(*dir, name)) {
      log->info("Found {} in current_exe parent: {}", name, found->string());
      return found;
    }
  }
  log->warn("{} not found in any expected location (tried executable_dir, resource_dir, current_exe parent)", name);
  return std::nullopt;
}

void init_ffmpeg_paths(App& app) {
  auto log = svt::log::get("shell::tools");
  if (auto p = resolve_sidecar_bin(app, "ffmpeg")) {
    log->info("ffmpeg found at: {}", p->string());
    sidecar_ffmpeg().set(p->string());
  } else {
    log->warn("embedded ffmpeg not found in executable_dir or resource_dir, falling back to system PATH");
  }
  if (auto p = resolve_sidecar_bin(app, "ffprobe")) {
    log->info("ffprobe found at: {}", p->string());
    sidecar_ffprobe().set(p->string());
  } else {
    log->warn("embedded ffprobe not found in executable_dir or resource_dir, falling back to system PATH");
  }
  if (auto p = resolve_sidecar_bin(app, "tag-reader")) sidecar_tag_reader().set(p->string());
  // Reads the slots back, so it logs the paths in force, which after a repeated set-up may differ
  // from those just found.
  if (auto p = sidecar_ffmpeg().get()) log->info("ffmpeg  \xE2\x86\x92 {}", *p);
  if (auto p = sidecar_ffprobe().get()) log->info("ffprobe \xE2\x86\x92 {}", *p);
}

platform::ProcessSpec ffmpeg_cmd() { return command_for(custom_ffmpeg_path(), sidecar_ffmpeg(), "ffmpeg"); }
platform::ProcessSpec ffprobe_cmd() { return command_for(custom_ffprobe_path(), sidecar_ffprobe(), "ffprobe"); }

// Empty when ffmpeg_cmd would use the bare name from PATH.
std::optional<std::string> active_ffmpeg_path() {
  if (auto c = custom_ffmpeg_path()) return c;
  return sidecar_ffmpeg().get();
}

std::optional<std::string> active_ffprobe_path() {
  if (auto c = custom_ffprobe_path()) return c;
  return sidecar_ffprobe().get();
}

std::optional<std::string> companion_tag_reader() {
  // Also empty when ffprobe comes from PATH, even if the tag reader was found.
  if (custom_ffprobe_path() || !sidecar_ffprobe().get()) return std::nullopt;
  return sidecar_tag_reader().get();
}

std::optional<std::string> staged_tag_reader() { return sidecar_tag_reader().get(); }

}  // namespace svt::shell
