#include "media/scan.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/dirs.hpp"
#include "platform/file.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "text/text.hpp"

namespace svt::media {
namespace {

// One collected file: its path text and, when the listing told it, its size.
struct Found {
  std::string path;
  std::int64_t size = -1;  // -1: read it later through the path text
};

bool audio_name(const char* name) {
  std::string_view n(name);
  auto ext = text::component_extension(n);
  if (!ext || ext->empty() || ext->size() > 8 || !is_valid_utf8(*ext)) return false;
  return is_audio_extension(text::unicode_lower(*ext));
}

// The walk lists folders on several threads at once (a first scan with a cold cache
// waits on the disk for every folder); each thread takes the next folder from a shared
// stack and pushes the folders it finds. Only collected paths become text; an audio file
// whose path is not valid UTF-8 is not collected (and is named in the log). The size of a
// collected file is read beside the listing (relative to the open folder).
class ParallelWalk {
 public:
  explicit ParallelWalk(bool with_sizes) : with_sizes_(with_sizes) {}

  std::vector<Found> run(const std::string& root) {
    pending_.push_back(root);
    work();
    std::vector<std::thread> helpers;
    {
      std::unique_lock lock(mutex_);
      done_ = true;
      cv_.notify_all();
      helpers = std::move(helpers_);
    }
    for (auto& t : helpers) t.join();
    std::vector<Found> all = std::move(found_);
    return all;
  }

 private:
  static std::size_t max_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : std::min(n, 8u);
  }

  // Takes folders until none is left and no thread can add one.
  void work() {
    std::vector<Found> mine;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pending_.empty()) {
        if (busy_ == 0) break;
        ++idle_;
        cv_.wait(lock, [&] { return !pending_.empty() || busy_ == 0 || done_; });
        --idle_;
        continue;
      }
      std::string folder = std::move(pending_.back());
      pending_.pop_back();
      ++busy_;
      lock.unlock();
      list(std::move(folder), mine);
      lock.lock();
      --busy_;
      if (busy_ == 0 && pending_.empty()) cv_.notify_all();
    }
    if (found_.empty()) found_ = std::move(mine);
    else found_.insert(found_.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
  }

  void push(std::vector<std::string>& found_folders) {
    if (found_folders.empty()) return;
    std::lock_guard lock(mutex_);
    for (auto& f : found_folders) pending_.push_back(std::move(f));
    if (idle_ > 0) cv_.notify_all();
    // More folders than idle threads: one more helper, up to the bound.
    if (pending_.size() > idle_ && helpers_.size() + 1 < max_threads() && !done_) {
      try {
        helpers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // No thread to be had: the threads there are walk the rest.
      }
    }
    found_folders.clear();
  }

  void list(std::string path, std::vector<Found>& out) {
    const std::size_t base = path.size();
    const bool need_slash = !path.empty() && path.back() != '/';
    std::vector<std::string> below;
    auto listed = platform::list_directory(path.empty() ? "." : path, [&](const platform::DirectoryEntry& e) {
      using Kind = platform::FileStatus::Kind;
      const char* name = e.name();
      const Kind type = e.kind();
      if (type != Kind::directory && (type != Kind::regular || !audio_name(name))) return true;
      if (need_slash) path.push_back('/');
      path.append(name);
      if (type == Kind::directory) {
        below.push_back(path);
      } else if (is_valid_utf8(path)) {
        Found f{path, -1};
        if (with_sizes_) {
          if (auto size = e.size_following()) f.size = static_cast<std::int64_t>(*size);
        }
        out.push_back(std::move(f));
      } else {
        // No text names this file: a replaced text would name nothing on disk, so every
        // later step would fail on it or count it apart. It is left out of the walk, and
        // so of every scan and import alike.
        svt::log::get("media::scan")->warn("Skipping {}: its path is not valid UTF-8", utf8_lossy(path));
      }
      path.resize(base);
      // Hand folders over as they come, so that other threads need not wait for the end
      // of a long listing.
      if (below.size() >= 16) push(below);
      return true;
    });
    if (!listed) return;
    push(below);
  }

  const bool with_sizes_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> pending_;  // folders not listed yet
  std::vector<Found> found_;
  std::vector<std::thread> helpers_;
  std::size_t busy_ = 0, idle_ = 0;
  bool done_ = false;
};

// Every audio file below the folder, ascending by path text (each text is one file's
// bytes, so the order in which the threads found them does not show in any answer).
std::vector<Found> collect(const std::string& folder, bool with_sizes) {
  if (platform::has_nul(folder)) return {};
  std::vector<Found> found = ParallelWalk(with_sizes).run(folder);
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.path < b.path; });
  return found;
}

tl::expected<ScannedFile, std::string> describe(Found& f) {
  std::uint64_t size;
  if (f.size >= 0) {
    size = static_cast<std::uint64_t>(f.size);
  } else {
    auto read = file_size(f.path);
    if (!read) return tl::unexpected(read.error());
    size = *read;
  }
  auto name = file_name(f.path);
  if (!name) return tl::unexpected(name.error());
  std::string extension = text::lowered_extension(f.path);
  return ScannedFile{std::move(f.path), std::move(*name), std::move(extension), size};
}

}  // namespace

bool is_audio_extension(const std::string& e) {
  return e == "mp3" || e == "m4a" || e == "aac" || e == "wav" || e == "ogg" || e == "flac" || e == "aiff" ||
         e == "opus";
}

void collect_audio_paths(const std::string& folder, std::vector<std::string>& out) {
  // Already in byte order (equal texts in walk order), which a caller's stable sort keeps.
  for (auto& f : collect(folder, false)) out.push_back(std::move(f.path));
}

void sort_paths(std::vector<std::string>& paths) {
  // std::string compares as unsigned bytes, which is the byte order of the texts.
  std::stable_sort(paths.begin(), paths.end());
}

tl::expected<std::string, std::string> file_name(const std::string& path) {
  auto name = text::last_component(path);
  if (!name || !is_valid_utf8(*name)) return tl::unexpected(std::string("Invalid file name"));
  return *name;
}

std::string file_title(const std::string& path) {
  auto stem = text::file_stem(path);
  if (!stem) return "Untitled";
  std::string title = *stem;
  std::replace(title.begin(), title.end(), '-', ' ');
  std::replace(title.begin(), title.end(), '_', ' ');
  return title;
}

bool is_directory(const std::string& path) {
  if (platform::has_nul(path)) return false;
  auto st = platform::file_status(path);
  return st && st->directory();
}

bool is_regular_file(const std::string& path) {
  if (platform::has_nul(path)) return false;
  auto st = platform::file_status(path);
  return st && st->regular();
}

tl::expected<std::uint64_t, std::string> file_size(const std::string& path) {
  if (platform::has_nul(path)) return tl::unexpected(io_error_text(ENOENT));
  auto st = platform::file_status(path);
  if (!st) return tl::unexpected(io_error_text(st.error()));
  return st->size;
}

tl::expected<std::vector<ScannedFile>, std::string> scan_audio_folder_blocking(const std::string& folder_path) {
  if (!is_directory(folder_path)) return tl::unexpected(folder_path + " is not a directory");
  std::vector<Found> found = collect(folder_path, true);
  std::vector<ScannedFile> files;
  files.reserve(found.size());
  for (auto& f : found) {
    auto file = describe(f);
    if (!file) return tl::unexpected(file.error());
    files.push_back(std::move(*file));
  }
  return files;
}

tl::expected<FolderScanResult, std::string> scan_audio_folder_with_summary_blocking(const std::string& folder_path) {
  if (!is_directory(folder_path)) return tl::unexpected(folder_path + " is not a directory");
  std::vector<Found> found = collect(folder_path, true);

  // Grouped by the byte order of the parent texts; the keys view the collected paths.
  std::map<std::string_view, std::uint64_t> groups;
  std::string_view last_parent;
  std::uint64_t* last_count = nullptr;
  for (const auto& f : found) {
    auto parent = text::parent_view(f.path);
    if (!parent) continue;
    if (last_count == nullptr || *parent != last_parent) {
      last_parent = *parent;
      last_count = &groups[*parent];
    }
    ++*last_count;
  }
  FolderScanResult result;
  result.folders.reserve(groups.size());
  for (const auto& [folder, count] : groups) {
    auto name = text::last_component(folder);
    result.folders.push_back(
        FolderSummary{std::string(folder), name && is_valid_utf8(*name) ? *name : "Unknown", count});
  }
  result.files.reserve(found.size());
  for (auto& f : found) {
    if (auto file = describe(f)) result.files.push_back(std::move(*file));
  }
  result.total_tracks = result.files.size();
  return result;
}

}  // namespace svt::media
