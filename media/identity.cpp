#include "media/identity.hpp"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <list>
#include <mutex>
#include <unordered_map>
#include <locale.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <openssl/evp.h>

#include "media/files.hpp"
#include "media/scan.hpp"
#include "media/tag_workers.hpp"
#include "text/text.hpp"
#include "platform/dirs.hpp"
#include "platform/file.hpp"
#include "platform/io_error.hpp"
#include "platform/json.hpp"
#include "platform/json_reader.hpp"
#include "platform/runtime.hpp"
#include "platform/utf8.hpp"
#include "shell/tools.hpp"

namespace svt::media {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

// The member for `key`: the exact key; when it is absent, its upper-case form; when that is
// absent too, the first member whose key lower-cases to the key's lower case (Vorbis
// comment keys, for one, are case-insensitive by their own definition).
const Json* member_for(const Json& tags, const std::string& key) {
  if (auto it = tags.find(key); it != tags.end()) return &*it;
  std::string upper = key;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (auto it = tags.find(upper); it != tags.end()) return &*it;
  const std::string lower = text::unicode_lower(key);
  for (auto it = tags.begin(); it != tags.end(); ++it)
    if (text::unicode_lower(it.key()) == lower) return &*it;
  return nullptr;
}

// A usable tag of one tag object: a string, read as UTF-8 or else as Windows-1252, that
// is not blank once trimmed. A member found that is not usable hides the later forms.
std::optional<std::string> tag_in(const Json* tags, const std::string& key) {
  if (tags == nullptr) return std::nullopt;
  const Json* m = member_for(*tags, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  std::string v = text::trim_unicode(utf8_or_windows_1252(m->get_ref<const std::string&>()));
  if (v.empty()) return std::nullopt;
  return v;
}

// The container's tags win; the audio stream's stand in for each key they lack.
struct TagPlaces {
  const Json* format = nullptr;
  const Json* stream = nullptr;
  std::optional<std::string> operator()(const std::string& key) const {
    if (auto v = tag_in(format, key)) return v;
    return tag_in(stream, key);
  }
};

const Json* object_member(const Json* of, const char* key) {
  if (of == nullptr || !of->is_object()) return nullptr;
  auto it = of->find(key);
  return it != of->end() && it->is_object() ? &*it : nullptr;
}

// ffprobe leaves the bytes of a text that is not UTF-8 as they are (we ask it to), which
// the JSON reader refuses: each string literal holding such bytes is read as
// Windows-1252 first, the same reading `tag_in` gives such a text. Escapes are ASCII, so
// they pass through unchanged.
std::string with_literals_as_utf8(const std::string& text) {
  if (is_valid_utf8(text)) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t quote = text.find('"', i);
    if (quote == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    out.append(text, i, quote + 1 - i);
    std::size_t j = quote + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    j = std::min(j, text.size());
    out += utf8_or_windows_1252(std::string_view(text).substr(quote + 1, j - quote - 1));
    if (j < text.size()) out.push_back('"');
    i = j + 1;
  }
  return out;
}

AudioTags defaults(const std::string& path) { return AudioTags{file_title(path), "Unknown artist", std::nullopt, 0}; }

}  // namespace

tl::expected<std::string, std::string> sha256_file(const std::string& path) {
  if (platform::has_nul(path)) return tl::unexpected(io_error_text(ENOENT));
  auto f = platform::open_file(path, platform::OpenFor::read);
  if (!f) return tl::unexpected(io_error_text(f.error()));
  MdCtx md;
  if (md.ctx == nullptr || EVP_DigestInit_ex(md.ctx, EVP_sha256(), nullptr) != 1)
    return tl::unexpected(std::string("SHA-256 unavailable"));
  auto buf = std::make_unique<unsigned char[]>(kBlock);
  for (;;) {
    auto n = platform::read_once(f->get(), buf.get(), kBlock);
    if (!n) return tl::unexpected(io_error_text(n.error()));  // EINTR included: nothing is retried
    if (*n == 0) break;
    EVP_DigestUpdate(md.ctx, buf.get(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.ctx, digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::optional<double> parse_decimal(const std::string& s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Read in the C locale whatever the program's own is (the window's toolkit may set one
  // with a decimal comma); the text is checked above, so all of it is read.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(s.c_str(), nullptr, c_locale);
}

AudioTags tags_from_probe(const std::string& path, const Json& probe) {
  const Json* root = probe.is_object() ? &probe : nullptr;
  const Json* format = object_member(root, "format");
  const Json* stream = nullptr;
  if (root != nullptr) {
    auto streams = root->find("streams");
    if (streams != root->end() && streams->is_array() && !streams->empty())
      stream = object_member(&streams->front(), "tags");
  }
  TagPlaces tag{object_member(format, "tags"), stream};
  AudioTags result = defaults(path);
  if (auto t = tag("title")) result.title = *t;
  if (auto a = tag("artist")) result.artist = *a;
  else if (auto aa = tag("album_artist")) result.artist = *aa;
  result.album = tag("album");
  if (format != nullptr) {
    auto d = format->find("duration");
    if (d != format->end() && d->is_string()) result.duration = parse_decimal(d->get<std::string>()).value_or(0.0);
  }
  return result;
}

AudioTags tags_from_ffprobe_output(const std::string& path, const std::string& out) {
  auto read = parse_json(with_literals_as_utf8(out));
  if (!read) return defaults(path);
  return tags_from_probe(path, *read);
}

namespace {

// A long-lived worker keeps the folder it was started in, which need not be ours now: a
// relative path is handed over from our own.
std::string from_our_folder(const std::string& path) {
  if (path.empty() || path.front() == '/') return platform::tool_path_arg(path);
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return platform::tool_path_arg(path);
  return (here / path).string();
}

}  // namespace

bool is_playlist_or_stream(const std::string& path) {
  if (platform::has_nul(path)) return false;
  auto reader = shell::staged_tag_reader();
  if (!reader) return false;
  auto kind = read_with_tag_worker(*reader, from_our_folder(path), tool_run_limit(), TagWorkerAsk::kind);
  return kind && kind->playlist_or_stream;
}

TagReading read_tag_reading_with_ffprobe(const std::string& path) {
  if (platform::has_nul(path)) return {defaults(path)};
  // Whichever ffprobe runs, our reader tells a playlist or stream from a file of its own:
  // ffprobe would fetch its members or wait for the source until the limit.
  if (is_playlist_or_stream(path)) return {defaults(path), true};
  platform::ProcessSpec spec = shell::ffprobe_cmd();
  spec.args = std::vector<std::string>(kProbeArgs.begin(), kProbeArgs.end());
  spec.args.push_back(platform::tool_path_arg(path));
  auto ran = run_tool_within_limit(std::move(spec));
  // Output cut short by the limit is not the file's answer, whatever part of it parses.
  if (!ran || ran->timed_out) return {defaults(path)};
  return {tags_from_ffprobe_output(path, ran->out)};
}

TagReading read_tag_reading(const std::string& path) {
  if (platform::has_nul(path)) return {defaults(path)};
  // The companion ffprobe's answer without a process per file: our reader on the same
  // library, passing texts that are not UTF-8 through as kProbeArgs asks ffprobe to.
  if (auto reader = shell::companion_tag_reader()) {
    auto out = read_with_tag_worker(*reader, from_our_folder(path), tool_run_limit());
    if (out && out->playlist_or_stream) return {defaults(path), true};
    return {tags_from_ffprobe_output(path, out ? out->json : std::string())};
  }
  return read_tag_reading_with_ffprobe(path);
}

AudioTags read_audio_tags_with_ffprobe(const std::string& path) { return read_tag_reading_with_ffprobe(path).tags; }

AudioTags read_audio_tags(const std::string& path) { return read_tag_reading(path).tags; }

std::string track_id(const std::string& sha256) { return "track_" + sha256.substr(0, 16); }

namespace {

// What identifies one state of a file: an unchanged file keeps all of it, and any write
// changes its change time at least (which no one can set back). The tag source is part
// of it, so that a custom ffprobe never gets another reader's answer.
struct FileState {
  std::string path;
  std::string tag_source;
  std::uint64_t device;
  std::uint64_t inode;
  std::uint64_t size;
  std::int64_t mtime_ns;
  std::int64_t ctime_ns;
  bool operator==(const FileState&) const = default;
};

struct FileStateHash {
  std::size_t operator()(const FileState& k) const {
    std::size_t h = std::hash<std::string>()(k.path);
    for (std::uint64_t v : {static_cast<std::uint64_t>(k.inode), static_cast<std::uint64_t>(k.size),
                            static_cast<std::uint64_t>(k.mtime_ns), static_cast<std::uint64_t>(k.ctime_ns)})
      h = h * 1099511628211ull ^ std::hash<std::uint64_t>()(v);
    return h;
  }
};

struct Examined {
  std::string sha256;
  AudioTags tags;
};

std::atomic<std::size_t>& memo_budget() {
  static std::atomic<std::size_t> budget{kImportMemoBytes};
  return budget;
}

// The last answer per file state, bounded by the bytes it holds: a new answer pushes out
// the oldest until it fits, and an answer larger than a sixteenth of the whole (a file
// with huge tags) is not kept at all. A file whose answer is not kept is read again.
class ImportMemo {
 public:
  std::optional<Examined> find(const FileState& key) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second.value;
  }

  void keep(FileState key, const Examined& value) {
    const std::size_t bytes = held_bytes(key, value);
    const std::size_t budget = memo_budget().load(std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    if (auto it = map_.find(key); it != map_.end()) drop(it);
    if (bytes > budget / 16) return;
    while (bytes_ + bytes > budget && !oldest_first_.empty()) drop(map_.find(*oldest_first_.front()));
    auto [it, inserted] = map_.emplace(std::move(key), Entry{value, bytes, {}});
    it->second.age = oldest_first_.insert(oldest_first_.end(), &it->first);
    bytes_ += bytes;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    map_.clear();
    oldest_first_.clear();
    bytes_ = 0;
  }

 private:
  struct Entry {
    Examined value;
    std::size_t bytes;
    std::list<const FileState*>::iterator age;
  };
  using Map = std::unordered_map<FileState, Entry, FileStateHash>;

  // What an entry costs: its texts and a fair share for the nodes and headers around them.
  static std::size_t held_bytes(const FileState& key, const Examined& value) {
    const AudioTags& t = value.tags;
    return sizeof(Map::value_type) + 64 + key.path.size() + key.tag_source.size() + value.sha256.size() +
           t.title.size() + t.artist.size() + (t.album ? t.album->size() : 0);
  }

  void drop(Map::iterator it) {
    bytes_ -= it->second.bytes;
    oldest_first_.erase(it->second.age);
    map_.erase(it);
  }

  std::mutex mutex_;
  Map map_;
  std::list<const FileState*> oldest_first_;  // keys of map_, whose nodes never move
  std::size_t bytes_ = 0;
};

ImportMemo& import_memo() {
  static ImportMemo* memo = new ImportMemo;
  return *memo;
}

}  // namespace

void set_import_memo_budget_for_tests(std::optional<std::size_t> bytes) {
  memo_budget().store(bytes.value_or(kImportMemoBytes));
  import_memo().clear();
}

namespace {

// The file's state, when an answer for it may be kept: a file changed within the last
// two seconds could change again within the same clock tick and keep every member.
std::optional<FileState> settled_state(const std::string& path, const std::string& tag_source) {
  auto st = platform::file_status(path);
  if (!st) return std::nullopt;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t settled_before = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec - 2'000'000'000;
  if (st->mtime_ns >= settled_before || st->ctime_ns >= settled_before) return std::nullopt;
  return FileState{path, tag_source, st->device, st->inode, st->size, st->mtime_ns, st->ctime_ns};
}

// Which reader gives the tags now.
std::string tag_source(const ImportWay& way) {
  if (way.tag_workers) {
    if (auto reader = shell::companion_tag_reader()) return "reader:" + *reader;
  }
  return "ffprobe:" + shell::ffprobe_cmd().program;
}

tl::expected<ImportedTrack, std::string> import_one(const std::string& path, const ImportWay& way) {
  if (!is_regular_file(path)) return tl::unexpected(path + " is not a file");
  auto size = file_size(path);
  if (!size) return tl::unexpected(size.error());
  std::optional<FileState> state;
  std::optional<Examined> examined;
  if (way.memo && !platform::has_nul(path)) {
    state = settled_state(path, tag_source(way));
    if (state) examined = import_memo().find(*state);
  }
  if (!examined) {
    auto digest = sha256_file(path);
    if (!digest) return tl::unexpected(digest.error());
    examined = Examined{std::move(*digest), way.tag_workers ? read_audio_tags(path) : read_audio_tags_with_ffprobe(path)};
    if (state) import_memo().keep(std::move(*state), *examined);
  }
  std::string extension = text::lowered_extension(path);
  auto name = file_name(path);
  if (!name) return tl::unexpected(std::string("Invalid file name"));
  AudioTags& tags = examined->tags;
  return ImportedTrack{track_id(examined->sha256), std::move(tags.title), std::move(tags.artist),
                       std::move(tags.album), path, *name, extension, *size, std::move(examined->sha256),
                       tags.duration};
}

}  // namespace

tl::expected<std::vector<ImportedTrack>, std::string> import_paths(const std::vector<std::string>& paths,
                                                                   ImportWay way) {
  std::vector<ImportedTrack> tracks;
  if (!way.parallel) {
    tracks.reserve(paths.size());
    for (const auto& path : paths) {
      auto track = import_one(path, way);
      if (!track) return tl::unexpected(track.error());
      tracks.push_back(std::move(*track));
    }
    return tracks;
  }
  // Every file on the data-parallel pool, each into its own slot; the answer is then
  // read in the order of `paths`, so the first failure in that order is the answer, as
  // one file after another would give. Files after a known failure are not started.
  const std::size_t n = paths.size();
  tracks.resize(n);
  std::vector<std::optional<std::string>> failures(n);
  std::vector<std::exception_ptr> thrown(n);
  std::atomic<std::size_t> first_failure{n};
  auto failed_at = [&](std::size_t i) {
    std::size_t seen = first_failure.load();
    while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
    }
  };
  platform::runtime::data_parallel().run_indexed(n, [&](std::size_t i) {
    if (i > first_failure.load(std::memory_order_relaxed)) return;
    try {
      auto track = import_one(paths[i], way);
      if (track) {
        tracks[i] = std::move(*track);
        return;
      }
      failures[i] = std::move(track.error());
    } catch (...) {
      // The pool's function must not throw; the caller sees it where the serial import would.
      thrown[i] = std::current_exception();
    }
    failed_at(i);
  });
  std::size_t first = first_failure.load();
  if (first < n) {
    if (thrown[first]) std::rethrow_exception(thrown[first]);
    return tl::unexpected(std::move(*failures[first]));
  }
  return tracks;
}

tl::expected<std::vector<ImportedTrack>, std::string> import_audio_folder_blocking(const std::string& folder_path,
                                                                                   ImportWay way) {
  if (!is_directory(folder_path)) return tl::unexpected(folder_path + " is not a directory");
  std::vector<std::string> paths;
  collect_audio_paths(folder_path, paths);
  sort_paths(paths);
  return import_paths(paths, way);
}

}  // namespace svt::media
