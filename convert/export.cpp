#include "convert/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "convert/file_name.hpp"
#include "convert/zip_writer.hpp"
#include "media/text.hpp"
#include "platform/dirs.hpp"
#include "platform/io_error.hpp"
#include "platform/json_writer.hpp"
#include "shell/helpers.hpp"

namespace svt::convert {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 65536;

std::uint64_t now_seconds() { return current_epoch_seconds().value_or(0); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// open(2) that treats a path holding a NUL as not existing.
int open_path(const fs::path& path, int flags, mode_t mode = 0) {
  if (platform::has_nul(path.native())) {
    errno = ENOENT;
    return -1;
  }
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

bool is_dir(const fs::path& path) {
  struct stat st {};
  return !platform::has_nul(path.native()) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the folder and its missing parents (mode 0777 before the mask); an existing
// folder, or one another process makes meanwhile, is fine.
tl::expected<void, std::string> create_dir_all(const fs::path& path) {
  if (path.empty()) return {};
  if (platform::has_nul(path.native())) return tl::unexpected(io_error_text(ENOENT));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int e = errno;
  if (e != ENOENT) {
    if (is_dir(path)) return {};
    return tl::unexpected(io_error_text(e));
  }
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return tl::unexpected(io_error_text(e));
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0 || is_dir(path)) return {};
  return tl::unexpected(io_error_text(errno));
}

tl::expected<void, std::string> rename_onto(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return tl::unexpected(io_error_text(errno));
  return {};
}

// The name with its extension replaced by "part.{old}", or "part.bin" when it has none.
fs::path work_path_for(const fs::path& destination) {
  const std::string name = destination.filename().string();
  const auto ext = media::component_extension(name);
  std::string work = ext ? name.substr(0, name.size() - ext->size() - 1) + ".part." + *ext : name + ".part.bin";
  return destination.parent_path() / work;
}

// The extension a compatible copy keeps: its converted file's, else "m4a".
std::string copy_extension(const std::string& output_path) {
  auto last = media::last_component(output_path);
  std::optional<std::string> ext;
  if (last) ext = media::component_extension(*last);
  if (!ext || !is_valid_utf8(*ext)) return "m4a";
  return *ext;
}

// Copies the open file into the entry in fixed chunks, adding what was read to `total`.
tl::expected<void, std::string> copy_into(ZipWriter& zip, int fd, std::uint64_t& total) {
  std::string buffer(kChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string why = io_error_text(errno);
      if (auto earlier = zip.abandon(); !earlier) return earlier;
      return tl::unexpected(why);
    }
    if (n == 0) return {};
    total += static_cast<std::uint64_t>(n);
    if (auto w = zip.write(buffer.data(), static_cast<std::size_t>(n)); !w) return w;
  }
}

}  // namespace

tl::expected<fs::path, std::string> validate_destination(const std::string& destination) {
  if (media::trim_unicode(destination).empty()) return tl::unexpected(std::string("Elige una carpeta de exportación"));
  const fs::path path(destination);
  if (auto made = create_dir_all(path); !made) return tl::unexpected(made.error());
  if (!is_dir(path)) return tl::unexpected(std::string("La carpeta de exportación no es válida"));
  return path;
}

tl::expected<std::uint64_t, std::string> copy_atomic(const fs::path& source, const fs::path& destination) {
  const fs::path work = work_path_for(destination);
  ::unlink(work.c_str());

  Fd in(open_path(source, O_RDONLY));
  if (in.get() < 0) return tl::unexpected(io_error_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return tl::unexpected(io_error_text(errno));
  if (!S_ISREG(st.st_mode))
    return tl::unexpected(std::string("the source path is neither a regular file nor a symlink to a regular file"));
  const mode_t perms = st.st_mode & 07777;
  Fd out(open_path(work, O_WRONLY | O_CREAT | O_TRUNC, perms));
  if (out.get() < 0) return tl::unexpected(io_error_text(errno));
  if (::fchmod(out.get(), perms) != 0) return tl::unexpected(io_error_text(errno));

  std::uint64_t copied = 0;
  bool plain = false;  // copy_file_range refused (another file system kind): read and write
  std::string buffer;
  for (;;) {
    ssize_t n;
    if (!plain) {
      n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1u << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) && copied == 0) {
        plain = true;
        buffer.resize(kChunk);
        continue;
      }
    } else {
      n = ::read(in.get(), buffer.data(), buffer.size());
      if (n > 0) {
        const char* p = buffer.data();
        std::size_t left = static_cast<std::size_t>(n);
        while (left > 0) {
          ssize_t w = ::write(out.get(), p, left);
          if (w < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(io_error_text(errno));
          }
          p += w;
          left -= static_cast<std::size_t>(w);
        }
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(io_error_text(errno));
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
  }
  if (::close(out.release()) != 0) return tl::unexpected(io_error_text(errno));
  if (auto renamed = rename_onto(work, destination); !renamed) return tl::unexpected(renamed.error());
  return copied;
}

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

  const std::string stamp = std::to_string(now_seconds());
  const fs::path final_path = *dest / ("Sorvanta-" + stamp + ".svtexport");
  const fs::path work_path = *dest / ("Sorvanta-" + stamp + ".part.svtexport");
  ::unlink(work_path.c_str());
  auto zip = ZipWriter::create(work_path);
  if (!zip) return tl::unexpected(zip.error());

  const std::string manifest = export_manifest(request, now_seconds());
  if (auto started = zip->start_entry("manifest.json"); !started) return tl::unexpected(started.error());
  if (auto written = zip->write(manifest.data(), manifest.size()); !written) return tl::unexpected(written.error());

  std::uint64_t total = 0;
  for (const auto& track : request.tracks) {
    Fd in(open_path(track.output_path, O_RDONLY));
    if (in.get() < 0) {
      const std::string why = io_error_text(errno);
      // The earlier tracks' bytes are still being written: a failure there came first.
      if (auto earlier = zip->abandon(); !earlier) return tl::unexpected(earlier.error());
      return tl::unexpected("No se pudo abrir " + track.output_path + ": " + why);
    }
    const std::string entry = "tracks/" + sanitize(track.id) + "_" + sanitize(track.file_name);
    if (auto started = zip->start_entry(entry); !started) return tl::unexpected(started.error());
    if (auto copied = copy_into(*zip, in.get(), total); !copied) return tl::unexpected(copied.error());
  }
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
    struct stat st {};
    if (platform::has_nul(track.output_path) || ::stat(track.output_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return tl::unexpected("No se encuentra " + track.output_path);
    const std::string name =
        sanitize(track.artist) + " - " + sanitize(track.title) + "." + copy_extension(track.output_path);
    auto copied = copy_atomic(track.output_path, folder / name);
    if (!copied) return tl::unexpected(copied.error());
    total += *copied;
  }
  return ExportResult{folder.string(), tracks.size(), total};
}

}  // namespace svt::convert
