#pragma once
// Child processes. A child is always started from an argument list (looked up on PATH as
// posix_spawnp does), never a shell, and ends with the program however the program ends:
// it is made on one thread that lasts the process, with a parent-death signal set before
// exec (that signal is tied to the thread that made the child). Its standard input is /dev/null unless text is fed (then written and
// closed); standard output and error are captured and drained at the same time, so a
// chatty child never blocks on a full pipe. The child holds its standard input, output
// and error and nothing else: every other descriptor is closed in its start-up, whoever
// opened it and however (every descriptor we make is close-on-exec besides). SIGPIPE is
// back to its default in the child, and every child is reaped.
// Safe from any thread; each call owns its child.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace svt::platform {

// Written as {program, args} with the rest left out: every later member has its own
// initializer, so that leaving it out is no missing-initializer case.
struct ProcessSpec {
  std::string program;             // looked up on PATH when it holds no slash
  std::vector<std::string> args{};   // without the program name
  std::optional<std::string> input{};  // fed on standard input, then closed
  // Standard output and error left to the program's own instead of captured.
  bool inherit_output = false;
  // The child is killed (SIGKILL) and reaped once this has passed.
  std::optional<std::chrono::milliseconds> deadline{};
  // Told the child's pid as soon as it has started.
  std::function<void(pid_t)> on_start{};
  // Told the pid once the child has ended but before it is reaped (run_process): until
  // then the system cannot give the pid to another process.
  std::function<void(pid_t)> on_exit{};
  // Environment changes: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  std::optional<std::filesystem::path> cwd{};
};

struct ProcessResult {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int exit_code = -1;
  int term_signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;

  bool success() const { return exited && exit_code == 0; }
};

// Runs the child to its end. The error is the start failure's text (io_error_text),
// reported apart from any exit status.
tl::expected<ProcessResult, std::string> run_process(const ProcessSpec& spec);

// A running child whose standard output the caller reads as a stream (standard error is
// discarded to /dev/null). Destroying it kills and reaps a child still running.
class StreamingChild {
 public:
  static tl::expected<StreamingChild, std::string> start(const ProcessSpec& spec);
  StreamingChild(StreamingChild&& other) noexcept;
  StreamingChild& operator=(StreamingChild&&) = delete;
  StreamingChild(const StreamingChild&) = delete;
  ~StreamingChild();

  pid_t pid() const { return pid_; }
  // Reads up to n bytes of standard output; 0 at its end, -1 on error (errno set).
  long read(char* buf, std::size_t n);
  void kill(int sig);
  // Closes our end of the output and reaps the child.
  ProcessResult wait();

 private:
  StreamingChild(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

// A running child that the caller talks to over its standard input and output, request
// after request (standard error is discarded to /dev/null). Writes to a child that has
// ended fail instead of raising SIGPIPE. Destroying it kills and reaps a child still
// running. One thread at a time.
class PipedChild {
 public:
  static tl::expected<PipedChild, std::string> start(const ProcessSpec& spec);
  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&&) = delete;
  PipedChild(const PipedChild&) = delete;
  ~PipedChild();

  pid_t pid() const { return pid_; }
  // False when the child no longer reads its input.
  bool write_all(std::string_view bytes);
  // Up to n bytes of its output, waiting no later than `until`: the count, 0 at the end
  // of its output, -1 on error, -2 when the time is up.
  long read_until(char* buf, std::size_t n, std::chrono::steady_clock::time_point until);
  // Kills (SIGKILL) and reaps the child.
  ProcessResult kill_and_reap();

 private:
  PipedChild(pid_t pid, int in_fd, int out_fd) : pid_(pid), in_fd_(in_fd), out_fd_(out_fd) {}
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
};

// SIGPIPE is ignored in the program (a closed peer is a write error, not a death).
void ignore_sigpipe();

}  // namespace svt::platform
