#include "shell/run.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/dirs.hpp"
#include "platform/instance.hpp"
#include "platform/log.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/system.hpp"
#include "shell/custom_paths.hpp"
#include "shell/tools.hpp"

namespace svt::shell {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
platform::AppContext build_context_on_big_stack(const std::function<platform::AppContext()>& build) {
  platform::AppContext built;
  int rc = platform::run_on_own_stack(kContextStack, "svt-context", [&] {
    try {
      built = build();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the generated application context failed during its creation: %s\n", e.what());
      std::_Exit(101);
    } catch (...) {
      std::fprintf(stderr, "the generated application context failed during its creation\n");
      std::_Exit(101);
    }
  });
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  return built;
}

// The work the end of the program waits for: the calls handed to the router and not
// answered yet, wherever they run, and what the command thread has queued.
struct CallsUnderWay {
  std::mutex mutex;
  std::condition_variable none;
  int count = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++count;
  }
  void answered() {
    std::lock_guard lock(mutex);
    if (--count == 0) none.notify_all();
  }
  // True when none is left within the time.
  bool wait_for_none(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex);
    return none.wait_for(lock, within, [this] { return count == 0; });
  }
};

// One call's reply, answered at most once; a call dropped unanswered still gets a text.
class OnceReply {
 public:
  OnceReply(std::string name, std::function<void(Answer)> sink, std::shared_ptr<CallsUnderWay> under_way)
      : name_(std::move(name)), sink_(std::move(sink)), under_way_(std::move(under_way)) {
    under_way_->add();
  }
  ~OnceReply() {
    if (!done_.exchange(true)) {
      if (sink_) sink_(tl::unexpected(fmt::format("command {} ended without an answer", name_)));
      under_way_->answered();
    }
  }
  void send(Answer a) {
    if (!done_.exchange(true)) {
      if (sink_) sink_(std::move(a));
      under_way_->answered();
    }
  }

 private:
  std::string name_;
  std::function<void(Answer)> sink_;
  std::shared_ptr<CallsUnderWay> under_way_;
  std::atomic<bool> done_{false};
};

// How long the end of the program waits, in all, for the work under way once the host's
// loop has ended, whichever host it is.
constexpr std::chrono::seconds kEndWait{10};

// Ends the process at once, without exit's handlers and destructors, which would take down
// what the calls still running use (the logs, the parsers of each thread, the store) under
// them. What exit would have done for the user is done first: the logs and the standard
// streams are flushed and the private temporary folder is removed. Children still running
// end with the process (their parent-death signal).
[[noreturn]] void end_now(int status) {
  svt::log::get("shell::run")->warn("ending with commands still under way");
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  platform::remove_private_temp_dir();
  std::_Exit(status);
}

}  // namespace

void setup_step(App& app, const Registry& registry) {
  auto log = svt::log::get("shell::setup");
  const SetupActions& actions = registry.setup;
  init_ffmpeg_paths(app);
  if (actions.start_stream_server) actions.start_stream_server();
  if (actions.install_bundled_fpcalc) {
    try {
      std::thread([&app, install = actions.install_bundled_fpcalc] { install(app); }).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
      std::_Exit(101);
    }
  }
  if (auto dir = app.app_data_dir()) {
    if (actions.init_db) {
      if (auto opened = actions.init_db(*dir); !opened) {
        log->error("Failed to initialize metadata database: {}", opened.error());
      } else if (actions.recover_interrupted_jobs) {
        if (auto recovered = actions.recover_interrupted_jobs(); recovered && *recovered > 0) {
          log->info("Recovered {} interrupted jobs", *recovered);
        }
      }
    }
  }
  load_ffmpeg_custom_paths(app);
  (void)app.host().eval_script("main", kContextMenuScript);
}

int run(platform::Host& host, const RunOptions& options) {
  platform::ignore_sigpipe();
  platform::return_large_blocks_when_freed();

  // One program per application-data folder, before anything reads or writes it: a second
  // one would put the first one's running jobs back in the queue and write over its rows.
  // A lock that cannot be taken at all keeps the program off the folder too (it could not
  // tell whether another one runs there), and so does a folder that could hold no save.
  // The lock stays taken until the program ends.
  std::optional<platform::InstanceLock> instance;
  if (auto dir = host.app_data_dir()) {
    auto taken = platform::InstanceLock::take(*dir);
    if (!taken) return host.cannot_use_folder(*dir, taken.error());
    if (!*taken) return host.already_running(*dir);
    instance.emplace(std::move(**taken));
    if (auto room = instance->check_room(); !room) return host.cannot_use_folder(*dir, room.error());
  }

  // Steps 1-2 (the builder with its default menu, the dialog facility) are the host's.
  // The registry, the application handle, the router and the command thread live as
  // long as the process: tasks still running when the application ends keep using them.
  auto registry = std::make_shared<Registry>();
  register_shell(*registry);
  for (Module m : options.modules) m(*registry);
  install_settings(registry->settings);

  auto app = std::make_shared<App>(host);
  for (const auto& add_state : registry->shared_state) add_state(*app);

  auto router = std::make_shared<Router>(registry->commands, *app);
  auto command_thread = std::make_shared<platform::SerialThread>("svt-main");
  static auto* keep_alive = new std::vector<std::shared_ptr<void>>();
  keep_alive->insert(keep_alive->end(), {registry, app, router, command_thread});

  // Calls that arrive before the set-up step was queued wait for it.
  // Once the host's loop has ended, the gate is closed: a call is answered at once.
  struct Gate {
    std::mutex mutex;
    bool ready = false;
    bool closed = false;
    std::vector<platform::Call> waiting;
  };
  auto gate = std::make_shared<Gate>();
  auto under_way = std::make_shared<CallsUnderWay>();
  keep_alive->push_back(under_way);
  // The fpcalc installer that the set-up step starts copies on a thread of its own, and
  // exit's destructors would run beside it: the end waits for it as for a call under way.
  // It is counted when the set-up step is queued, before its thread can start.
  if (auto install = registry->setup.install_bundled_fpcalc) {
    registry->setup.install_bundled_fpcalc = [install, under_way](App& a) {
      install(a);
      under_way->answered();
    };
  }
  auto dispatch = [router, command_thread, under_way](platform::Call call) {
    auto reply = std::make_shared<OnceReply>(call.name, std::move(call.reply), under_way);
    call.reply = [reply](Answer a) { reply->send(std::move(a)); };
    command_thread->post([router, call = std::move(call)]() mutable {
      if (!router->handle(call)) call.reply(tl::unexpected(fmt::format("Command {} not found", call.name)));
    });
  };
  // Dispatching under the gate's lock keeps the delivery order across the gate.
  platform::CallSink calls = [gate, dispatch](platform::Call call) {
    std::unique_lock lock(gate->mutex);
    if (gate->closed) {
      lock.unlock();
      return call.reply(tl::unexpected(fmt::format("command {} ended without an answer", call.name)));
    }
    if (gate->ready) dispatch(std::move(call));
    else gate->waiting.push_back(std::move(call));
  };
  auto on_ready = [gate, dispatch, command_thread, app, registry, under_way] {
    std::lock_guard lock(gate->mutex);
    if (gate->ready) return;  // the set-up step runs once
    if (registry->setup.install_bundled_fpcalc) under_way->add();
    command_thread->post([app, registry] { setup_step(*app, *registry); });
    for (auto& c : gate->waiting) dispatch(std::move(c));
    gate->waiting.clear();
    gate->ready = true;
  };

  platform::AppContext context = build_context_on_big_stack(options.build_context);

  auto ran = host.run(context, calls, on_ready);
  // The end of the program, one rule for every host. The host's run has returned: its loop
  // has ended (the window closed, Quit, a stop signal, the end of the input) and it hands
  // over no new call. For at most kEndWait in all, the command thread runs what it was
  // handed to its end (the set-up step first), and every call under way is answered
  // (the fpcalc installer's copy counted among them), whichever thread it runs on; a
  // call that the host hands back meanwhile (a streamed line read again whole) is still
  // taken. Then no call is taken any more, the database's
  // log is checkpointed into its file (a copy of the file alone holds every answered
  // write; the database itself stays open), and the process ends: through exit when
  // nothing is left under way, else at once (end_now). Nothing a command waits for is the
  // host's loop any more: the hosts answer such waits at once after their end.
  under_way->add();
  command_thread->post([under_way] { under_way->answered(); });
  const bool all_answered = under_way->wait_for_none(kEndWait);
  bool set_up;
  {
    std::lock_guard lock(gate->mutex);
    set_up = gate->ready;
    gate->closed = true;
  }
  if (set_up && registry->setup.checkpoint_db) registry->setup.checkpoint_db();
  const int status = ran ? 0 : 101;
  if (!ran) std::fprintf(stderr, "error while running the application: %s\n", ran.error().c_str());
  // A write of theirs not committed by the checkpoint is not in the file: it is whole in the
  // log, or not made at all.
  if (!all_answered) end_now(status);
  return status;
}

}  // namespace svt::shell
