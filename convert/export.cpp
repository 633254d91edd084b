/*
 * Exports converted tracks into a chosen folder, either as one zip archive with a JSON manifest or
 * as a new subfolder of separate copies named by artist and title. Both ways first check the
 * destination and create it if needed, then handle the tracks in order, stop at the first failure
 * with its text, and return the resulting path, the track count and the bytes copied. The archive
 * and each copy are written under a ".part" name and renamed once complete, so a final name does
 * not show a half-written file.
 */
#include "convert/export.hpp"

#include <cerrno>
#include <system_error>

#include "convert/file_name.hpp"
#include "convert/zip_writer.hpp"
#include "text/text.hpp"
#include "platform/dirs.hpp"
#include "platform/file.hpp"
#include "platform/io_error.hpp"
#include "platform/json_writer.hpp"
#include "shell/helpers.hpp"

namespace svt::convert {
namespace fs = std::filesystem;

namespace {

// Bytes read at a time, so memory use stays the same however large a track is.
constexpr std::size_t kChunk = 65536;

// An unreadable clock gives 0 instead of an error, and the export is then named with 0.
std::uint64_t now_seconds() { return current_epoch_seconds().value_or(0); }

// open_file that treats a path holding a NUL as not existing.
tl::expected<platform::FileDescriptor, int> open_path(const fs::path& path, platform::OpenFor how, unsigned mode = 0666) {
  // System calls end a path at its first NUL, so without this check "/a", NUL, "b" would open
  // "/a".
  if (platform::has_nul(path.native())) return tl::unexpected(ENOENT);
  return platform::open_file(path, how, mode);
}

// A path whose status cannot be read counts as not being a folder.
bool is_dir(const fs::path& path) {
  if (platform::has_nul(path.native())) return false;
  auto st = platform::file_status(path);
  return st && st->directory();
}

// Makes the folder and its missing parents (mode 0777 before the mask); an existing
// folder, or one another process makes meanwhile, is fine.
tl::expected<void, std::string> create_dir_all(const fs::path& path) {
  if (path.empty()) return {};
  if (platform::has_nul(path.native())) return tl::unexpected(io_error_text(ENOENT));
  // The folder itself is tried first, and parents only on ENOENT. With just "/a" existing,
  // "/a/b/c" fails, "/a/b" is made by the recursive call, and "/a/b/c" is then tried again.
  auto made = platform::make_directory(path);
  if (made) return {};
  int e = made.error();
  if (e != ENOENT) {
    // Typically the path already exists: that is success for a folder, while a plain file of that
    // name gives the error.
    if (is_dir(path)) return {};
    return tl::unexpected(io_error_text(e));
  }
  const fs::path parent = path.parent_path();
  // Ends the recursion: a one-part relative path has an empty parent, and the root is its own
  // parent.
  if (parent.empty() || parent == path) return tl::unexpected(io_error_text(e));
  if (auto parent_made = create_dir_all(parent); !parent_made) return parent_made;
  made = platform::make_directory(path);
  if (made) return {};
  // A folder made meanwhile is fine; otherwise the failure to examine it, if any, is told.
  auto st = platform::file_status(path);
  if (st && st->directory()) return {};
  return tl::unexpected(io_error_text(st ? made.error() : st.error()));
}

tl::expected<void, std::string> rename_onto(const fs::path& from, const fs::path& to) {
  if (auto moved = platform::rename_file(from, to); !moved) return tl::unexpected(io_error_text(moved.error()));
  return {};
}

// The name with its extension replaced by "part.{old}", or "part.bin" when it has none.
fs::path work_path_for(const fs::path& destination) {
  const std::string name = destination.filename().string();
  const auto ext = text::component_extension(name);
  // The extra 1 removes the dot: "song.m4a" becomes "song.part.m4a", and "song" becomes
  // "song.part.bin". The real extension stays last.
  std::string work = ext ? name.substr(0, name.size() - ext->size() - 1) + ".part." + *ext : name + ".part.bin";
  // Staying in the destination's folder keeps the final rename within one file system.
  return destination.parent_path() / work;
}

// The extension a compatible copy keeps: its converted file's, else "m4a".
std::string copy_extension(const std::string& output_path) {
  auto last = text::last_component(output_path);
  std::optional<std::string> ext;
  if (last) ext = text::component_extension(*last);
  // An extension that is not valid UTF-8 is treated like a missing one.
  if (!ext || !is_valid_utf8(*ext)) return "m4a";
  return *ext;
}

// Copies the open file into the entry in fixed chunks, adding what was read to `total`.
tl::expected<void, std::string> copy_into(ZipWriter& zip, int fd, std::uint64_t& total) {
  std::string buffer(kChunk, '\0');
  for (;;) {
    auto n = platform::read_some(fd, buffer.data(), buffer.size());
    if (!n) {
      const std::string why = io_error_text(n.error());
      // Abandoning the archive can reveal that writing earlier bytes had failed; that error came
      // first, so it is returned in place of the read error.
      if (auto earlier = zip.abandon(); !earlier) return earlier;
      return tl::unexpected(why);
    }
    // Zero bytes read means the end of the file.
    if (*n == 0) return {};
    total += *n;
    if (auto w = zip.write(buffer.data(), *n); !w) return w;
  }
}

}  // namespace

tl::expected<fs::path, std::string> validate_destination(const std::string& destination) {
  // The trimmed text serves only to refuse a blank destination; the path is built from the text as
  // given.
  if (text::trim_unicode(destination).empty()) return tl::unexpected(std::string("Elige una carpeta de exportación"));
  const fs::path path(destination);
  if (auto made = create_dir_all(path); !made) return tl::unexpected(made.error());
  if (!is_dir(path)) return tl::unexpected(std::string("La carpeta de exportación no es válida"));
  return path;
}

// Copies through a work file beside the destination and returns the number of bytes copied. A
// leftover work file is removed first, and the result of that is ignored because usually there is
// none.
tl::expected<std::uint64_t, std::string> copy_atomic(const fs::path& source, const fs::path& destination) {
  const fs::path work = work_path_for(destination);
  (void)platform::remove_file(work);

  const std::string not_a_file = "the source path is neither a regular file nor a symlink to a regular file";
  auto in = open_path(source, platform::OpenFor::read);
  if (!in && in.error() == platform::kNotAFileToRead) return tl::unexpected(not_a_file);
  if (!in) return tl::unexpected(io_error_text(in.error()));
  // The status comes from the open descriptor, not the path, so the file checked is the very one
  // copied even if the path is changed meanwhile.
  auto st = platform::file_status(in->get());
  if (!st) return tl::unexpected(io_error_text(st.error()));
  if (!st->regular()) return tl::unexpected(not_a_file);
  auto out = open_path(work, platform::OpenFor::create_or_truncate, st->mode);
  if (!out) return tl::unexpected(io_error_text(out.error()));
  // The mode given at creation is reduced by the process's mask and has no effect on a file that
  // already exists, so it is set again here.
  if (auto set = platform::set_file_mode(out->get(), st->mode); !set) return tl::unexpected(io_error_text(set.error()));

  auto copied = platform::copy_contents(in->get(), out->get());
  if (!copied) return tl::unexpected(io_error_text(copied.error()));
  // Some write errors surface only on closing, so this must succeed before the rename puts the
  // copy in place.
  if (auto closed = platform::close_file(*out); !closed) return tl::unexpected(io_error_text(closed.error()));
  if (auto renamed = rename_onto(work, destination); !renamed) return tl::unexpected(renamed.error());
  return *copied;
}

// The time is passed in, so the text depends on the arguments alone. Keys are sorted on writing,
// so the order of the assignments does not matter.
std::string export_manifest(const CreateExportRequest& request, std::uint64_t created_at) {
  Json manifest = Json::object();
  manifest["createdAt"] = created_at;
  manifest["playlists"] = to_json(request.playlists);
  manifest["schemaVersion"] = 1;
  manifest["tracks"] = to_json(request.tracks);
  return write_json(manifest, JsonLayout::pretty, JsonKeyOrder::sorted);
}

tl::expected<ExportResult, std::string> create_manual_export_blocking(const CreateExportRequest& request) {
  auto dest = validate_destination(request.destination_directory);
  if (!dest) return tl::unexpected(dest.error());

  // Taken once so that the work name and the final name carry the same stamp.
  const std::string stamp = std::to_string(now_seconds());
  const fs::path final_path = *dest / ("Sorvanta-" + stamp + ".svtexport");
  const fs::path work_path = *dest / ("Sorvanta-" + stamp + ".part.svtexport");
  (void)platform::remove_file(work_path);
  auto zip = ZipWriter::create(work_path);
  if (!zip) return tl::unexpected(zip.error());

  const std::string manifest = export_manifest(request, now_seconds());
  if (auto started = zip->start_entry("manifest.json"); !started) return tl::unexpected(started.error());
  if (auto written = zip->write(manifest.data(), manifest.size()); !written) return tl::unexpected(written.error());

  // Counts the bytes of the track files as read; the manifest and the zip's own structure are not
  // included.
  std::uint64_t total = 0;
  for (const auto& track : request.tracks) {
    auto in = open_path(track.output_path, platform::OpenFor::read);
    if (!in) {
      const std::string why = io_error_text(in.error());
      // The earlier tracks' bytes are still being written: a failure there came first.
      if (auto earlier = zip->abandon(); !earlier) return tl::unexpected(earlier.error());
      return tl::unexpected("No se pudo abrir " + track.output_path + ": " + why);
    }
    // The id in front lets tracks that share a file name have separate entries.
    const std::string entry = "tracks/" + sanitize_file_component(track.id) + "_" + sanitize_file_component(track.file_name);
    if (auto started = zip->start_entry(entry); !started) return tl::unexpected(started.error());
    if (auto copied = copy_into(*zip, in->get(), total); !copied) return tl::unexpected(copied.error());
  }
  // The archive has to be finished before the rename, or the final name could show an incomplete
  // zip.
  if (auto finished = zip->finish(); !finished) return tl::unexpected(finished.error());
  if (auto renamed = rename_onto(work_path, final_path); !renamed) return tl::unexpected(renamed.error());
  return ExportResult{final_path.string(), request.tracks.size(), total};
}

tl::expected<ExportResult, std::string> export_compatible_tracks_blocking(const std::string& destination,
                                                                         const std::vector<ExportTrack>& tracks) {
  auto dest = validate_destination(destination);
  if (!dest) return tl::unexpected(dest.error());
  const fs::path folder = *dest / ("Sorvanta Compatible " + std::to_string(now_seconds()));
  if (auto made = create_dir_all(folder); !made) return tl::unexpected(made.error());

  std::uint64_t total = 0;
  for (const auto& track : tracks) {
    // A path holding a NUL is reported as not found, just like a missing file or something other
    // than a regular file.
    auto st = platform::has_nul(track.output_path) ? tl::unexpected(ENOENT) : platform::file_status(track.output_path);
    if (!st || !st->regular())
      return tl::unexpected("No se encuentra " + track.output_path);
    // Artist and title are cleaned separately and the extension comes from the converted file,
    // giving for example "Artista - Song.m4a".
    const std::string name =
        sanitize_file_component(track.artist) + " - " + sanitize_file_component(track.title) + "." + copy_extension(track.output_path);
    auto copied = copy_atomic(track.output_path, folder / name);
    if (!copied) return tl::unexpected(copied.error());
    total += *copied;
  }
  return ExportResult{folder.string(), tracks.size(), total};
}

}  // namespace svt::convert
