/*
 * Copies a converted track into its own folder, adds a cover where one can be had, then measures
 * and hashes the copy and describes it in a manifest. Names are checked first because they go into
 * paths as they are. The manifest is written last, once the files it names are in place. A failing
 * step returns its error text and leaves earlier files where they are; building the same track
 * again reuses the folder.
 */
#include "device/packages.hpp"

#include <cerrno>
#include <cmath>

#include "media/covers.hpp"
#include "media/identity.hpp"
#include "platform/dirs.hpp"
#include "platform/file.hpp"
#include "platform/io_error.hpp"
#include "platform/json_writer.hpp"
#include "platform/utf8.hpp"
#include "shell/helpers.hpp"

namespace fs = std::filesystem;

namespace svt::device {

// Looser than the file name check because the id is wrapped before use: ".." becomes
// "pkg_...svtpkg", an ordinary folder name. A file name stands alone as a path component, so "."
// and ".." must be refused there.
tl::expected<void, std::string> check_track_id(const std::string& id) {
  if (id.find('/') != std::string::npos || platform::has_nul(id))
    return tl::unexpected("Identificador de pista inválido: " + id);
  return {};
}

tl::expected<void, std::string> check_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || platform::has_nul(name))
    return tl::unexpected("Nombre de archivo inválido: " + name);
  return {};
}

// For "data:image/jpeg;base64,QUJD" the text after the 8-character marker decodes to "ABC". The
// media type before the marker isn't looked at.
std::optional<std::string> data_uri_bytes(const std::optional<std::string>& data_uri) {
  static constexpr std::string_view marker = ";base64,";
  if (!data_uri || data_uri->empty()) return std::nullopt;
  auto at = data_uri->find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string bytes = base64_decode(std::string_view(*data_uri).substr(at + marker.size()));
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

namespace {

// The NUL test comes first because a system call would stop reading the path there and could
// examine another file. A failed status lookup counts as no regular file.
bool is_regular_file(const std::string& path) {
  if (platform::has_nul(path)) return false;
  auto st = platform::file_status(path);
  return st && st->regular();
}

}  // namespace

tl::expected<SyncPackageBundle, std::string> create_sync_package_blocking(shell::App& app,
                                                                          const CreateSyncPackageRequest& request) {
  const convert::ConvertedTrack& ct = request.converted_track;
  if (auto ok = check_track_id(ct.id); !ok) return tl::unexpected(ok.error());
  if (auto ok = check_file_name(ct.file_name); !ok) return tl::unexpected(ok.error());
  if (!is_regular_file(ct.output_path)) return tl::unexpected("Converted file not found: " + ct.output_path);

  std::string package_id = "pkg_" + ct.id;
  auto data_dir = app.app_data_dir();
  if (!data_dir) return tl::unexpected(data_dir.error());
  // An id of "track_1" gives "packages/pkg_track_1.svtpkg".
  fs::path dir = *data_dir / "packages" / (package_id + ".svtpkg");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(io_error_text(ec));

  fs::path audio_path = dir / ct.file_name;
  if (auto copied = platform::copy_file_replacing(ct.output_path, audio_path); !copied) return tl::unexpected(copied.error());

  fs::path cover_path = dir / "cover.jpg";
  bool has_cover = false;
  // A cover never fails the build. If the sent one is absent, undecodable or can't be written, the
  // art embedded in the source file is tried, not that of the converted file.
  if (auto bytes = data_uri_bytes(request.cover_art_data_uri)) {
    has_cover = platform::write_file_replacing(cover_path, *bytes).has_value();
  }
  if (!has_cover) has_cover = media::try_extract_embedded_cover(ct.source_path, cover_path);

  // Size and hash are taken from the copy, so the manifest describes the bytes in the package.
  std::uint64_t size = fs::file_size(audio_path, ec);
  if (ec) return tl::unexpected(io_error_text(ec));
  auto sha = media::sha256_file(audio_path.string());
  if (!sha) return tl::unexpected(sha.error());

  // A zero or negative duration counts as unknown and is read from the converted file's tags.
  double duration = ct.duration_seconds > 0 ? ct.duration_seconds : media::read_audio_tags(ct.output_path).duration;
  auto now = current_epoch_seconds();
  if (!now) return tl::unexpected(now.error());

  TransferPackageManifest manifest;
  manifest.package_id = package_id;
  TransferPackageTrack& track = manifest.track;
  // The converted track's metadata, but for the fingerprint: the request's goes in.
  static_cast<convert::TrackMetadata&>(track) = ct;
  // Must follow the assignment above, which would otherwise put the converted track's value back.
  // An absent fingerprint in the request clears it.
  track.chromaprint = request.chromaprint;
  track.id = ct.id;
  track.title = ct.title;
  track.artist = ct.artist.empty() ? std::string("Unknown artist") : ct.artist;
  track.album = ct.album;
  track.duration_seconds = duration;
  track.codec = ct.codec;
  track.bitrate_kbps = ct.bitrate_kbps;
  track.file_name = ct.file_name;
  track.sha256 = *sha;
  manifest.audio = TransferPackageAudio{ct.file_name, size, *sha};
  if (has_cover) manifest.cover_art_file_name = "cover.jpg";
  manifest.created_at_epoch_seconds = *now;

  fs::path manifest_path = dir / "manifest.json";
  std::string text = write_json(to_json(manifest), JsonLayout::pretty, JsonKeyOrder::insertion);
  if (auto wrote = platform::write_file_replacing(manifest_path, text); !wrote) return tl::unexpected(wrote.error());

  return SyncPackageBundle{package_id, path_text(dir), path_text(manifest_path), path_text(audio_path),
                           std::move(manifest)};
}

}  // namespace svt::device
