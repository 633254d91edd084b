#include "platform/stdio_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "platform/memory.hpp"
#include "platform/streamed_array.hpp"

namespace svt::platform {

namespace {
constexpr int kPipeSize = 1 << 20;
constexpr const char* kNotACommand = "not a command line: expected {\"id\":..,\"cmd\":\"..\",\"args\":{..}}";
}

void StdioHost::write_line(const Json& line) { write_text(write_json(line)); }

void StdioHost::write_answer(const std::string& id_text, const Answer& a) {
  if (a) write_text("{\"id\":" + id_text + ",\"ok\":", is_ready_json(*a) ? ready_text(*a) : write_json(*a), "}");
  else write_text("{\"id\":" + id_text + ",\"err\":", write_json(Json(a.error())), "}");
}

void StdioHost::write_text(std::string_view head, std::string_view body, std::string_view tail) {
  std::lock_guard lock(out_mutex_);
  // An empty part may have no data at all, which fwrite may not be given.
  for (std::string_view part : {head, body, tail})
    if (!part.empty()) std::fwrite(part.data(), 1, part.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace {

// The last member of that key (a repeated key counts with its last value).
std::optional<JsonRef> member(const JsonRef& obj, std::string_view key) {
  std::optional<JsonRef> found;
  for (auto m : obj.members())
    if (m.key == key) found = m.value;
  return found;
}

}  // namespace

tl::expected<CommandLine, Json> read_command_line(const std::string& line) {
  auto parsed = ParsedJson::parse(line);
  if (!parsed) {
    // Text nested too deep is named as such; anything else is not a command line.
    return tl::unexpected(Json{{"id", nullptr},
                               {"err", parsed.error() == json_depth_error() ? parsed.error() : std::string(kNotACommand)}});
  }
  auto doc = std::make_shared<const ParsedJson>(std::move(*parsed));
  JsonRef msg = doc->root();
  std::optional<JsonRef> cmd, id_ref, args;
  if (msg.is_object()) {
    cmd = member(msg, "cmd");
    id_ref = member(msg, "id");
    args = member(msg, "args");
  }
  CommandLine out;
  out.id = id_ref ? id_ref->to_json() : Json(nullptr);
  if (!cmd || !cmd->is_string()) return tl::unexpected(Json{{"id", out.id}, {"err", kNotACommand}});
  out.name = std::string(cmd->get_string());
  if (args) out.payload = CallPayload::parsed(doc, *args);
  return out;
}

namespace {

// SIGTERM and SIGINT end the host as the end of its input does (the program then ends as
// with every host, see shell/run.cpp), while they are watched: their handler
// only writes a byte to a pipe that the reader waits on beside standard input. Without
// the pipe, the signals keep their default.
std::atomic<int> stop_signal_fd{-1};

void on_stop_signal(int) {
  const int saved = errno;
  const int fd = stop_signal_fd.load(std::memory_order_relaxed);
  if (fd >= 0) (void)!::write(fd, "", 1);
  errno = saved;
}

class StopSignals {
 public:
  StopSignals() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_fd_ = p[0];
    write_fd_ = p[1];
    stop_signal_fd.store(write_fd_);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &before_[i]);
  }
  ~StopSignals() {
    if (read_fd_ < 0) return;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &before_[i], nullptr);
    stop_signal_fd.store(-1);
    ::close(read_fd_);
    ::close(write_fd_);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Readable once one of the signals has come; -1 when they are not watched.
  int fd() const { return read_fd_; }

 private:
  static constexpr int kSignals[] = {SIGTERM, SIGINT};
  struct sigaction before_[std::size(kSignals)] {};
  int read_fd_ = -1, write_fd_ = -1;
};

// Reads standard input line by line in large blocks (a request line can run to a hundred
// megabytes), straight into the buffer's free room, each line handed over with room for
// the reader's padding so that it is parsed where it lies. A line that grows large while
// it arrives can be watched as it grows (see StreamedArray): the watcher is shown every
// read, and the buffer moves only under its lock.
class LineReader {
 public:
  // Called once a line that is still arriving reaches kWatchAt bytes, with its start; what
  // it answers watches the rest of that line.
  std::function<std::shared_ptr<StreamedArray>(std::string_view)> on_large;
  // Readable when reading is to end: the input ends there, and a line it has not ended
  // yet is not taken (a watched one is handed over as it stands, as at the input's end).
  int stop_fd = -1;

  // The next line; a watched line is handed to its watcher instead, and `watched` says so.
  bool next(std::string& line, std::shared_ptr<StreamedArray>& watched) {
    watched.reset();
    for (;;) {
      std::string_view data(buf_.data() + begin_, end_ - begin_);
      auto nl = data.find('\n', searched_);
      if (nl != std::string_view::npos) {
        if (watch_) return hand_over(nl, watched);
        if (nl >= kLarge && begin_ == 0) {
          move_out(nl, line);
        } else {
          take(line, data.substr(0, nl));
          begin_ += nl + 1;
          if (begin_ == end_) begin_ = end_ = 0;
        }
        searched_ = 0;
        watch_checked_ = false;
        return true;
      }
      searched_ = data.size();
      if (stopped_ && !watch_) return false;
      if (eof_) {
        if (data.empty()) return false;
        if (watch_) return hand_over(data.size(), watched);
        take(line, data);
        begin_ = end_ = 0;
        searched_ = 0;
        return true;
      }
      if (stop_requested()) {
        stopped_ = eof_ = true;
        continue;
      }
      make_room();
      ssize_t n = ::read(STDIN_FILENO, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      end_ += static_cast<std::size_t>(n);
      if (watch_) {
        watch_->grew(buf_.data() + begin_, end_ - begin_);
      } else if (!watch_checked_ && end_ - begin_ >= kWatchAt && on_large) {
        // A line's start is looked at once; nothing in it before its newline can be a line.
        watch_checked_ = true;
        watch_ = on_large(std::string_view(buf_.data() + begin_, end_ - begin_));
        if (watch_) watch_->grew(buf_.data() + begin_, end_ - begin_);
      }
    }
  }

 private:
  // The watched line, `size` bytes from begin_, goes to its watcher whole.
  bool hand_over(std::size_t size, std::shared_ptr<StreamedArray>& watched) {
    auto whole = std::make_shared<std::string>();
    {
      auto lock = watch_->source_lock();
      move_out(size, *whole);
    }
    watch_->ended(std::move(whole));
    watched = std::move(watch_);
    searched_ = 0;
    watch_checked_ = false;
    return true;
  }
  // The `size` bytes from begin_ (and the newline after them, if any) leave the buffer: a
  // large line keeps the buffer it was read into; only what follows it moves.
  void move_out(std::size_t size, std::string& line) {
    std::string_view data(buf_.data() + begin_, end_ - begin_);
    std::string rest(size < data.size() ? data.substr(size + 1) : std::string_view());
    if (begin_ > 0) std::memmove(buf_.data(), buf_.data() + begin_, size);
    line = std::move(buf_);
    line.resize(size);
    platform::reserve_large(line, size + ParsedJson::padding());
    buf_ = std::move(rest);
    begin_ = 0;
    end_ = buf_.size();
  }
  // What is not read yet is a part of one line: it moves to the front (once per line, as
  // lines before it are taken), then the room after it grows. Capacity grows by doubling,
  // as the string would, through room that gets large pages; a line already large grows
  // sixteen-fold, so that a request of a hundred megabytes is moved (and fresh memory
  // touched for it) a few megabytes' worth rather than twice its size. The room is opened
  // a block at a time: room never read into costs no memory.
  void make_room() {
    std::unique_lock<std::mutex> lock;
    if (watch_) lock = watch_->source_lock();
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() - end_ >= kMinRead) return republish();
    buf_.resize(end_);
    if (end_ + kRead > buf_.capacity()) {
      std::size_t cap = buf_.capacity();
      std::size_t grown = cap >= kLarge ? cap + std::min(15 * cap, kMaxStep) : 2 * cap;
      platform::reserve_large(buf_, std::max(end_ + kRead, grown));
    }
    buf_.resize(std::min(buf_.capacity(), end_ + kRead));
    republish();
  }
  // Called under the watcher's lock, after the buffer may have moved.
  void republish() {
    if (watch_) watch_->moved(buf_.data() + begin_, end_ - begin_);
  }
  // Waits until standard input can be read or reading is to end; true for the end.
  bool stop_requested() const {
    if (stop_fd < 0) return false;
    for (;;) {
      pollfd fds[2] = {{stop_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;  // the read itself then says what is wrong
      if (fds[0].revents != 0) return true;
      if (fds[1].revents != 0) return false;
    }
  }
  static void take(std::string& line, std::string_view text) {
    line.clear();
    line.reserve(text.size() + ParsedJson::padding());
    line.append(text);
  }
  static constexpr std::size_t kLarge = 1u << 20;
  static constexpr std::size_t kMaxStep = std::size_t{1} << 30;
  // A read asks for up to a pipe's worth (see run); a room smaller than this is widened first.
  static constexpr std::size_t kRead = 1u << 20;
  static constexpr std::size_t kMinRead = 1u << 16;
  static constexpr std::size_t kWatchAt = 4u << 20;
  // buf_[begin_, end_) is read and not yet taken; buf_[end_, size) is room for the next read.
  std::string buf_;
  std::size_t begin_ = 0, end_ = 0;
  std::size_t searched_ = 0;
  bool eof_ = false;
  bool stopped_ = false;
  bool watch_checked_ = false;
  std::shared_ptr<StreamedArray> watch_;
};

}  // namespace

void StdioHost::dispatch_line(const std::string& line, const CallSink& calls) {
  auto read = read_command_line(line);
  if (!read) {
    write_line(read.error());
    return;
  }
  Call call;
  call.name = std::move(read->name);
  call.payload = std::move(read->payload);
  call.reply = answer_for(write_json(read->id));
  calls(std::move(call));
}

std::function<void(Answer)> StdioHost::answer_for(std::string id_text) {
  return [this, id_text = std::move(id_text)](Answer a) { write_answer(id_text, a); };
}

namespace {

// A streamed call's outcome waits for two things, in either order: the command's answer
// and the end of its line. A success over a sound stream is the answer; anything else
// leaves the whole line to the ordinary path, which answers in its own words.
struct StreamedCall {
  std::mutex mutex;
  std::optional<Answer> answer;
  std::shared_ptr<const std::string> line;
  bool resolved = false;
};

}  // namespace

std::shared_ptr<StreamedArray> StdioHost::start_streamed(std::string_view head, const CallSink& calls) {
  auto read = read_streamed_head(head);
  if (!read || streamed_argument(read->name) != read->key) return nullptr;
  {
    std::lock_guard lock(streaming_mutex_);
    if (streaming_ > 0) return nullptr;
    ++streaming_;
  }
  auto stream = std::make_shared<StreamedArray>(read->items_start);
  auto state = std::make_shared<StreamedCall>();
  // Once both are in. Settled by the command's answer, the ordinary run of the line is
  // handed over inside that answer, so the shell, waiting for the calls under way, sees
  // no gap between the two.
  auto settle = [this, state, stream, calls, id_text = read->id_text]() {
    Answer& a = *state->answer;
    if (a && stream->sound()) {
      write_answer(id_text, a);
    } else {
      stream->abandon();
      dispatch_line(*state->line, calls);
    }
    std::lock_guard lock(streaming_mutex_);
    --streaming_;
  };
  line_ended_ = [state, settle](std::shared_ptr<const std::string> line) {
    bool now;
    {
      std::lock_guard lock(state->mutex);
      state->line = std::move(line);
      now = state->answer.has_value() && !state->resolved;
      if (now) state->resolved = true;
    }
    if (now) settle();
  };
  Call call;
  call.name = read->name;
  call.stream = stream;
  call.reply = [state, stream, settle](Answer a) {
    bool now, failed;
    {
      std::lock_guard lock(state->mutex);
      failed = !a.has_value();
      state->answer = std::move(a);
      now = state->line != nullptr && !state->resolved;
      if (now) state->resolved = true;
    }
    // An early failure: nothing more of the line is cut.
    if (failed) stream->abandon();
    if (now) settle();
  };
  calls(std::move(call));
  return stream;
}

tl::expected<void, std::string> StdioHost::run(const AppContext&, CallSink calls, std::function<void()> on_ready) {
  StopSignals stop;  // watched from here on, so that one during start-up is not lost
  on_ready();
  // A large pipe on standard input lets a writer hand a large line over in far fewer
  // turns; refused (not a pipe, or over the system's limit), the default one works the same.
  (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, kPipeSize);
  std::string line;
  LineReader lines;
  lines.stop_fd = stop.fd();
  lines.on_large = [this, &calls](std::string_view head) { return start_streamed(head, calls); };
  std::shared_ptr<StreamedArray> watched;
  while (lines.next(line, watched)) {
    if (watched) {
      // Its line has ended: the watcher has it now.
      auto ended = std::move(line_ended_);
      line_ended_ = nullptr;
      ended(watched->whole_line());
      continue;
    }
    if (line.empty()) continue;
    dispatch_line(line, calls);
  }
  // The calls still under way are the shell's to wait for, as with every host.
  return {};
}

void StdioHost::emit(const std::string& event, const Json& payload) {
  write_line(Json{{"event", event}, {"payload", payload}});
}

tl::expected<void, std::string> StdioHost::eval_script(const std::string& window_label, const std::string&) {
  return tl::unexpected("no window " + window_label);
}

}  // namespace svt::platform
