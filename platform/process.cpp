#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/env.hpp"
#include "platform/io_error.hpp"
#include "platform/memory.hpp"

extern char** environ;

namespace svt::platform {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

std::vector<std::string> build_env(const ProcessSpec& spec) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    if (!vars.count(k)) order.push_back(k);
    vars[k] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : spec.env) {
    if (v) {
      if (!vars.count(k)) order.push_back(k);
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& k : order) {
    if (auto it = vars.find(k); it != vars.end()) out.push_back(k + "=" + it->second);
  }
  return out;
}

// What the child does between its creation and exec, prepared in full beforehand: the
// child shares our memory until it execs and may only make system calls.
struct ChildSetup {
  std::vector<std::string> candidates;  // the paths to try, in PATH order
  char** argv = nullptr;
  char** envp = nullptr;
  int in = -1, out = -1, err = -1;  // become 0, 1, 2 (out and err: -1 keeps ours)
  const char* cwd = nullptr;
  pid_t parent = 0;
  int error = 0;  // set by a child that could not exec
  std::vector<const char*> paths;
};

// The paths that a lookup on PATH tries, as posix_spawnp and execvp do: a name holding a
// slash is used as it is.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  if (program.empty()) return {};
  const std::string path = env_value("PATH").value_or("/bin:/usr/bin");
  std::string_view dirs = path;
  std::vector<std::string> out;
  for (;;) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

int move_to(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0);
  return ::dup2(from, to) < 0 ? -1 : 0;
}

// Closes every descriptor from 3 up: a child holds only what it is given, whatever the
// program holds at that moment (a library's socket made without close-on-exec would keep
// a connection open for as long as the child lives). System calls only.
void close_from_3() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  // Kernels before 5.9: each number up to the descriptor limit.
  rlimit limit{};
  rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = 3; fd < last; ++fd) (void)::close(static_cast<int>(fd));
}

// The child runs on a stack of ours that the address sanitizer does not know as one: the
// child's own code is left uninstrumented, or its calls to _exit would have the sanitizer
// clear a stack it cannot place (and warn of false reports to follow).
[[noreturn]] __attribute__((no_sanitize_address)) void child_fails(ChildSetup* c, int e) {
  c->error = e;
  ::_exit(127);
}

// The child side. A parent-death signal makes the child end with the program however the
// program ends (a kill -9 included); it is tied to the thread that made the child, which
// is why every child is made on the one thread that lives as long as the process.
__attribute__((no_sanitize_address)) int child_main(void* arg) {
  auto* c = static_cast<ChildSetup*>(arg);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(c, errno);
  if (::getppid() != c->parent) ::_exit(127);  // the program ended before the line above
  // Handlers are ours and run in our memory: back to the default before anything can
  // arrive; SIGPIPE, ignored by the program, is the child's to have again.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    bool handled = (sa.sa_flags & SA_SIGINFO) != 0 || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (move_to(c->in, 0) != 0) child_fails(c, errno);
  if (c->out >= 0 && move_to(c->out, 1) != 0) child_fails(c, errno);
  if (c->err >= 0 && move_to(c->err, 2) != 0) child_fails(c, errno);
  close_from_3();
  if (c->cwd != nullptr && ::chdir(c->cwd) != 0) child_fails(c, errno);
  int last = ENOENT;
  bool denied = false;
  for (const char* path : c->paths) {
    ::execve(path, c->argv, c->envp);
    last = errno;
    if (last == EACCES) denied = true;
    if (last != ENOENT && last != ENOTDIR && last != EACCES) break;
  }
  child_fails(c, denied && (last == ENOENT || last == ENOTDIR) ? EACCES : last);
}

// Makes children, one at a time, on a thread that never ends (see child_main).
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner();  // never destroyed: the thread outlives exit's destructors
    return *s;
  }
  tl::expected<pid_t, int> start(ChildSetup& setup) {
    std::packaged_task<tl::expected<pid_t, int>()> task([&setup] { return make(setup); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    pthread_setname_np(pthread_self(), "svt-spawn");
    for (;;) {
      std::packaged_task<tl::expected<pid_t, int>()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }
  static tl::expected<pid_t, int> make(ChildSetup& setup) {
    static std::vector<char>* stack = new std::vector<char>(256 * 1024);
    setup.paths.clear();
    for (const auto& p : setup.candidates) setup.paths.push_back(p.c_str());
    setup.parent = ::getpid();
    setup.error = 0;
    // No signal may run a handler of ours in the child, which shares our memory.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // CLONE_VFORK: we go on once the child has exec'd or ended, so `setup` stays ours.
    pid_t pid = ::clone(child_main, stack->data() + stack->size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return tl::unexpected(clone_error);
    if (setup.error != 0) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return tl::unexpected(setup.error);
    }
    return pid;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<tl::expected<pid_t, int>()>> queue_;
};

tl::expected<pid_t, int> start_child(ChildSetup& setup) { return Spawner::get().start(setup); }

struct Spawned {
  pid_t pid = -1;
  Fd in, out, err;
};

// Starts the child. Output capture: when `capture` is false, output and error are
// inherited; `stream_only` discards error to /dev/null.
tl::expected<Spawned, std::string> spawn(const ProcessSpec& spec, bool capture, bool stream_only) {
  if (spec.program.find('\0') != std::string::npos) return tl::unexpected(io_error_text(ENOENT));
  for (const auto& a : spec.args) {
    if (a.find('\0') != std::string::npos) return tl::unexpected(io_error_text(EINVAL));
  }
  Spawned s;
  Fd child_in, child_out, child_err;
  if (spec.input) {
    if (!make_pipe(child_in, s.in)) return tl::unexpected(io_error_text(errno));
  } else {
    child_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (child_in.fd < 0) return tl::unexpected(io_error_text(errno));
  }
  if (capture) {
    if (!make_pipe(s.out, child_out)) return tl::unexpected(io_error_text(errno));
    if (stream_only) {
      child_err = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      if (child_err.fd < 0) return tl::unexpected(io_error_text(errno));
    } else if (!make_pipe(s.err, child_err)) {
      return tl::unexpected(io_error_text(errno));
    }
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = build_env(spec);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildSetup setup;
  setup.candidates = exec_candidates(spec.program);
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.in = child_in.fd;
  setup.out = capture ? child_out.fd : -1;
  setup.err = capture ? child_err.fd : -1;
  std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  setup.cwd = spec.cwd ? cwd.c_str() : nullptr;
  auto started = start_child(setup);
  if (!started) return tl::unexpected(io_error_text(started.error()));
  s.pid = *started;
  return s;
}

ProcessResult decode_status(int status) {
  ProcessResult r;
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.term_signal = WTERMSIG(status);
  }
  return r;
}

int reap(pid_t pid, const std::function<void(pid_t)>& before = nullptr) {
  int status = 0;
  if (before) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    before(pid);
  }
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

// Waits until the child has ended (leaving it to be reaped) or `until` has passed;
// answers whether it ended. Through a pid descriptor where the kernel has them, else by
// looking again every few milliseconds.
bool wait_exit_until(pid_t pid, std::chrono::steady_clock::time_point until) {
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return std::max<long long>(0, std::min<long long>(left.count(), 1 << 30));
  };
#ifdef SYS_pidfd_open
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  Fd pidfd;
#endif
  for (;;) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || info.si_pid == pid) return true;  // ended (or not ours to wait for)
    long long left = left_ms();
    if (left == 0) return false;
    if (pidfd.fd >= 0) {
      pollfd p{pidfd.fd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(left, 10) * 1000));
    }
  }
}

}  // namespace

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

tl::expected<ProcessResult, std::string> run_process(const ProcessSpec& spec) {
  auto spawned = spawn(spec, !spec.inherit_output, false);
  if (!spawned) return tl::unexpected(spawned.error());
  Spawned& s = *spawned;
  if (spec.on_start) spec.on_start(s.pid);

  std::string out, err;
  const std::string empty;
  const std::string& input = spec.input ? *spec.input : empty;
  std::size_t written = 0;
  if (s.in.fd >= 0) {
    ::fcntl(s.in.fd, F_SETFL, ::fcntl(s.in.fd, F_GETFL) | O_NONBLOCK);
    if (input.empty()) s.in.reset();
  }
  // A flag beside a plain time point: GCC's optimizer took an optional one for read unset.
  const bool limited = spec.deadline.has_value();
  const auto until = limited ? std::chrono::steady_clock::now() + *spec.deadline : std::chrono::steady_clock::time_point{};
  bool timed_out = false;
  char buf[65536];
  while (s.in.fd >= 0 || s.out.fd >= 0 || s.err.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (s.in.fd >= 0) { idx_in = n; fds[n++] = {s.in.fd, POLLOUT, 0}; }
    if (s.out.fd >= 0) { idx_out = n; fds[n++] = {s.out.fd, POLLIN, 0}; }
    if (s.err.fd >= 0) { idx_err = n; fds[n++] = {s.err.fd, POLLIN, 0}; }
    int timeout = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) { timed_out = true; break; }
      timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    int rc = ::poll(fds, n, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (rc == 0) continue;  // the deadline check at the top decides
    if (idx_in >= 0 && fds[idx_in].revents) {
      if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
        s.in.reset();
      } else {
        ssize_t w = ::write(s.in.fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) s.in.reset();
      }
    }
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t r = ::read(fd.fd, buf, sizeof buf);
      if (r > 0) {
        // Grows by doubling, through room that a large output gets large pages for.
        if (sink.size() + static_cast<std::size_t>(r) > sink.capacity())
          reserve_large(sink, std::max(sink.size() + static_cast<std::size_t>(r), 2 * sink.capacity()));
        sink.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
    };
    drain(idx_out, s.out, out);
    drain(idx_err, s.err, err);
  }
  // A child may close its output and still run: the deadline holds until it has ended.
  if (!timed_out && limited && !wait_exit_until(s.pid, until)) timed_out = true;
  if (timed_out) ::kill(s.pid, SIGKILL);
  s.in.reset();
  s.out.reset();
  s.err.reset();
  ProcessResult r = decode_status(reap(s.pid, spec.on_exit));
  r.timed_out = timed_out;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

tl::expected<StreamingChild, std::string> StreamingChild::start(const ProcessSpec& spec) {
  auto spawned = spawn(spec, true, true);
  if (!spawned) return tl::unexpected(spawned.error());
  if (spec.on_start) spec.on_start(spawned->pid);
  spawned->in.reset();
  return StreamingChild(spawned->pid, std::exchange(spawned->out.fd, -1));
}

StreamingChild::StreamingChild(StreamingChild&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_fd_(std::exchange(o.out_fd_, -1)) {}

StreamingChild::~StreamingChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  } else if (out_fd_ >= 0) {
    ::close(out_fd_);
  }
}

long StreamingChild::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(out_fd_, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

void StreamingChild::kill(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

ProcessResult StreamingChild::wait() {
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
  if (pid_ <= 0) return {};
  ProcessResult r = decode_status(reap(pid_));
  pid_ = -1;
  return r;
}

tl::expected<PipedChild, std::string> PipedChild::start(const ProcessSpec& spec) {
  ProcessSpec piped = spec;
  piped.input = std::string();  // asks spawn for an input pipe
  auto spawned = spawn(piped, true, true);
  if (!spawned) return tl::unexpected(spawned.error());
  if (spec.on_start) spec.on_start(spawned->pid);
  return PipedChild(spawned->pid, std::exchange(spawned->in.fd, -1), std::exchange(spawned->out.fd, -1));
}

PipedChild::PipedChild(PipedChild&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), in_fd_(std::exchange(o.in_fd_, -1)), out_fd_(std::exchange(o.out_fd_, -1)) {}

PipedChild::~PipedChild() { kill_and_reap(); }

bool PipedChild::write_all(std::string_view bytes) {
  if (in_fd_ < 0) return false;
  // SIGPIPE is held back on this thread for the write; one raised by it is taken away
  // before it is let through again.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = true;
  while (!bytes.empty()) {
    ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!ok && errno == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

long PipedChild::read_until(char* buf, std::size_t n, std::chrono::steady_clock::time_point until) {
  if (out_fd_ < 0) return -1;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -2;
    pollfd fd{out_fd_, POLLIN, 0};
    int rc = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) continue;
    ssize_t r = ::read(out_fd_, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

ProcessResult PipedChild::kill_and_reap() {
  if (in_fd_ >= 0) ::close(std::exchange(in_fd_, -1));
  if (out_fd_ >= 0) ::close(std::exchange(out_fd_, -1));
  if (pid_ <= 0) return {};
  ::kill(pid_, SIGKILL);
  ProcessResult r = decode_status(reap(std::exchange(pid_, -1)));
  return r;
}

}  // namespace svt::platform
