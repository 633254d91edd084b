#include "tests/support/fixture.hpp"

#include "platform/json_writer.hpp"

#include <cstdlib>
#include <future>
#include <random>

#include "platform/dirs.hpp"
#include "shell/run.hpp"

namespace fs = std::filesystem;

namespace svt::test {

TempDir::TempDir() {
  auto base = platform::private_temp_dir();
  static std::atomic<int> counter{0};
  std::random_device rd;
  path_ = base.value_or(fs::temp_directory_path()) /
          ("t" + std::to_string(counter++) + "_" + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

tl::expected<void, std::string> TestHost::run(const platform::AppContext&, platform::CallSink calls,
                                              std::function<void()> on_ready) {
  if (run_error) return tl::unexpected(*run_error);
  {
    std::lock_guard lock(mutex_);
    calls_ = std::move(calls);
  }
  on_ready();
  std::unique_lock lock(mutex_);
  running_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return stopped_; });
  return {};
}

void TestHost::emit(const std::string& event, const Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back(Event{event, payload});
  cv_.notify_all();
}

tl::expected<void, std::string> TestHost::eval_script(const std::string& label, const std::string& script) {
  if (label != "main" || !has_main_window) return tl::unexpected(std::string("no window ") + label);
  std::lock_guard lock(mutex_);
  scripts_.push_back(script);
  return {};
}

tl::expected<fs::path, std::string> TestHost::app_data_dir() {
  if (data_dir_error) return tl::unexpected(*data_dir_error);
  return data_dir_;
}

void TestHost::deliver(platform::Call call) {
  platform::CallSink sink;
  {
    std::lock_guard lock(mutex_);
    sink = calls_;
  }
  // A program that ended before it ran (its folder refused) answers every call at once.
  if (!sink) return call.reply(tl::unexpected(std::string("test: the program is not running")));
  sink(std::move(call));
}

void TestHost::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  cv_.notify_all();
}

void TestHost::wait_until_running() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return running_ || stopped_; });
}

std::vector<Event> TestHost::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

void TestHost::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

bool TestHost::wait_for_events(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.name == name;
    return n >= count;
  });
}

std::vector<std::string> TestHost::scripts() {
  std::lock_guard lock(mutex_);
  return scripts_;
}

AppFixture::AppFixture(std::vector<shell::Module> modules, std::optional<fs::path> data_dir,
                       std::function<void(TestHost&)> configure) {
  if (data_dir) {
    data_dir_ = *data_dir;
  } else {
    owned_.emplace();
    data_dir_ = owned_->path() / "com.sorvanta.desktop";
  }
  host_ = std::make_unique<TestHost>(data_dir_);
  if (configure) configure(*host_);
  runner_ = std::thread([this, modules = std::move(modules)] {
    shell::RunOptions options{modules, [] { return platform::AppContext{}; }};
    shell::run(*host_, options);
    // A program that ends without running the host (its folder refused) leaves nobody
    // waiting for it.
    host_->stop();
  });
  host_->wait_until_running();
  // The set-up step has returned once a call behind it is answered.
  invoke("svt_fixture_barrier");
}

AppFixture::~AppFixture() {
  // Let the command thread finish what it holds before the host goes away.
  invoke("svt_fixture_barrier");
  host_->stop();
  runner_.join();
  // Threads the set-up step detached (the fpcalc installer) may still reach the host
  // through the application handle, which lives as long as the process: so does the host.
  (void)host_.release();
}

namespace {
// A command that never answers fails its test instead of holding it until the test
// runner's own limit; far above what any command of a test takes.
constexpr auto kAnswerBound = std::chrono::seconds(120);

platform::Answer bounded(std::future<platform::Answer>& answer) {
  if (answer.wait_for(kAnswerBound) != std::future_status::ready)
    return tl::unexpected(std::string("test: no answer in time"));
  return answer.get();
}

// What the page reads: an answer carried as ready text arrives as its value.
std::function<void(platform::Answer)> as_read(std::function<void(platform::Answer)> done) {
  return [done = std::move(done)](platform::Answer a) {
    if (a) a = platform::answer_value(std::move(*a));
    done(std::move(a));
  };
}
}  // namespace

void AppFixture::invoke_async(const std::string& name, const Json& args, std::function<void(platform::Answer)> done) {
  platform::Call call;
  call.name = name;
  call.payload = platform::CallPayload::json(args);
  call.reply = as_read(std::move(done));
  host_->deliver(std::move(call));
}

platform::Answer AppFixture::invoke_raw(const std::string& name, std::string body) {
  auto promise = std::make_shared<std::promise<platform::Answer>>();
  auto answer = promise->get_future();
  platform::Call call;
  call.name = name;
  call.payload = platform::CallPayload::from_body(std::move(body));
  call.reply = [promise](platform::Answer a) { promise->set_value(std::move(a)); };
  host_->deliver(std::move(call));
  return bounded(answer);
}

platform::Answer AppFixture::invoke_text(const std::string& name, std::string body) {
  auto a = invoke_raw(name, std::move(body));
  if (a) a = platform::answer_value(std::move(*a));
  return a;
}

platform::Answer AppFixture::invoke(const std::string& name, const Json& args) { return invoke_later(name, args).get(); }

PendingAnswer AppFixture::invoke_later(const std::string& name, const Json& args) {
  auto promise = std::make_shared<std::promise<platform::Answer>>();
  PendingAnswer pending(promise->get_future());
  invoke_async(name, args, [promise](platform::Answer a) { promise->set_value(std::move(a)); });
  return pending;
}

platform::Answer PendingAnswer::get() { return bounded(answer_); }

platform::Answer AppFixture::invoke_bytes(const std::string& name, const std::string& raw) {
  auto promise = std::make_shared<std::promise<platform::Answer>>();
  auto answer = promise->get_future();
  platform::Call call;
  call.name = name;
  call.payload = platform::CallPayload::bytes(raw);
  call.reply = [promise](platform::Answer a) { promise->set_value(std::move(a)); };
  host_->deliver(std::move(call));
  return bounded(answer);
}

fs::path bin_dir() {
  if (const char* d = std::getenv("SVT_BIN_DIR")) return d;
  return platform::current_exe_dir().value_or(".") / ".." / "bin";
}

fs::path support_dir() {
  if (const char* d = std::getenv("SVT_TEST_SUPPORT_DIR")) return d;
  return fs::path(__FILE__).parent_path();
}

}  // namespace svt::test
