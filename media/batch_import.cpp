/*
 * Turns a list of paths into track records, several files at a time. A batch opens with
 * begin_batch, which lowers the shared cancel flag and announces the total. Then
 * batch_import_blocking puts each path through import_single_track_with_fingerprint, which joins
 * the file's digest, its tags and fpcalc's answer into one record. The workers share the flag and
 * a counter of finished files, and otherwise write to separate slots. The flag is read only before
 * a file is begun, so files under way when cancel_import is called still run to their end.
 */
#include "media/batch_import.hpp"

#include <atomic>
#include <memory>

#include "media/files.hpp"
#include "media/fpcalc.hpp"
#include "media/identity.hpp"
#include "media/scan.hpp"
#include "text/text.hpp"
#include "platform/dirs.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace svt::media {
namespace {

std::atomic<bool> IMPORT_CANCELLED{false};

struct Fingerprint {
  std::optional<std::string> chromaprint;
  std::optional<std::uint32_t> duration;
};

// A missing tool, a failed run and an answer that is not JSON all give two empty fields, not an
// error, so the track is still imported.
Fingerprint fingerprint_of(shell::App& app, const std::string& path) {
  auto tool = find_fpcalc(app);
  if (!tool) return {};
  platform::ProcessSpec spec = command(tool->string(), {"-json", platform::tool_path_arg(path)});
  auto ran = run_tool_within_limit(std::move(spec));
  if (!ran || !fpcalc_succeeded(ran->exit_code, ran->exited, ran->out)) return {};
  auto read = parse_json(ran->out);
  if (!read) return {};
  Json v = std::move(*read);
  // From here the answer has parsed, so chromaprint starts as an empty string, not as null:
  // {"duration": 212.6} gives "" and 212, and [1,2] gives "" and no duration.
  Fingerprint f{std::string(), std::nullopt};
  if (v.is_object()) {
    auto fp = v.find("fingerprint");
    if (fp != v.end() && fp->is_string()) f.chromaprint = fp->get<std::string>();
    auto d = v.find("duration");
    if (d != v.end() && d->is_number()) f.duration = saturating_seconds(d->get<double>());
  }
  return f;
}

}  // namespace

tl::expected<TrackWithMetadata, std::string> import_single_track_with_fingerprint(shell::App& app,
                                                                                  const std::string& path) {
  if (!is_regular_file(path)) return tl::unexpected(path + " no es un archivo");
  auto size = file_size(path);
  if (!size) return tl::unexpected(size.error());
  auto digest = sha256_file(path);
  if (!digest) return tl::unexpected(digest.error());
  std::string extension = text::lowered_extension(path);
  TagReading read = read_tag_reading(path);
  AudioTags& tags = read.tags;
  // fpcalc would fetch a playlist's members or wait for a stream's source as ffprobe would.
  Fingerprint fp;
  if (read.playlist_or_stream)
    svt::log::get("media::batch_import")->info("{} is a playlist or stream description: not fingerprinted", path);
  else
    fp = fingerprint_of(app, path);
  auto name = file_name(path);
  if (!name) return tl::unexpected(std::string("Invalid file name"));
  return TrackWithMetadata{track_id(*digest), path,         *name,
                           extension,         *size,        std::move(tags.title),
                           std::move(tags.artist), std::move(tags.album), tags.duration,
                           *digest,           std::move(fp.chromaprint), fp.duration};
}

void begin_batch(shell::App& app, std::size_t total) {
  IMPORT_CANCELLED.store(false, std::memory_order_release);
  app.emit("import-progress-start", to_json(ImportProgress{total, 0, "metadata"}));
}

std::vector<TrackWithMetadata> batch_import_blocking(shell::App& app, const std::vector<std::string>& paths) {
  const std::uint64_t total = paths.size();
  std::atomic<std::uint64_t> finished{0};
  // One array for the whole batch: each worker fills its path's slot, failed and skipped
  // slots are squeezed out at the end, so the answer is never held twice.
  std::vector<TrackWithMetadata> slots(paths.size());
  // Chars rather than vector<bool>, whose packed bits would make workers on neighbouring files
  // write to the same byte.
  std::vector<char> filled(paths.size(), 0);
  auto log = svt::log::get("media::batch_import");
  platform::runtime::data_parallel().run_indexed(paths.size(), [&](std::size_t i) {
    try {
      // A skipped file is not counted as finished, so a batch that skipped one never reports its
      // total.
      if (IMPORT_CANCELLED.load(std::memory_order_relaxed)) return;
      auto track = import_single_track_with_fingerprint(app, paths[i]);
      if (!track) log->warn("Failed to import {}: {}", paths[i], track.error());
      // Failed files count too. Each worker gets its own number from the addition, but events may
      // go out in another order than the numbers.
      std::uint64_t count = finished.fetch_add(1) + 1;
      if (count % 5 == 0 || count == total)
        app.emit("import-progress", to_json(ImportProgress{total, count, "metadata"}));
      if (track) {
        slots[i] = std::move(*track);
        filled[i] = 1;
      }
    } catch (const std::exception& e) {
      // The pool's function must not throw; a failure here is this file's failure.
      log->warn("Failed to import {}: {}", paths[i], e.what());
    }
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!filled[i]) continue;
    // With filled 1, 0, 1 the third track moves to the second slot. The test avoids moving a track
    // onto itself.
    if (kept != i) slots[kept] = std::move(slots[i]);
    ++kept;
  }
  slots.resize(kept);
  return slots;
}

void cancel_import() { IMPORT_CANCELLED.store(true, std::memory_order_release); }

}  // namespace svt::media
