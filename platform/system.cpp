/*
 * Wraps POSIX calls that probe processes, run a job to its end on a thread with a chosen stack
 * size, and map or unmap zero-filled memory.
 */
#include "platform/system.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace svt::platform {

pid_t current_process_id() { return ::getpid(); }

// Signal 0 delivers nothing and only checks the target; EPERM still means the process exists, so
// only ESRCH gives false.
bool process_may_run(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

int run_on_own_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& job) {
  struct Job {
    const char* name;
    const std::function<void()>* run;
  } j{name, &job};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* job = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), job->name);
        (*job->run)();
        return nullptr;
      },
      &j);
  pthread_attr_destroy(&attr);
  if (rc != 0) return rc;
  // The thread borrows `j` and `job` from this frame, so the caller must wait here.
  pthread_join(thread, nullptr);
  return 0;
}

void* reserve_pages(std::size_t size) {
  // Pages take physical memory only when first touched, so a large size mostly costs address
  // space.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void release_reserved_pages(void* data, std::size_t size) { ::munmap(data, size); }

}  // namespace svt::platform
