#include "media/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "platform/dirs.hpp"
#include "platform/io_error.hpp"
#include "media/text.hpp"

namespace svt::media {
namespace {

std::string join(const std::string& folder, const char* name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool audio_name(const char* name) {
  std::string_view n(name);
  auto ext = component_extension(n);
  if (!ext || ext->empty() || ext->size() > 8 || !is_valid_utf8(*ext)) return false;
  return is_audio_extension(unicode_lower(*ext));
}

// Walks with the raw bytes of each path; only collected paths become text.
void walk(const std::string& folder, std::vector<std::string>& out) {
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  int dfd = dirfd(dir);
  for (;;) {
    errno = 0;
    dirent* e = readdir(dir);
    if (e == nullptr) break;
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) type = DT_DIR;
      else if (S_ISREG(st.st_mode)) type = DT_REG;
      else continue;
    }
    if (type == DT_DIR) {
      walk(join(folder, name), out);
    } else if (type == DT_REG) {
      if (audio_name(name)) out.push_back(utf8_lossy(join(folder, name)));
    }
  }
  closedir(dir);
}

tl::expected<ScannedFile, std::string> describe(const std::string& path) {
  auto size = file_size(path);
  if (!size) return tl::unexpected(size.error());
  auto name = file_name(path);
  if (!name) return tl::unexpected(name.error());
  return ScannedFile{path, *name, lowered_extension(path), *size};
}

}  // namespace

bool is_audio_extension(const std::string& e) {
  return e == "mp3" || e == "m4a" || e == "aac" || e == "wav" || e == "ogg" || e == "flac" || e == "aiff" ||
         e == "opus";
}

void collect_audio_paths(const std::string& folder, std::vector<std::string>& out) {
  if (platform::has_nul(folder)) return;
  walk(folder, out);
}

void sort_paths(std::vector<std::string>& paths) {
  // std::string compares as unsigned bytes, which is the byte order of the texts.
  std::stable_sort(paths.begin(), paths.end());
}

tl::expected<std::string, std::string> file_name(const std::string& path) {
  auto name = last_component(path);
  if (!name || !is_valid_utf8(*name)) return tl::unexpected(std::string("Invalid file name"));
  return *name;
}

std::string file_title(const std::string& path) {
  auto stem = file_stem(path);
  if (!stem) return "Untitled";
  std::string title = *stem;
  std::replace(title.begin(), title.end(), '-', ' ');
  std::replace(title.begin(), title.end(), '_', ' ');
  return title;
}

bool is_directory(const std::string& path) {
  if (platform::has_nul(path)) return false;
  struct stat st;
  return stat(path.empty() ? "" : path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  if (platform::has_nul(path)) return false;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

tl::expected<std::uint64_t, std::string> file_size(const std::string& path) {
  if (platform::has_nul(path)) return tl::unexpected(io_error_text(ENOENT));
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return tl::unexpected(io_error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

tl::expected<std::vector<ScannedFile>, std::string> scan_audio_folder_blocking(const std::string& folder_path) {
  if (!is_directory(folder_path)) return tl::unexpected(folder_path + " is not a directory");
  std::vector<std::string> paths;
  collect_audio_paths(folder_path, paths);
  sort_paths(paths);
  std::vector<ScannedFile> files;
  files.reserve(paths.size());
  for (const auto& p : paths) {
    auto f = describe(p);
    if (!f) return tl::unexpected(f.error());
    files.push_back(std::move(*f));
  }
  return files;
}

tl::expected<FolderScanResult, std::string> scan_audio_folder_with_summary_blocking(const std::string& folder_path) {
  if (!is_directory(folder_path)) return tl::unexpected(folder_path + " is not a directory");
  std::vector<std::string> paths;
  collect_audio_paths(folder_path, paths);
  sort_paths(paths);

  std::map<std::string, std::uint64_t> groups;  // ordered by the byte order of the keys
  for (const auto& p : paths) {
    if (auto parent = parent_text(p)) ++groups[*parent];
  }
  FolderScanResult result;
  result.folders.reserve(groups.size());
  for (const auto& [folder, count] : groups) {
    auto name = last_component(folder);
    result.folders.push_back(FolderSummary{folder, name && is_valid_utf8(*name) ? *name : "Unknown", count});
  }
  result.files.reserve(paths.size());
  for (const auto& p : paths) {
    if (auto f = describe(p)) result.files.push_back(std::move(*f));
  }
  result.total_tracks = result.files.size();
  return result;
}

}  // namespace svt::media
