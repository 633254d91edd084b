#pragma once
// Test support: sorvanta-bridge in its HTTP mode as a child process, for tests and benchmarks
// that speak to it on the wire as the page does (its port, token and session cookie).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixture.hpp"

extern char** environ;

namespace svt::test {

// sorvanta-bridge in its HTTP mode, with a descriptor limit of its own when asked.
class HttpBridge {
 public:
  explicit HttpBridge(const std::filesystem::path& root, std::vector<std::pair<std::string, std::string>> env = {},
                      rlim_t max_files = 0) {
    std::filesystem::create_directories(root / "home" / "Music");
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      bool replaced = key == "SVT_BRIDGE_STDIO" || key == "HOME" || key == "XDG_DATA_HOME";
      for (auto& [k, v] : env) replaced |= k == key;
      if (!replaced) vars.push_back(kv);
    }
    vars.push_back("HOME=" + (root / "home").string());
    vars.push_back("XDG_DATA_HOME=" + (root / "data").string());
    for (auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = (test::bin_dir() / "sorvanta-bridge").string();
    char* argv[] = {program.data(), nullptr};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (max_files > 0) {
        rlimit limit{max_files, max_files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      // Nothing of the test's own output is inherited: a bridge that outlived a crashed
      // test would otherwise hold the test runner's pipe open.
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      ::dup2(null, 2);
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(null);
    out_fd_ = out[0];
    std::string line = first_line();
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(Sorvanta bridge listening at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))"))) {
      stop();
      throw std::runtime_error("unexpected first line: " + line);
    }
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    token_ = m[2];
  }
  ~HttpBridge() { stop(); }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string cookie() const { return "svt_session=" + token_; }
  const std::string& token() const { return token_; }
  // The request's first lines with the page's own Host and the session cookie.
  std::string request(const std::string& line, const std::string& more_headers = "") const {
    return line + "\r\nHost: " + host() + "\r\nCookie: " + cookie() + "\r\n" + more_headers;
  }
  // Sends the signal and waits for the exit status; a program still running a minute later
  // is killed (status 137).
  int signal_and_wait(int signal) {
    if (reaped_) return status_;
    ::kill(pid_, signal);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up)
      ::usleep(5000);
    if (done == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  std::size_t open_descriptors() const {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  }

 private:
  std::string first_line() {
    std::string line;
    char c;
    pollfd p{out_fd_, POLLIN, 0};
    while (::poll(&p, 1, 60'000) == 1 && ::read(out_fd_, &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  void stop() {
    if (!reaped_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace svt::test
