/*
 * Holds the two tool paths in memory and moves them to and from the settings. Readers and writers
 * go through read_slot and write_slot, which copy the value in or out under that slot's lock.
 * Loading takes the settings when both entries exist and otherwise tries the older JSON file,
 * whose values are then saved, so that later starts find them in the settings.
 */
#include "shell/custom_paths.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/log.hpp"
#include "shell/module.hpp"
#include "shell/record.hpp"

namespace svt::shell {
namespace {

struct Guarded {
  std::mutex mutex;
  std::optional<std::string> value;
};

// A function-local static is built on first use, and the language makes that safe between threads.
Guarded& ffmpeg_slot() {
  static Guarded g;
  return g;
}
Guarded& ffprobe_slot() {
  static Guarded g;
  return g;
}

std::optional<std::string> read_slot(Guarded& g) {
  std::lock_guard lock(g.mutex);
  return g.value;
}

void write_slot(Guarded& g, std::optional<std::string> v) {
  // Empty text becomes "unset" here, so readers need to test only for a missing value.
  if (v && v->empty()) v.reset();
  std::lock_guard lock(g.mutex);
  g.value = std::move(v);
}

// The older file's document: an object with "ffmpegPath" and "ffprobePath" (text or
// null, either may be absent), or a two-element array of them.
struct LegacyPaths {
  std::optional<std::string> ffmpeg_path;
  std::optional<std::string> ffprobe_path;
  static constexpr const char* record_name = "FfmpegCustomPaths";
  static constexpr auto fields = std::make_tuple(field("ffmpegPath", &LegacyPaths::ffmpeg_path),
                                                 field("ffprobePath", &LegacyPaths::ffprobe_path));
};

}  // namespace

std::optional<std::string> custom_ffmpeg_path() { return read_slot(ffmpeg_slot()); }
std::optional<std::string> custom_ffprobe_path() { return read_slot(ffprobe_slot()); }
void set_custom_ffmpeg_path(std::optional<std::string> path) { write_slot(ffmpeg_slot(), std::move(path)); }
void set_custom_ffprobe_path(std::optional<std::string> path) { write_slot(ffprobe_slot(), std::move(path)); }

tl::expected<void, std::string> save_ffmpeg_custom_paths() {
  const SettingsAccess& s = settings();
  // An unset path is saved as empty text, which loading turns back into unset. If the first write
  // fails, its error is returned and the second is not tried.
  if (auto r = s.set("ffmpeg_path", custom_ffmpeg_path().value_or("")); !r) return r;
  return s.set("ffprobe_path", custom_ffprobe_path().value_or(""));
}

void load_ffmpeg_custom_paths(App& app) {
  const SettingsAccess& s = settings();
  auto ffmpeg = s.get("ffmpeg_path");
  auto ffprobe = s.get("ffprobe_path");
  // Each result is tested twice: once for a read that worked, once for an entry that exists. An
  // entry holding empty text counts as existing, so cleared paths do not bring the older file
  // back.
  if (ffmpeg && ffprobe && *ffmpeg && *ffprobe) {
    set_custom_ffmpeg_path(**ffmpeg);
    set_custom_ffprobe_path(**ffprobe);
    return;
  }
  auto dir = app.app_data_dir();
  if (!dir) return;
  std::ifstream in(*dir / "ffmpeg_config.json", std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return;
  auto paths = from_json_text<LegacyPaths>(text.str());
  if (!paths) return;
  set_custom_ffmpeg_path(paths->ffmpeg_path);
  set_custom_ffprobe_path(paths->ffprobe_path);
  (void)save_ffmpeg_custom_paths();
  svt::log::get("shell::custom_paths")->info("FFmpeg paths migrated from JSON to SQLite");
}

}  // namespace svt::shell
