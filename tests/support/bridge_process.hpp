#pragma once
// Test support: `sorvanta-bridge` in its JSON-lines mode as a child process, for tests that
// need a whole program (restarts, crashes, exit statuses, the start-up as users get it).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ipc.hpp"
#include "platform/json.hpp"

namespace svt::test {

class BridgeProcess {
 public:
  // Starts the bridge with XDG_DATA_HOME at `data_home`, plus these variables; through the
  // `launcher` when one is given (a program and its arguments that ends by running the
  // bridge's path, given to it as its last argument: unshare, setpriv).
  explicit BridgeProcess(const std::filesystem::path& data_home,
                         std::vector<std::pair<std::string, std::string>> env = {},
                         std::vector<std::string> launcher = {});
  ~BridgeProcess();

  platform::Answer invoke(const std::string& name, const Json& args = Json::object(),
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends a call without waiting; its answer is collected by id.
  long send(const std::string& name, const Json& args);
  platform::Answer wait_answer(long id, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::vector<Json> events();
  // Sends one line as it is (no newline needed), and the answers that carry no integer id.
  void send_line(const std::string& line);
  // Sends text with no newline after it (the end of a line still to come, or of the input).
  void send_text(const std::string& text);
  // From now on answer lines are kept as text, unread (for benchmarks of large answers).
  void keep_raw_lines();
  std::optional<std::string> wait_raw_line(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  std::vector<Json> lines_without_id();

  pid_t pid() const { return pid_; }
  // Ends the input and waits for the exit status; a program still running a minute later is
  // killed (status 137).
  int close_and_wait();
  // Sends the signal, the input still open, and waits for the exit status as above.
  int signal_and_wait(int signal);
  void kill_hard();
  std::string stderr_text() const;

 private:
  void reader();
  int wait_exit();
  void write_input(const std::string& text, bool newline_after);
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::filesystem::path stderr_path_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<long, platform::Answer> answers_;
  std::vector<Json> events_;
  std::vector<Json> without_id_;
  bool raw_ = false;
  std::deque<std::string> raw_lines_;
  long next_id_ = 1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace svt::test
