/*
 * Runs the bridge program as a child process whose standard input and output are pipes and whose
 * standard error goes to a private log file. Calls are written as JSON lines from the test's
 * thread, while a reader thread splits the output into lines and files them as answers, events or
 * lines without an id. The mutex guards those collections, the raw-line switch and the id counter,
 * and the condition variable wakes tests that wait for a result. Each way of ending the child goes
 * through one wait that collects the exit status and then joins the reader.
 */
#include "tests/support/bridge_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/dirs.hpp"
#include "platform/memory.hpp"
#include "tests/support/fixture.hpp"

extern char** environ;
namespace fs = std::filesystem;

namespace svt::test {

BridgeProcess::BridgeProcess(const fs::path& data_home, std::vector<std::pair<std::string, std::string>> env,
                             std::vector<std::string> launcher) {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test programs apart, and the counter keeps apart several bridges
  // started by one of them.
  stderr_path_ = platform::private_temp_dir().value() / ("bridge_stderr_" + std::to_string(getpid()) + "_" +
                                                         std::to_string(counter++) + ".log");
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the parent's pipe ends. If it held the write end
  // of its own input, closing ours would never give it an end of file. The copies that dup2 makes
  // on 0, 1 and 2 lack the flag and survive the exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto key = kv.substr(0, kv.find('='));
    // Inherited values that are set again below are dropped, so that the child doesn't see the
    // same name twice with the old value first.
    bool replaced = key == "XDG_DATA_HOME" || key == "SVT_BRIDGE_STDIO";
    for (auto& [k, v] : env) replaced |= (k == key);
    if (!replaced) vars.push_back(kv);
  }
  vars.push_back("XDG_DATA_HOME=" + data_home.string());
  vars.push_back("SVT_BRIDGE_STDIO=1");
  for (auto& [k, v] : env) vars.push_back(k + "=" + v);
  // These pointers lead into the strings of `vars`, which must not change from here until the
  // spawn.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = (bin_dir() / "sorvanta-bridge").string();
  launcher.push_back(program);
  std::vector<char*> argv;
  for (auto& a : launcher) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn does not search PATH, so a launcher has to name its program by path. Without a
  // launcher, the front element is the bridge itself.
  int rc = posix_spawn(&pid_, launcher.front().c_str(), &fa, nullptr, argv.data(), envp.data());
  // The child has its own copies now. Were the parent to keep the write end of the output open,
  // the reader would never see the end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  in_fd_ = in[1];
  out_fd_ = out[0];
  reader_ = std::thread([this] { reader(); });
}

BridgeProcess::~BridgeProcess() {
  if (!exited_) close_and_wait();
  // The thread uses this object's members, so it must have ended before they are destroyed.
  if (reader_.joinable()) reader_.join();
  std::error_code ec;
  fs::remove(stderr_path_, ec);
}

void BridgeProcess::reader() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    // Looked for past what was searched already: a line of many megabytes stays linear.
    std::size_t searched = buffer.size();
    // Grows by doubling, through room that a large answer gets large pages for.
    if (buffer.size() + static_cast<std::size_t>(n) > buffer.capacity())
      platform::reserve_large(buffer, std::max(buffer.size() + static_cast<std::size_t>(n), 2 * buffer.capacity()));
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    // After a line is removed, the rest of the buffer has not been searched, so the search
    // restarts at 0. With "a\nb\nc" it takes "a", then "b", and leaves "c" for the next read to
    // complete.
    while ((nl = buffer.find('\n', searched)) != std::string::npos) {
      searched = 0;
      {
        std::lock_guard lock(mutex_);
        // Checked for each line, so a switch takes effect at the next line even within one chunk.
        // From then on events and answers alike go to the raw queue, and wait_answer gets nothing
        // new.
        if (raw_) {
          if (nl + 1 == buffer.size()) {
            // The line is all there is (a large answer): handed over, not copied.
            buffer.resize(nl);
            raw_lines_.push_back(std::move(buffer));
            buffer = std::string();
          } else {
            raw_lines_.push_back(buffer.substr(0, nl));
            buffer.erase(0, nl + 1);
          }
          cv_.notify_all();
          continue;
        }
      }
      // Parsed without exceptions and outside the lock: text that is not JSON comes back discarded
      // and is skipped.
      Json line = Json::parse(buffer.substr(0, nl), nullptr, false);
      buffer.erase(0, nl + 1);
      if (line.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      if (line.contains("event")) {
        events_.push_back(line);
      } else if (line.contains("id") && line["id"].is_number_integer()) {
        long id = line["id"].get<long>();
        // An answer with "ok" is a success; otherwise "err" is the error text, empty if absent.
        // emplace keeps the first answer if an id comes twice.
        if (line.contains("ok")) answers_.emplace(id, line["ok"]);
        else answers_.emplace(id, tl::unexpected(line.value("err", std::string())));
      } else {
        without_id_.push_back(line);
      }
      cv_.notify_all();
    }
  }
  ::close(out_fd_);
  std::lock_guard lock(mutex_);
  cv_.notify_all();
}

long BridgeProcess::send(const std::string& name, const Json& args) {
  long id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  send_line(Json{{"id", id}, {"cmd", name}, {"args", args}}.dump());
  return id;
}

void BridgeProcess::send_line(const std::string& text) { write_input(text, true); }
void BridgeProcess::send_text(const std::string& text) { write_input(text, false); }

void BridgeProcess::write_input(const std::string& text, bool newline_after) {
  // The text and its newline go out together without a copy: a request line can run to a
  // hundred megabytes, and copying it would touch as much fresh memory as the line holds.
  static const char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>(&newline), 1}};
  iovec* part = parts;
  int count = newline_after ? 2 : 1;
  while (count > 0) {
    ssize_t w = ::writev(in_fd_, part, count);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    auto done = static_cast<std::size_t>(w);
    // Steps over the parts that went out whole, then trims the one cut short. For 10 bytes and a
    // newline, a write of 4 leaves 6 bytes and the newline; a write of 10 leaves the newline
    // alone.
    while (count > 0 && done >= part->iov_len) {
      done -= part->iov_len;
      ++part;
      --count;
    }
    if (count > 0) {
      part->iov_base = static_cast<char*>(part->iov_base) + done;
      part->iov_len -= done;
    }
  }
}

void BridgeProcess::keep_raw_lines() {
  std::lock_guard lock(mutex_);
  raw_ = true;
}

std::optional<std::string> BridgeProcess::wait_raw_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so a line that came earlier is returned at once. Each
  // line is handed out only once, in order of arrival.
  if (!cv_.wait_for(lock, timeout, [&] { return !raw_lines_.empty(); })) return std::nullopt;
  std::string line = std::move(raw_lines_.front());
  raw_lines_.pop_front();
  return line;
}

std::vector<Json> BridgeProcess::lines_without_id() {
  std::lock_guard lock(mutex_);
  return without_id_;
}

platform::Answer BridgeProcess::wait_answer(long id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return answers_.count(id) > 0; })) {
    return tl::unexpected(std::string("test: no answer in time"));
  }
  // The answer stays in the map, so the same id can be waited for again.
  return answers_.at(id);
}

platform::Answer BridgeProcess::invoke(const std::string& name, const Json& args, std::chrono::milliseconds timeout) {
  return wait_answer(send(name, args), timeout);
}

std::vector<Json> BridgeProcess::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

int BridgeProcess::close_and_wait() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    // Marks the input as closed, so a later call doesn't close a descriptor number that may have
    // been reused.
    in_fd_ = -1;
  }
  return wait_exit();
}

int BridgeProcess::signal_and_wait(int signal) {
  if (!exited_) ::kill(pid_, signal);
  int status = wait_exit();
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  return status;
}

int BridgeProcess::wait_exit() {
  if (!exited_) {
    // A program that does not end once its input has (or once it was told to) is a
    // failure of its own: it is ended hard after a while, and the status says so.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    pid_t done;
    // Polls without blocking, since waitpid has no timeout of its own.
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    exited_ = true;
    // Follows the shell's convention for a death by signal: SIGKILL is 9, which gives 137. The
    // status is kept because a child can be reaped only once; later calls return it again.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The reader ends at the end of the output, so whatever the child wrote before exiting has been
  // filed when this returns.
  if (reader_.joinable()) reader_.join();
  return status_;
}

void BridgeProcess::kill_hard() {
  ::kill(pid_, SIGKILL);
  close_and_wait();
}

std::string BridgeProcess::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace svt::test
