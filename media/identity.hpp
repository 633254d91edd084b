#pragma once
// File identity and tags, shared across the program: conversion and sync packages call
// `sha256_file` and `read_audio_tags` too. Both are safe from any thread at once (the
// batch import runs them on every worker of the data-parallel pool); what they share (the
// tool lookup, the tag-reader workers, the plain imports' memo) each keeps under its own
// lock, never held while a tool runs.
//
// The plain imports (`import_paths`, `import_audio_folder_blocking`) block their caller
// (the import commands run them on the blocking pool) while the files are read on the
// data-parallel pool. Nothing is written; the last answer per file is kept in memory.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "shell/record.hpp"

namespace svt::media {

// The SHA-256 of the file's content as 64 lower-case hex digits, read in 64 KiB blocks;
// or the text of the first open or read failure (io_error_text).
tl::expected<std::string, std::string> sha256_file(const std::string& path);

struct AudioTags {
  std::string title;               // never empty
  std::string artist;              // never empty
  std::optional<std::string> album;
  double duration = 0;             // seconds; 0 when the file gives none
};

// What ffprobe is asked, before the file's path: the format (duration, container tags)
// and the first audio stream's tags, which is where Ogg and Opus keep theirs. Texts that
// are not UTF-8 come through as their bytes (string_validation=ignore), so that the
// reading below can take them as Windows-1252 instead of losing them.
inline constexpr std::array<const char*, 9> kProbeArgs = {
    "-v", "quiet", "-print_format", "json=string_validation=ignore", "-show_format", "-show_entries", "stream_tags",
    "-select_streams", "a:0"};

// The file's tags as the active ffprobe gives them (kProbeArgs and the path): while the
// companion ffprobe is in force, from a tag-reader worker on its library, which answers
// what that run prints; else by running ffprobe. Never fails: every failure falls back to
// the file title, "Unknown artist", no album and 0. A playlist or stream description
// (HLS, concat, SDP and the like; see media/tag_workers.hpp) takes those at once, without
// any ffprobe: reading it would fetch what it names or wait for a live source.
AudioTags read_audio_tags(const std::string& path);
// The same, always by running the active ffprobe (one process for the file).
AudioTags read_audio_tags_with_ffprobe(const std::string& path);

// The tags, and whether the file was found to be a playlist or stream description, on
// which no other tool (fpcalc, ffmpeg) should be run either.
struct TagReading {
  AudioTags tags;
  bool playlist_or_stream = false;
};
TagReading read_tag_reading(const std::string& path);
TagReading read_tag_reading_with_ffprobe(const std::string& path);
// Only whether the file is a playlist or stream description, for a tool about to be run
// on it; false when our reader cannot tell.
bool is_playlist_or_stream(const std::string& path);
// The whole reading of an ffprobe-shaped answer, in one place: {"streams": [{"tags": {..}}]
// (the first audio stream only, as "-select_streams a:0" gives), "format": {"duration":
// "<decimal text>", "tags": {..}}}. Title, artist, album artist and album each come from
// format.tags when usable there, else from the stream's tags; a key is found whatever its
// case (exact key first, then upper case, then the first member of any case in the
// answer's order); a text that is not valid UTF-8 is read as Windows-1252. Any other tag
// reader hands its answer to this function in this
// shape, members in ffprobe's order, so that both give the same tags byte for byte.
AudioTags tags_from_probe(const std::string& path, const Json& probe);
// ffprobe's standard output: one JSON value (texts may hold bytes that are not UTF-8),
// read by `tags_from_probe`; anything else gives the defaults.
AudioTags tags_from_ffprobe_output(const std::string& path, const std::string& out);
// A decimal floating-point text (sign, digits, fraction, exponent; nothing around it).
std::optional<double> parse_decimal(const std::string& text);

// "track_" and the first 16 hex digits of the digest.
std::string track_id(const std::string& sha256);

struct ImportedTrack {
  std::string id;
  std::string title;
  std::string artist;
  std::optional<std::string> album;
  std::string source_path;
  std::string file_name;
  std::string extension;
  std::uint64_t file_size_bytes = 0;
  std::string sha256;
  double duration = 0;  // seconds, read as the batch import reads it; 0 when the file gives none
  static constexpr const char* record_name = "ImportedTrack";
  static constexpr bool keep_last_repeat = true;
  static constexpr auto fields = std::make_tuple(
      svt::field("id", &ImportedTrack::id), svt::field("title", &ImportedTrack::title),
      svt::field("artist", &ImportedTrack::artist), svt::field("album", &ImportedTrack::album),
      svt::field("sourcePath", &ImportedTrack::source_path), svt::field("fileName", &ImportedTrack::file_name),
      svt::field("extension", &ImportedTrack::extension),
      svt::field("fileSizeBytes", &ImportedTrack::file_size_bytes), svt::field("sha256", &ImportedTrack::sha256),
      svt::field("duration", &ImportedTrack::duration));
};

// How `import_paths` works. The default is the program's: files on the data-parallel
// pool, tags through the tag-reader workers, and the last answer per file kept in memory
// for a file that has not changed since (same path, device, inode, size, modification and
// change times), which is then neither hashed nor read again. The memo holds at most
// kImportMemoBytes, the oldest answers making way for new ones; an answer too large for
// it (a file with huge tags) is not kept, and its file is read again the next time. Each can be turned off; all
// off is one file after another with one ffprobe process each, which gives the same
// answer (tests and benchmarks compare the two).
struct ImportWay {
  bool parallel = true;
  bool tag_workers = true;
  bool memo = true;
};

// What the memo of ImportWay may hold in all: the bytes of its keys and answers, about.
inline constexpr std::size_t kImportMemoBytes = 64u << 20;
// For tests only: another bound (nullopt: kImportMemoBytes again); the memo starts empty.
void set_import_memo_budget_for_tests(std::optional<std::size_t> bytes);

// One track per path, in order; the first failure in that order is the answer.
tl::expected<std::vector<ImportedTrack>, std::string> import_paths(const std::vector<std::string>& paths,
                                                                   ImportWay way = {});
tl::expected<std::vector<ImportedTrack>, std::string> import_audio_folder_blocking(const std::string& folder_path,
                                                                                   ImportWay way = {});

}  // namespace svt::media
