#pragma once
// Test support: the real start function and set-up step on an in-process host, driven the
// way the page drives the program: invoke(name, json) gives the JSON answer or the error
// text, and every event sent is recorded.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.hpp"
#include "shell/module.hpp"

namespace svt::test {

// A fresh folder under the private work folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Event {
  std::string name;
  Json payload;
};

class TestHost : public platform::Host {
 public:
  explicit TestHost(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  tl::expected<void, std::string> run(const platform::AppContext& context, platform::CallSink calls,
                                      std::function<void()> on_ready) override;
  void emit(const std::string& event, const Json& payload) override;
  tl::expected<void, std::string> eval_script(const std::string& label, const std::string& script) override;
  tl::expected<std::filesystem::path, std::string> app_data_dir() override;

  void deliver(platform::Call call);
  void stop();
  void wait_until_running();

  std::vector<Event> events();
  void clear_events();
  // Waits until an event of this name has been recorded (counting from the start).
  bool wait_for_events(const std::string& name, std::size_t count, std::chrono::milliseconds timeout);
  std::vector<std::string> scripts();

  // Test knobs.
  bool has_main_window = true;
  std::optional<std::string> data_dir_error;  // app_data_dir() fails with this
  std::optional<std::string> run_error;       // run() fails at once with this

 private:
  std::filesystem::path data_dir_;
  std::mutex mutex_;
  std::condition_variable cv_;
  platform::CallSink calls_;
  bool running_ = false;
  bool stopped_ = false;
  std::vector<Event> events_;
  std::vector<std::string> scripts_;
};

// An answer on its way: get() waits for it as invoke() does, at most the bound every answer
// of a test has, so that a command that never answers fails the test instead of hanging it.
class PendingAnswer {
 public:
  explicit PendingAnswer(std::future<platform::Answer> answer) : answer_(std::move(answer)) {}
  platform::Answer get();

 private:
  std::future<platform::Answer> answer_;
};

class AppFixture {
 public:
  // Runs the program with these subsystems (the shell always) against a fresh
  // application-data folder, or the one given.
  explicit AppFixture(std::vector<shell::Module> modules = {},
                      std::optional<std::filesystem::path> data_dir = std::nullopt,
                      std::function<void(TestHost&)> configure = nullptr);
  ~AppFixture();

  platform::Answer invoke(const std::string& name, const Json& args = Json::object());
  platform::Answer invoke_bytes(const std::string& name, const std::string& raw);
  // The body as a host receives it (JSON text, read in place: repeated keys stay visible).
  platform::Answer invoke_text(const std::string& name, std::string body);
  // The same, with an answer carried as ready text left as it is.
  platform::Answer invoke_raw(const std::string& name, std::string body);
  // Delivers without waiting; the answer lands in the callback.
  void invoke_async(const std::string& name, const Json& args, std::function<void(platform::Answer)> done);
  // Delivers without waiting; the answer is collected later.
  PendingAnswer invoke_later(const std::string& name, const Json& args = Json::object());

  TestHost& host() { return *host_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  std::optional<TempDir> owned_;
  std::filesystem::path data_dir_;
  std::unique_ptr<TestHost> host_;
  std::thread runner_;
};

// The folder of the built executables, and the tests' own support folder.
std::filesystem::path bin_dir();
std::filesystem::path support_dir();

}  // namespace svt::test
