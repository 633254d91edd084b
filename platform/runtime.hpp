#pragma once
// The threads commands run on.
//
// - SerialThread: one thread running posted jobs one at a time in posting order. The
//   program's command thread (what the command rules call the main thread) is one.
// - ElasticPool: runs each posted job on an idle thread, starting a new one when all are
//   busy and letting idle ones go after a while, so slow work never starves quick work.
//   The async runtime has two: its workers (the tasks of async commands) and its
//   blocking pool (their blocking work).
// - DataParallelPool: a fixed pool of one thread per core for data-parallel batches
//   (the batch import) and single pieces of work posted to it (the export's deflate);
//   several users may share it at once.
// All of them are safe to use from any thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

namespace svt::platform {

class SerialThread {
 public:
  explicit SerialThread(std::string name);
  ~SerialThread();
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

  void post(std::function<void()> job);
  bool on_this_thread() const;
  // Posts a job and waits for it (must not be called from the thread itself).
  void run_and_wait(std::function<void()> job);

 private:
  void loop();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

class ElasticPool {
 public:
  ElasticPool(std::string name, std::size_t max_threads);
  ~ElasticPool();  // joins nothing: pools live as long as the process
  void post(std::function<void()> job);
  // True on one of this pool's threads.
  bool on_this_pool() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class DataParallelPool {
 public:
  explicit DataParallelPool(std::size_t threads);
  std::size_t size() const { return size_; }
  // Runs fn(0) ... fn(n-1) on the pool, at most size() at a time over all batches, and
  // returns when every one has ended. fn must not throw.
  void run_indexed(std::size_t n, const std::function<void(std::size_t)>& fn);
  // Runs job on the pool once a thread is free, after the work posted before it, and
  // returns at once. job must not throw, nor wait for other work of the pool.
  void post(std::function<void()> job);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::size_t size_;
};

// The async runtime.
namespace runtime {

ElasticPool& workers();
ElasticPool& blocking_pool();
DataParallelPool& data_parallel();

// Starts a task on the runtime's workers.
void spawn(std::function<void()> task);

// The text an async command answers when its blocking work did not complete.
std::string failed_wait_text(const std::string& why);

// Runs f on the blocking pool and waits for it. An exception escaping f is the failed
// wait: its text comes back as the error.
//
// Called from a task of the workers (an async command), f runs right there instead: the
// task would only wait for it, and the workers grow like the blocking pool, so nothing
// starves, while two thread hand-offs per call are saved. Under load each hand-off can
// cost milliseconds.
template <class F>
auto blocking(F&& f) -> tl::expected<std::invoke_result_t<F>, std::string> {
  using R = std::invoke_result_t<F>;
  if (workers().on_this_pool()) {
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)();
        return {};
      } else {
        return std::forward<F>(f)();
      }
    } catch (const std::exception& e) {
      return tl::unexpected(failed_wait_text(e.what()));
    } catch (...) {
      return tl::unexpected(failed_wait_text("unknown failure"));
    }
  }
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  std::future<R> done = task->get_future();
  blocking_pool().post([task] { (*task)(); });
  try {
    if constexpr (std::is_void_v<R>) {
      done.get();
      return {};
    } else {
      return done.get();
    }
  } catch (const std::exception& e) {
    return tl::unexpected(failed_wait_text(e.what()));
  } catch (...) {
    return tl::unexpected(failed_wait_text("unknown failure"));
  }
}

}  // namespace runtime
}  // namespace svt::platform
