/*
 * Keeps pictures in two folders under the app data directory: covers holds the files that
 * save_cover writes and load_cover_cache reads back, and cover-cache holds the frames that
 * extract_cover_art names by content key, size and quality. Extraction looks for the no-picture
 * marker first, then for the frame, and runs ffmpeg only when both are missing. Both extractors
 * let ffmpeg write a temporary work frame, check its size and then move it into place, so a failed
 * run does not reach the final name. Pictures are handed to the interface as data URIs.
 */
#include "media/covers.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "media/files.hpp"
#include "media/identity.hpp"
#include "media/scan.hpp"
#include "text/text.hpp"
#include "platform/dirs.hpp"
#include "platform/file.hpp"
#include "platform/io_error.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/text_codec.hpp"
#include "shell/helpers.hpp"
#include "shell/tools.hpp"

namespace fs = std::filesystem;

namespace svt::media {
namespace {

// The type is image/jpeg whatever the bytes are: a PNG given to save_cover comes back under this
// prefix too.
std::string data_uri(const std::string& bytes) { return "data:image/jpeg;base64," + base64_encode(bytes); }

// A folder that already exists is no error, so this can run before each use.
tl::expected<fs::path, std::string> made_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(io_error_text(ec));
  return dir;
}

bool is_hex(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The map option picks the first video stream, which is how ffmpeg presents an attached picture,
// and one frame of it is written. With -y a file already at the work path is overwritten; without
// it ffmpeg would ask or refuse.
std::vector<std::string> extraction_args(const std::string& source, const std::string& scale, unsigned quality,
                                         const fs::path& work) {
  return {"-y", "-hide_banner", "-loglevel", "error", "-i", platform::tool_path_arg(source), "-map", "0:v:0",
          "-vframes", "1", "-an", "-vf", scale, "-q:v", std::to_string(quality), work.string()};
}

// Shrinks but never enlarges. With n = 320 a 1000x500 picture gets a 320x320 box and ends as
// 320x160, while a 200x100 one gets a box of its own size and stays as it is. The single quotes
// keep the commas inside min() from being read as the end of the filter.
std::string scale_filter(unsigned n) {
  std::string s = std::to_string(n);
  return "scale='min(" + s + ",iw)':'min(" + s + ",ih)':force_original_aspect_ratio=decrease";
}

// The work frame's size: nothing when it does not exist, an error when it cannot be examined.
tl::expected<std::optional<std::uint64_t>, std::string> frame_size(const fs::path& p) {
  auto st = platform::file_status(p);
  if (!st) {
    if (st.error() == ENOENT || st.error() == ENOTDIR) return std::optional<std::uint64_t>();
    return tl::unexpected(io_error_text(st.error()));
  }
  return std::optional<std::uint64_t>(st->size);
}

}  // namespace

std::string clean_track_id(const std::string& track_id) {
  std::string out = track_id;
  for (char& c : out) {
    if (platform::refused_in_file_names(c)) c = '_';
  }
  return out;
}

tl::expected<std::string, std::string> cover_cache_key(const std::string& source_path,
                                                       const std::optional<std::string>& sha256) {
  std::string key;
  // A hex hash from the request is used as it stands, letter case included, and spares reading the
  // whole file. An empty, blank or non-hex one such as "abcdef012g" falls to the file's own
  // digest.
  if (sha256 && is_hex(*sha256)) {
    key = *sha256;
  } else {
    auto digest = sha256_file(source_path);
    if (!digest) return tl::unexpected(digest.error());
    key = *digest;
  }
  // A 64-digit digest keeps its first 24 digits; a shorter key stays whole.
  if (key.size() > 24) key.resize(24);
  return key;
}

tl::expected<fs::path, std::string> covers_user_dir(shell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return tl::unexpected(dir.error());
  return made_dir(*dir / "covers");
}

tl::expected<std::optional<std::string>, std::string> cached_cover_data_uri(const fs::path& file) {
  if (!platform::file_status(file)) return std::optional<std::string>();
  auto bytes = read_whole_file(file);
  if (!bytes) return tl::unexpected(bytes.error());
  // An empty frame counts as a miss, so extract_cover_art makes it again instead of handing out a
  // picture without bytes.
  if (bytes->empty()) return std::optional<std::string>();
  return std::optional<std::string>(data_uri(*bytes));
}

tl::expected<void, std::string> save_cover(shell::App& app, const std::string& track_id, const std::string& uri) {
  static const std::string marker = ";base64,";
  std::size_t at = uri.find(marker);
  // Input that carries no picture, such as an empty string or a plain web address, is a success
  // that writes nothing. The same holds below for base64 that decodes to no bytes.
  if (uri.empty() || at == std::string::npos) return {};
  std::string bytes = base64_decode(std::string_view(uri).substr(at + marker.size()));
  if (bytes.empty()) return {};
  auto dir = covers_user_dir(app);
  if (!dir) return tl::unexpected(dir.error());
  std::string name = clean_track_id(track_id) + ".jpg";
  // A NUL would cut the name short and write some other file: refused as not existing.
  if (platform::has_nul(name)) return tl::unexpected(io_error_text(ENOENT));
  fs::path file = *dir / name;
  // Under a work name and renamed: a crash mid-write must not leave a truncated picture
  // that the cache would hand out at every start.
  return platform::write_file_replacing(file, bytes);
}

tl::expected<std::map<std::string, std::string>, std::string> load_cover_cache(shell::App& app) {
  auto dir = covers_user_dir(app);
  if (!dir) return tl::unexpected(dir.error());
  std::map<std::string, std::string> out;
  std::error_code ec;
  // An entry that cannot be used is passed over so that it does not hide the others. An error in
  // the listing itself ends the walk, and what was read so far is returned.
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    std::string_view name(entry);
    auto ext = text::component_extension(name);
    // The comparison is exact: upper.JPG and other.jpeg are not listed.
    if (!ext || *ext != "jpg") continue;
    std::string stem = text::component_stem(name);
    // The stems go out as JSON object keys, and JSON text has to be UTF-8.
    if (!is_valid_utf8(stem)) continue;
    auto bytes = read_whole_file(*dir / std::string(name));
    if (!bytes || bytes->empty()) continue;
    out[stem] = data_uri(*bytes);
  }
  return out;
}

tl::expected<std::optional<std::string>, std::string> extract_cover_art(shell::App& app,
                                                                         const ExtractCoverArtRequest& request) {
  const std::string& source = request.source_path;
  // Tested before the key is made, so a folder or a missing path is answered with nothing and not
  // with a hashing error.
  if (!is_regular_file(source)) return std::optional<std::string>();
  auto key = cover_cache_key(source, request.sha256);
  if (!key) return tl::unexpected(key.error());
  // Clamped before the frame's name is built, so requests that end in the same picture share one
  // file: size 0 with quality 0 becomes 128 and 2, named with "_128_q2". On ffmpeg's JPEG scale a
  // lower quality number means a finer picture.
  unsigned n = std::clamp<std::uint32_t>(request.max_size.value_or(320), 128, 1024);
  unsigned q = std::clamp<unsigned>(request.quality.value_or(8), 2, 31);

  auto data = app.app_data_dir();
  if (!data) return tl::unexpected(data.error());
  auto cache = made_dir(*data / "cover-cache");
  if (!cache) return tl::unexpected(cache.error());

  // The name holds the key alone, without size or quality: a content with no picture has none at
  // any size, so one marker answers all those requests.
  fs::path marker = *cache / (*key + ".none");
  if (platform::file_status(marker)) return std::optional<std::string>();

  fs::path frame = *cache / (*key + "_" + std::to_string(n) + "_q" + std::to_string(q) + ".jpg");
  auto cached = cached_cover_data_uri(frame);
  if (!cached) return tl::unexpected(cached.error());
  if (*cached) return cached;

  auto work = platform::temp_path("svt_cover_" + *key + "_" + std::to_string(n) + ".jpg");
  if (!work) return tl::unexpected(work.error());
  // ffmpeg would fetch a playlist's members or wait for a stream's source: such a file
  // has no picture, as when ffmpeg finds none.
  std::optional<platform::ProcessResult> ran;
  if (!is_playlist_or_stream(source)) {
    platform::ProcessSpec spec = shell::ffmpeg_cmd();
    spec.args = extraction_args(source, scale_filter(n), q, *work);
    auto finished = run_tool_within_limit(std::move(spec));
    // An ffmpeg that could not be started says nothing about the file: it is reported as an error
    // and no marker is made, so a later request tries again.
    if (!finished) return tl::unexpected(finished.error());
    ran = std::move(*finished);
  }

  std::error_code ec;
  auto size = frame_size(*work);
  if (!size) return tl::unexpected(size.error());
  // The exit status and the frame must both be good; a missing or empty frame means no picture
  // even when ffmpeg reported success.
  if (!ran || !ran->success() || !*size || **size == 0) {
    // Empty, so there is nothing to half-write under a work name: made where it goes.
    if (auto made = platform::open_file(marker, platform::OpenFor::create_new)) (void)platform::close_file(*made);
    fs::remove(*work, ec);
    return std::optional<std::string>();
  }
  if (auto moved = platform::move_into_place(*work, frame); !moved) return tl::unexpected(moved.error());
  // Read from its final place, so the first answer and the later cached ones come from the same
  // file.
  return cached_cover_data_uri(frame);
}

bool try_extract_embedded_cover(const std::string& audio_path, const fs::path& destination) {
  // Together with the process id this keeps work names apart when files of the same name are
  // handled at once, in this process or in another.
  static std::atomic<unsigned long> counter{0};
  std::string stem = text::file_stem(audio_path).value_or("x");
  auto work = platform::temp_path("svt_pkg_cov_" + stem + "_" + std::to_string(platform::current_process_id()) + "_" +
                                  std::to_string(counter.fetch_add(1)) + ".jpg");
  // A NUL in either path would cut it short once handed to the system, so ffmpeg is not started
  // for one.
  if (!work || platform::has_nul(audio_path) || platform::has_nul(destination.native())) return false;
  if (is_playlist_or_stream(audio_path)) return false;
  std::error_code ec;
  platform::ProcessSpec spec = shell::ffmpeg_cmd();
  spec.args = extraction_args(audio_path, scale_filter(500), 5, *work);
  auto ran = run_tool_within_limit(std::move(spec));
  auto size = frame_size(*work);
  if (!ran || !ran->success() || !size || !*size || **size == 0) {
    // The removal's own error is not looked at: often no frame was made, and the answer is false
    // either way.
    fs::remove(*work, ec);
    return false;
  }
  if (auto moved = platform::move_into_place(*work, destination); !moved) {
    fs::remove(*work, ec);
    return false;
  }
  return true;
}

}  // namespace svt::media
