/*
 * Runs posted jobs on three kinds of thread pools, each built on a mutex-guarded queue and a
 * condition variable. A job is queued under the lock and run outside it, so jobs may post further
 * jobs. The serial thread is joined or detached by its destructor. The threads of the other two
 * pools are detached and share ownership of the pool's state, so that state lives as long as a
 * thread still uses it.
 */
#include "platform/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>

namespace svt::platform {

namespace {
// The pool whose thread this is (none on other threads).
thread_local const void* t_pool = nullptr;

void name_thread(const std::string& name) {
  // A longer name would be refused whole, leaving the thread without it.
  std::string short_name = name.substr(0, 15);  // the kernel keeps 15 bytes
  pthread_setname_np(pthread_self(), short_name.c_str());
}
}  // namespace

SerialThread::SerialThread(std::string name) {
  thread_ = std::thread([this, name] {
    name_thread(name);
    loop();
  });
}

// Jobs already queued still run: the loop ends only once stopping_ is set and the queue is empty.
SerialThread::~SerialThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    if (on_this_thread()) thread_.detach();
    else thread_.join();
  }
}

void SerialThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

bool SerialThread::on_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialThread::run_and_wait(std::function<void()> job) {
  std::promise<void> done;
  auto fut = done.get_future();
  // Capturing by reference is fine because this frame stays until the job has ended. On the serial
  // thread itself the wait would never end, as the job could not start.
  post([&] {
    job();
    done.set_value();
  });
  fut.wait();
}

void SerialThread::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping with nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

struct ElasticPool::State {
  std::string name;
  std::size_t max_threads;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

ElasticPool::ElasticPool(std::string name, std::size_t max_threads)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->max_threads = max_threads;
}

ElasticPool::~ElasticPool() = default;

void ElasticPool::post(std::function<void()> job) {
  std::shared_ptr<State> s = state_;
  bool start = false;
  {
    std::lock_guard lock(s->mutex);
    s->jobs.push_back(std::move(job));
    // A woken thread counts as idle until it holds the lock again, so the idle count is compared
    // with the whole queue. With one idle thread and two queued jobs, 1 < 2 starts another thread.
    if (s->idle < s->jobs.size() && s->threads < s->max_threads) {
      // Counted under the lock before the thread exists, so that posts running at once cannot pass
      // max_threads together.
      ++s->threads;
      start = true;
    }
  }
  if (!start) {
    s->cv.notify_one();
    return;
  }
  try {
    std::thread([s] {
      name_thread(s->name);
      t_pool = s.get();
      std::unique_lock lock(s->mutex);
      for (;;) {
        if (s->jobs.empty()) {
          ++s->idle;
          // False means ten seconds passed with the queue still empty. The lock is held from that
          // check to the lowering of the thread count, so no post can count on a thread that is
          // leaving.
          bool got = s->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !s->jobs.empty(); });
          --s->idle;
          if (!got) break;
        }
        auto job = std::move(s->jobs.front());
        s->jobs.pop_front();
        lock.unlock();
        job();
        // Destroys what the job captured while the lock is free: such a destructor may be slow or
        // post to this pool.
        job = nullptr;
        lock.lock();
      }
      --s->threads;
    }).detach();
  } catch (const std::system_error&) {
    // No new thread: the job waits for one of the running threads.
    std::lock_guard lock(s->mutex);
    --s->threads;
  }
}

bool ElasticPool::on_this_pool() const { return t_pool == state_.get(); }

struct DataParallelPool::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
};

DataParallelPool::DataParallelPool(std::size_t threads)
    : state_(std::make_shared<State>()), size_(threads == 0 ? 1 : threads) {
  for (std::size_t i = 0; i < size_; ++i) {
    std::thread([s = state_] {
      name_thread("svt-parallel");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(s->mutex);
          s->cv.wait(lock, [&] { return !s->jobs.empty(); });
          job = std::move(s->jobs.front());
          s->jobs.pop_front();
        }
        job();
      }
    }).detach();
  }
}

void DataParallelPool::run_indexed(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  // One job per pool thread (at most n), each taking the next index: batches interleave
  // fairly and the number of items in flight never passes the pool's size.
  struct Batch {
    std::atomic<std::size_t> next{0};
    std::size_t n;
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t running;
  };
  auto batch = std::make_shared<Batch>();
  batch->n = n;
  std::size_t workers = std::min(n, size_);
  batch->running = workers;
  {
    std::lock_guard lock(state_->mutex);
    for (std::size_t w = 0; w < workers; ++w) {
      state_->jobs.push_back([batch, &fn] {
        // Each index is handed out once. With n = 5 and two workers, 0 to 4 are run, then each
        // worker draws a number of 5 or more and stops.
        for (std::size_t i; (i = batch->next.fetch_add(1)) < batch->n;) fn(i);
        std::lock_guard l(batch->mutex);
        if (--batch->running == 0) batch->cv.notify_all();
      });
    }
  }
  state_->cv.notify_all();
  std::unique_lock lock(batch->mutex);
  // fn is captured by reference, so this must not return before the last worker is through with
  // it. The batch itself is shared, as that worker still unlocks its mutex after the count reaches
  // 0.
  batch->cv.wait(lock, [&] { return batch->running == 0; });
}

void DataParallelPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->cv.notify_one();
}

namespace runtime {

ElasticPool& workers() {
  // Never deleted, so the pool stays usable while static objects are destroyed at exit.
  static ElasticPool* pool = new ElasticPool("svt-worker", 1024);
  return *pool;
}

ElasticPool& blocking_pool() {
  static ElasticPool* pool = new ElasticPool("svt-blocking", 512);
  return *pool;
}

DataParallelPool& data_parallel() {
  // hardware_concurrency may answer 0 when the count is unknown.
  static DataParallelPool* pool = new DataParallelPool(std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

void spawn(std::function<void()> task) { workers().post(std::move(task)); }

std::string failed_wait_text(const std::string& why) { return "blocking task failed: " + why; }

}  // namespace runtime
}  // namespace svt::platform
