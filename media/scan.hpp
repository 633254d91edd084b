#pragma once
// Folder scans: the recursive walk that finds audio files below a folder the user picked,
// and the two scan answers (a flat list, and the files grouped by their folder). Only the
// file system is read; nothing is stored. Every function is safe from any thread; the
// scan commands run them on the blocking pool.
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "shell/record.hpp"

namespace svt::media {

struct ScannedFile {
  std::string path;
  std::string file_name;
  std::string extension;
  std::uint64_t file_size_bytes = 0;
  static constexpr const char* record_name = "ScannedFile";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields =
      std::make_tuple(svt::field("path", &ScannedFile::path), svt::field("fileName", &ScannedFile::file_name),
                      svt::field("extension", &ScannedFile::extension),
                      svt::field("fileSizeBytes", &ScannedFile::file_size_bytes));
};

struct FolderSummary {
  std::string path;
  std::string folder_name;
  std::uint64_t track_count = 0;
  static constexpr const char* record_name = "FolderSummary";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields =
      std::make_tuple(svt::field("path", &FolderSummary::path), svt::field("folderName", &FolderSummary::folder_name),
                      svt::field("trackCount", &FolderSummary::track_count));
};

struct FolderScanResult {
  std::vector<FolderSummary> folders;
  std::uint64_t total_tracks = 0;
  std::vector<ScannedFile> files;
  static constexpr const char* record_name = "FolderScanResult";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(svt::field("folders", &FolderScanResult::folders),
                                                 svt::field("totalTracks", &FolderScanResult::total_tracks),
                                                 svt::field("files", &FolderScanResult::files));
};

// One of mp3, m4a, aac, wav, ogg, flac, aiff, opus (already lower-cased).
bool is_audio_extension(const std::string& lowered);

// Appends the text of every audio file below `folder` (links never followed, unreadable
// entries skipped), ascending by byte order. A file whose path is not valid UTF-8 is left
// out and named once in the log at warn level, so that the scans and imports, which all
// walk through here, leave out the same files. Folders are listed on several threads at
// once. Never fails.
void collect_audio_paths(const std::string& folder, std::vector<std::string>& out);

// Sorts path texts ascending by byte order (stable).
void sort_paths(std::vector<std::string>& paths);

// The last component as text, or "Invalid file name".
tl::expected<std::string, std::string> file_name(const std::string& path);
// The display title: the stem with '-' and '_' as spaces; "Untitled" without a stem.
std::string file_title(const std::string& path);

// True when the path names a folder (links followed); a path holding NUL names nothing.
bool is_directory(const std::string& path);
// True when the path names a regular file (links followed).
bool is_regular_file(const std::string& path);
// The size of the file (links followed), or the error's text.
tl::expected<std::uint64_t, std::string> file_size(const std::string& path);

tl::expected<std::vector<ScannedFile>, std::string> scan_audio_folder_blocking(const std::string& folder_path);
tl::expected<FolderScanResult, std::string> scan_audio_folder_with_summary_blocking(const std::string& folder_path);

}  // namespace svt::media
