/*
 * Runs real child processes through run_process, StreamingChild and PipedChild and checks what the
 * caller gets back: output, status, start errors, deadlines, environment and reaping. Most scripts
 * go through sh, while the descriptor test starts a separate tool that reports what it holds. The
 * hooks on_start and on_exit hand the pid to the test, which then asks the system whether that
 * process still exists. A Linux /proc is needed by the tests that read a process's state or signal
 * mask.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

#include "platform/json.hpp"
#include "platform/process.hpp"

#ifndef SVT_FAKE_FD_TOOL_BIN
#error "SVT_FAKE_FD_TOOL_BIN must name the built stand-in"
#endif

namespace svt::platform {
namespace {

// The script is one argument after -c, so the shell alone splits and expands it.
ProcessSpec sh(const std::string& script) { return ProcessSpec{"sh", {"-c", script}}; }

TEST(RunProcess, CapturesBothStreamsAndTheStatus) {
  auto r = run_process(sh("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
}

// The first head runs in the background so that both streams fill together, and wait keeps the
// shell alive until it has ended.
TEST(RunProcess, DrainsLargeOutputOnBothStreamsAtOnce) {
  // 4 MiB on each stream would dead-lock a reader that drains one after the other.
  auto r = run_process(sh("head -c 4194304 /dev/zero >&2 & head -c 4194304 /dev/zero; wait"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.size(), 4194304u);
  EXPECT_EQ(r->err.size(), 4194304u);
}

TEST(RunProcess, InputIsNullUnlessFed) {
  auto empty = run_process(ProcessSpec{"cat"});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->success());
  EXPECT_EQ(empty->out, "");

  ProcessSpec fed{"cat"};
  // At 1 MiB the input does not fit in a default pipe, and cat writes back while it is still being
  // fed, so feeding and draining must alternate. The ending shows that the last partial write
  // arrived too.
  fed.input = std::string(1 << 20, 'x') + "end";
  auto r = run_process(fed);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, *fed.input);
}

TEST(RunProcess, StartFailureIsReportedApartFromAStatus) {
  // The name holds a slash, so it is the only path tried. The child's execve fails with ENOENT,
  // which comes back through the shared ChildSetup and not as exit code 127.
  auto r = run_process(ProcessSpec{"/nonexistent/tool"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  // The explicit length 4 keeps the null byte inside the string. spawn refuses such a name before
  // it makes a child, since execve would see only the part before the null.
  auto nul = run_process(ProcessSpec{std::string("ca\0t", 4)});
  EXPECT_FALSE(nul.has_value());
}

TEST(RunProcess, DeadlineKillsAndReaps) {
  // The second child closes its output first: the deadline still holds until it ends.
  for (const char* script : {"sleep 30", "exec >&- 2>&-; exec sleep 30"}) {
    SCOPED_TRACE(script);
    ProcessSpec spec = sh(script);
    spec.deadline = std::chrono::milliseconds(200);
    pid_t pid = 0;
    spec.on_start = [&](pid_t p) { pid = p; };
    auto started = std::chrono::steady_clock::now();
    auto r = run_process(spec);
    ASSERT_TRUE(r.has_value());
    // Ten seconds leaves room for a slow machine yet stays well below the 30 second sleep, so
    // waiting for the script's own end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->exited);
    EXPECT_EQ(r->term_signal, SIGKILL);
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the pid exists. A zombie would still answer 0, so a failure shows
    // that the child was reaped as well as killed.
    EXPECT_NE(::kill(pid, 0), 0) << "the child is gone and reaped";
  }
  // The opposite case: both pipes close at once, but the child ends about 0.2 seconds later, well
  // inside the deadline. Its own exit code must survive.
  ProcessSpec quiet_then_done = sh("exec >&- 2>&-; sleep 0.2; exit 4");
  quiet_then_done.deadline = std::chrono::seconds(20);
  auto r = run_process(quiet_then_done);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 4);
}

TEST(RunProcess, ExitHookRunsWhileThePidIsStillReserved) {
  ProcessSpec spec = sh("exit 3");
  pid_t started = 0, ended = 0;
  char state = '?';
  spec.on_start = [&](pid_t p) { started = p; };
  spec.on_exit = [&](pid_t p) {
    ended = p;
    // Ended, not yet reaped: a zombie keeps its pid.
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold a parenthesis or spaces, so the
    // last one is sought. In "42 (sh) Z 1" the state letter is two characters after it.
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size()) state = text[close + 2];
  };
  auto r = run_process(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(ended, started);
  EXPECT_EQ(state, 'Z');
  EXPECT_NE(::kill(started, 0), 0) << "reaped afterwards";
}

TEST(RunProcess, ChildGetsDefaultSigpipeAndOurEnvironment) {
  // An ignored signal stays ignored across exec, so without the reset in child_main the child
  // would inherit this setting.
  ignore_sigpipe();
  ProcessSpec spec = sh("grep SigIgn /proc/self/status; echo \"$SVT_T1|${SVT_T2-unset}\"");
  spec.env = {{"SVT_T1", "one"}, {"SVT_T2", std::nullopt}};
  // Set in our own environment so that the nullopt entry has something to remove. The shell prints
  // "unset" only when the variable is absent.
  setenv("SVT_T2", "present", 1);
  auto r = run_process(spec);
  unsetenv("SVT_T2");
  ASSERT_TRUE(r.has_value());
  auto line = r->out.substr(0, r->out.find('\n'));
  // SigIgn is a hexadecimal mask in which signal n has bit n - 1. SIGPIPE is 13 on Linux, so its
  // bit is 12, or 0x1000.
  unsigned long long mask = std::stoull(line.substr(line.find_last_of("\t ") + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
  EXPECT_NE(r->out.find("one|unset"), std::string::npos) << r->out;
}

TEST(StreamingChild, ReadsAndIsReapedWhenDropped) {
  pid_t pid = 0;
  {
    // yes never ends by itself while its output is read, so its disappearance after this scope
    // must come from the destructor's kill and reap.
    auto child = StreamingChild::start(ProcessSpec{"yes"});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    char buf[100];
    EXPECT_EQ(child->read(buf, sizeof buf), 100);
    EXPECT_EQ(std::string(buf, 2), "y\n");
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

// The descriptors the stand-in tool says it was started with, from its record.
std::set<int> listed_descriptors(const std::string& record) {
  std::set<int> out;
  auto parsed = Json::parse(record.substr(0, record.find('\n')), nullptr, false);
  // No descriptor is -1, so an unreadable record can never equal the expected set, and the test
  // fails with the record's text shown.
  if (parsed.is_discarded() || !parsed.contains("fds")) return {-1};
  for (const auto& [fd, target] : parsed["fds"].items()) out.insert(std::stoi(fd));
  return out;
}

TEST(ChildDescriptors, EveryKindOfChildHoldsOnlyItsStandardStreams) {
  // Held by the program while each child starts, none of them close-on-exec, as a library
  // may make them: a socket, both ends of a pipe, a file, and one numbered far above.
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int file_fd = ::open("/dev/null", O_RDONLY);
  // F_DUPFD takes the lowest free number from 900 up and leaves close-on-exec off, so closing only
  // the first few descriptors would miss this one.
  const int high_fd = ::fcntl(file_fd, F_DUPFD, 900);
  const std::vector<int> held = {socket_fd, pipe_fds[0], pipe_fds[1], file_fd, high_fd};
  // Numbers below 3 would be confused with the standard streams that the child is meant to have.
  for (int fd : held) ASSERT_GE(fd, 3);

  const std::string tool = SVT_FAKE_FD_TOOL_BIN;
  const auto log = std::filesystem::temp_directory_path() / ("svt_fd_log_" + std::to_string(::getpid()));
  auto logged = [&] {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(log);
    return text.str();
  };
  struct Case {
    const char* how;
    std::function<std::string()> record;  // starts the child; answers what it wrote down
  };
  const Case cases[] = {
      {"run to its end, its output captured",
       [&] {
         auto r = run_process(ProcessSpec{tool});
         return r ? r->out : r.error();
       }},
      {"run with text fed on its input",
       [&] {
         ProcessSpec spec{tool};
         spec.input = "text";
         auto r = run_process(spec);
         return r ? r->out : r.error();
       }},
      {"run with our own output",
       [&] {
         ProcessSpec spec{tool};
         // Inherited output never reaches r->out, so the record is read from a log file whose path
         // is passed in the environment.
         spec.inherit_output = true;
         spec.env = {{"SVT_FAKE_FD_LOG", log.string()}};
         auto r = run_process(spec);
         return r ? logged() : r.error();
       }},
      {"streamed",
       [&] {
         auto child = StreamingChild::start(ProcessSpec{tool});
         // A start error is returned as the record. It does not parse as JSON, so the case fails
         // and prints the reason.
         if (!child) return child.error();
         std::string out;
         char buf[4096];
         for (long n; (n = child->read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
         child->wait();
         return out;
       }},
      {"piped",
       [&] {
         auto child = PipedChild::start(ProcessSpec{tool});
         if (!child) return child.error();
         std::string out;
         char buf[4096];
         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         // Stops at the end of output, on an error or when the 30 seconds are up, so a stuck tool
         // cannot hang the test. The destructor then kills and reaps the child.
         for (long n; (n = child->read_until(buf, sizeof buf, until)) > 0;) out.append(buf, static_cast<std::size_t>(n));
         return out;
       }},
  };
  for (const auto& c : cases) {
    const std::string record = c.record();
    // Compares the exact set, so a missing standard stream fails the test just as an extra
    // descriptor does.
    EXPECT_EQ(listed_descriptors(record), (std::set<int>{0, 1, 2})) << c.how << ": " << record;
  }
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace svt::platform
