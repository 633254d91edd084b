#pragma once
// The long-lived tag-reader workers (tools/tag-reader): a few processes of our own on
// the library the companion ffprobe is built on, each fed one file at a time over a pipe
// and answering what that ffprobe run would print. A worker that crashes or passes the
// time limit on a file is killed and reaped, and only that file goes without an answer;
// the next file gets a fresh worker. Idle workers are kept for the next file, at most one
// per core; they end with the program.
//
// Any thread, any number at once: each call has a worker to itself.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.hpp"

namespace svt::media {

enum class TagWorkerAsk {
  tags,  // what ffprobe would print
  kind,  // only whether the file is a playlist or stream description
};

struct TagWorkerAnswer {
  // The file is one that libavformat would open as a playlist or a live or network
  // source (HLS, concat, SDP and the like): it was not opened, and nothing it names was
  // fetched. No tool should be run on it: it would fetch or wait in the same way.
  bool playlist_or_stream = false;
  // For `tags` and any other file: the JSON text that ffprobe would print with the
  // program's arguments, or "" where it would print no complete JSON.
  std::string json;
};

// The answer for `url` (the text ffprobe would be given), read by a worker of the reader
// at `reader`. Nullopt when the worker could not be started, crashed, or passed `limit`
// (the limit of a tool run on one file, tool_run_limit() in media/files.hpp); the warning
// names the file.
std::optional<TagWorkerAnswer> read_with_tag_worker(const std::string& reader, const std::string& url,
                                                    std::chrono::milliseconds limit,
                                                    TagWorkerAsk ask = TagWorkerAsk::tags);

// The process ids of the idle workers (for tests that end one behind the pool's back).
std::vector<pid_t> idle_tag_worker_pids();

}  // namespace svt::media
