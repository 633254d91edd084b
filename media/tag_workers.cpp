#include "media/tag_workers.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace svt::media {
namespace {

using Clock = std::chrono::steady_clock;

struct Worker {
  std::string reader;  // the executable it runs, so that a changed one is not reused
  platform::PipedChild child;
};

struct Idle {
  std::mutex mutex;
  std::vector<std::unique_ptr<Worker>> workers;
};

Idle& idle() {
  static Idle* pool = new Idle;  // never destroyed: workers end with the program
  return *pool;
}

std::size_t most_idle() { return std::max<std::size_t>(1, std::thread::hardware_concurrency()); }

// platform/process makes every child on its one long-lived thread with the parent-death
// signal set before exec, so a worker ends with the program even inside a demuxer that hangs.
std::unique_ptr<Worker> start_worker(const std::string& reader) {
  auto child = platform::PipedChild::start(platform::ProcessSpec{reader});
  if (!child) {
    svt::log::get("media::tags")->warn("The tag reader {} did not start", utf8_lossy(reader));
    return nullptr;
  }
  return std::unique_ptr<Worker>(new Worker{reader, std::move(*child)});
}

// Workers are let go outside the lock: ending one kills it and waits for it.
std::unique_ptr<Worker> take_idle(const std::string& reader) {
  Idle& pool = idle();
  std::vector<std::unique_ptr<Worker>> stale;
  std::lock_guard lock(pool.mutex);
  while (!pool.workers.empty()) {
    std::unique_ptr<Worker> w = std::move(pool.workers.back());
    pool.workers.pop_back();
    if (w->reader == reader) return w;
    stale.push_back(std::move(w));
  }
  return nullptr;
}

void give_back(std::unique_ptr<Worker> w) {
  Idle& pool = idle();
  std::lock_guard lock(pool.mutex);
  if (pool.workers.size() < most_idle()) pool.workers.push_back(std::move(w));
}

enum class Outcome { answered, no_answer, dead_before };

// One request on one worker. `dead_before` when the worker was already gone (it did not
// take the request), so that another may try. The answer is "<word> <length>\n" and then
// <length> bytes.
Outcome ask(Worker& w, const std::string& request, Clock::time_point until, TagWorkerAnswer& answer) {
  if (!w.child.write_all(request)) return Outcome::dead_before;
  std::string got;
  char buf[65536];
  std::size_t want = std::string::npos;
  std::size_t header = 0;
  std::string word;
  for (;;) {
    if (want != std::string::npos && got.size() >= header + want) break;
    long n = w.child.read_until(buf, sizeof buf, until);
    if (n <= 0) return Outcome::no_answer;  // crashed, hung past the limit, or broke the pipe
    got.append(buf, static_cast<std::size_t>(n));
    if (want == std::string::npos) {
      auto nl = got.find('\n');
      if (nl == std::string::npos) {
        if (got.size() > 32) return Outcome::no_answer;
        continue;
      }
      auto space = got.find(' ');
      if (space == std::string::npos || space > nl || space + 1 == nl) return Outcome::no_answer;
      word = got.substr(0, space);
      char* end = nullptr;
      unsigned long long length = std::strtoull(got.c_str() + space + 1, &end, 10);
      if (end != got.c_str() + nl || got[space + 1] < '0' || got[space + 1] > '9') return Outcome::no_answer;
      want = static_cast<std::size_t>(length);
      header = nl + 1;
    }
  }
  if (got.size() != header + want) return Outcome::no_answer;
  if (word == "stream" && want == 0) {
    answer = TagWorkerAnswer{true, std::string()};
  } else if (word == "tags" || (word == "local" && want == 0)) {
    answer = TagWorkerAnswer{false, got.substr(header, want)};
  } else {
    return Outcome::no_answer;
  }
  return Outcome::answered;
}

}  // namespace

std::optional<TagWorkerAnswer> read_with_tag_worker(const std::string& reader, const std::string& url,
                                                    std::chrono::milliseconds limit, TagWorkerAsk what) {
  const Clock::time_point until = Clock::now() + limit;
  const std::string request =
      std::string(what == TagWorkerAsk::tags ? "tags " : "kind ") + std::to_string(url.size()) + "\n" + url;
  // An idle worker that has ended since (killed from outside) takes no request; a fresh
  // one is then started once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Worker> w = attempt == 0 ? take_idle(reader) : nullptr;
    if (!w) w = start_worker(reader);
    if (!w) return std::nullopt;
    TagWorkerAnswer answer;
    Outcome outcome = ask(*w, request, until, answer);
    if (outcome == Outcome::answered) {
      give_back(std::move(w));
      return answer;
    }
    w->child.kill_and_reap();
    if (outcome == Outcome::no_answer) {
      bool late = Clock::now() >= until;
      svt::log::get("media::tags")
          ->warn("The tag reader {} on {}; the file takes the default tags",
                 late ? "was stopped after " + std::to_string(limit.count()) + " ms without an answer" : "ended",
                 utf8_lossy(url));
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<pid_t> idle_tag_worker_pids() {
  Idle& pool = idle();
  std::lock_guard lock(pool.mutex);
  std::vector<pid_t> pids;
  for (const auto& w : pool.workers) pids.push_back(w->child.pid());
  return pids;
}

}  // namespace svt::media
