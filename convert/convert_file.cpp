#include "convert/convert_file.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "convert/file_name.hpp"
#include "convert/opus_caf.hpp"
#include "convert/presets.hpp"
#include "convert/tracked.hpp"
#include "media/covers.hpp"
#include "media/identity.hpp"
#include "text/text.hpp"
#include "platform/dirs.hpp"
#include "platform/file.hpp"
#include "platform/io_error.hpp"
#include "shell/helpers.hpp"
#include "shell/tools.hpp"

namespace fs = std::filesystem;

namespace svt::convert {
namespace {

// A folder component: the name rule, then kept within the file system's name length.
std::string folder_component(const std::string& text) { return fit_name(sanitize_file_component(text), ""); }


// While few conversions run, the probes of one start together, since each tool start costs a
// good part of a second on a loaded machine; with more at once the machine is busy anyway,
// and a few dozen tool starts together would starve the command thread, so each probe runs
// when its step comes, one after another.
class ProbeMode {
 public:
  ProbeMode() : early_(running().fetch_add(1) < std::max(1u, std::thread::hardware_concurrency() / 4)) {}
  ProbeMode(const ProbeMode&) = delete;
  ProbeMode& operator=(const ProbeMode&) = delete;
  ~ProbeMode() { running().fetch_sub(1); }
  template <class F>
  auto start(F probe) const {
    return std::async(early_ ? std::launch::async : std::launch::deferred, std::move(probe));
  }

 private:
  static std::atomic<unsigned>& running() {
    static std::atomic<unsigned> n{0};
    return n;
  }
  bool early_;
};

// The data URI's bytes, when it has ";base64," and they decode to at least one byte.
std::optional<std::string> data_uri_bytes(const std::optional<std::string>& data_uri) {
  if (!data_uri) return std::nullopt;
  auto marker = data_uri->find(";base64,");
  if (marker == std::string::npos) return std::nullopt;
  std::string bytes = base64_decode(std::string_view(*data_uri).substr(marker + 8));
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

// The source's embedded picture, extracted into the private folder (beside the other probes
// or at its step), then moved onto the cover name when the conversion gets that far.
// Whatever is not taken is removed.
class EarlyCover {
 public:
  EarlyCover(const ProbeMode& mode, const std::string& source) {
    static std::atomic<unsigned long> counter{0};
    auto path = platform::temp_path("svt_conv_cover_" + std::to_string(counter.fetch_add(1)) + ".jpg");
    if (!path) return;
    path_ = *path;
    found_ = mode.start([source, p = path_] { return media::try_extract_embedded_cover(source, p); });
  }
  EarlyCover(const EarlyCover&) = delete;
  EarlyCover& operator=(const EarlyCover&) = delete;
  ~EarlyCover() {
    // A probe not started is not run now; a running one is waited for.
    if (found_.valid() && found_.wait_for(std::chrono::seconds(0)) != std::future_status::deferred) found_.wait();
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
  }
  // Yes when the cover file now holds the picture.
  bool move_to(const fs::path& cover) {
    if (!found_.valid() || !found_.get()) return false;
    return platform::move_into_place(path_, cover).has_value();
  }

 private:
  fs::path path_;
  std::future<bool> found_;
};

std::vector<std::string> ffmpeg_arguments(const std::string& source, const std::optional<fs::path>& cover,
                                          const std::string& title, const std::string& artist,
                                          const std::optional<std::string>& album, const ConvertAudioRequest& request,
                                          const std::vector<std::string>& preset_args, const fs::path& work) {
  std::vector<std::string> a{"-y", "-i", platform::tool_path_arg(source)};
  if (cover) {
    a.emplace_back("-i");
    a.push_back(platform::tool_path_arg(cover->string()));
    for (const char* s : {"-map", "0:a:0", "-map", "1:v:0"}) a.emplace_back(s);
  }
  for (const char* s : {"-map_metadata", "0", "-metadata"}) a.emplace_back(s);
  a.push_back("title=" + title);
  a.emplace_back("-metadata");
  a.push_back("artist=" + artist);
  if (album) {
    a.emplace_back("-metadata");
    a.push_back("album=" + *album);
  }
  if (request.year) {
    a.emplace_back("-metadata");
    a.push_back("date=" + std::to_string(*request.year));
  }
  if (request.genres && !request.genres->empty()) {
    std::string joined;
    for (std::size_t i = 0; i < request.genres->size(); ++i) joined += (i ? "; " : "") + (*request.genres)[i];
    a.emplace_back("-metadata");
    a.push_back("genre=" + joined);
  }
  for (const auto& arg : preset_args) {
    if (cover && arg == "-vn") continue;
    a.push_back(arg);
  }
  if (cover) {
    for (const char* s : {"-c:v", "copy", "-disposition:v:0", "attached_pic"}) a.emplace_back(s);
  }
  a.push_back(platform::tool_path_arg(work.string()));
  return a;
}

}  // namespace

tl::expected<ConvertedTrack, std::string> convert_audio_file_blocking(shell::App& app, ConvertAudioRequest request) {
  // 1. Source.
  std::error_code ec;
  if (platform::has_nul(request.source_path) || !fs::is_regular_file(fs::status(request.source_path, ec))) {
    return tl::unexpected("Source file not found: " + request.source_path);
  }
  // The probes (and the source's hash) read only the source and the tools, so they may all
  // start now; their answers are taken in the order below, and an early failure just drops
  // them.
  const ProbeMode probes;
  auto presets_probe = probes.start(converter_presets);
  auto tags_probe = probes.start([source = request.source_path] { return media::read_audio_tags(source); });
  auto hash_probe = probes.start([source = request.source_path] { return media::sha256_file(source); });
  std::optional<std::string> cover_bytes = data_uri_bytes(request.cover_art_data_uri);
  std::optional<EarlyCover> early_cover;
  if (!cover_bytes) early_cover.emplace(probes, request.source_path);
  // 2. Preset, from a freshly built list.
  auto presets = presets_probe.get();
  auto preset = std::find_if(presets.begin(), presets.end(), [&](const auto& p) { return p.id == request.preset_id; });
  if (preset == presets.end()) return tl::unexpected("Unknown preset: " + request.preset_id);
  // 3. Identity.
  auto source_hash = hash_probe.get();
  if (!source_hash) return tl::unexpected(source_hash.error());
  const std::string track_id = "track_" + source_hash->substr(0, 16);
  // 4. Tags.
  media::AudioTags tags = tags_probe.get();
  std::string title = is_given(request.title) ? *request.title : tags.title;
  std::string artist = is_given(request.artist) ? *request.artist : tags.artist;
  std::optional<std::string> album = is_given(request.album) ? request.album : tags.album;
  // 5. Output folder.
  bool default_folder = !is_given(request.output_directory);
  fs::path dir;
  if (default_folder) {
    auto data = app.app_data_dir();
    if (!data) return tl::unexpected(data.error());
    dir = *data / "converted";
  } else {
    dir = fs::path(*request.output_directory);
    if (request.output_structure != "flat") {
      dir = dir / folder_component(artist) / folder_component(album.value_or("Sin álbum"));
    }
  }
  // 6. Create it.
  if (platform::has_nul(dir.native())) return tl::unexpected(io_error_text(ENOENT));
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(io_error_text(ec));
  // 7. Names.
  const std::string& ext = preset->output_ext;
  const std::string stem = track_id + "_" + preset->id;
  std::string file_name = default_folder
                              ? stem + "." + ext
                              : fit_name(sanitize_file_component(title), "_" + source_hash->substr(0, 8) + "." + ext);
  const fs::path final_path = dir / file_name;
  const fs::path work = dir / (stem + ".part." + ext);
  const fs::path cover = dir / ("." + stem + ".cover.jpg");
  // 8. Leftovers of an earlier attempt.
  fs::remove(work, ec);
  fs::remove(cover, ec);
  // 9. Cover: the data URI's bytes, else the source's own picture.
  bool has_cover = cover_bytes && platform::write_file_replacing(cover, *cover_bytes).has_value();
  if (!has_cover) has_cover = early_cover ? early_cover->move_to(cover) : media::try_extract_embedded_cover(request.source_path, cover);
  // 10. Encode.
  tl::expected<void, std::string> encoded;
  if (ext == "caf" && preset->codec == "opus") {
    encoded = convert_to_opus_caf(request.source_path, work.string(), preset->bitrate_kbps, dir.string(), track_id);
  } else {
    platform::ProcessSpec spec = shell::ffmpeg_cmd();
    spec.args = ffmpeg_arguments(request.source_path, has_cover ? std::optional(cover) : std::nullopt, title, artist,
                                 album, request, preset->ffmpeg_args, work);
    auto ran = run_tracked(std::move(spec));
    if (!ran) encoded = tl::unexpected(ran.error());
    else if (!ran->success()) encoded = tl::unexpected(failure_text(ran->err, "FFmpeg conversion failed without stderr"));
  }
  // 11, 12. The cover goes in every case, the work file with a failure.
  fs::remove(cover, ec);
  if (!encoded) {
    fs::remove(work, ec);
    return tl::unexpected(encoded.error());
  }
  // 13. Into place.
  if (auto moved = platform::rename_file(work, final_path); !moved) {
    fs::remove(work, ec);
    return tl::unexpected("No se pudo finalizar el archivo convertido: " + io_error_text(moved.error()));
  }
  // 14. Size and hash of the result.
  auto size = fs::file_size(final_path, ec);
  if (ec) return tl::unexpected(io_error_text(ec));
  auto hash = media::sha256_file(final_path.string());
  if (!hash) return tl::unexpected(hash.error());
  // 15. The record.
  ConvertedTrack t;
  t.id = track_id;
  t.title = std::move(title);
  t.artist = std::move(artist);
  t.album = std::move(album);
  t.duration_seconds = tags.duration;
  t.codec = preset->codec;
  t.bitrate_kbps = preset->bitrate_kbps;
  t.source_path = std::move(request.source_path);
  t.output_path = final_path.string();
  t.file_name = std::move(file_name);
  t.file_size_bytes = size;
  t.sha256 = std::move(*hash);
  t.year = request.year;
  if (request.genres && !request.genres->empty()) t.genre = request.genres->front();
  t.genres = std::move(request.genres);
  return t;
}

}  // namespace svt::convert
