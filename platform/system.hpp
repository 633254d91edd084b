#pragma once
// What the system gives a process besides files and children: its id and its
// neighbours', a thread with a stack of a chosen size, address space reserved in bulk.
// Safe from any thread.
#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace svt::platform {

// This process's id.
pid_t current_process_id();
// Whether a process with the id may still be running (only "no such process" says no).
bool process_may_run(pid_t pid);

// Runs the job on a new thread of its own, named `name`, with a stack of `stack_bytes`,
// and waits for it to end: 0, or the error number of a thread that could not be made.
int run_on_own_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& job);

// Address space for `size` bytes, reserved only (private, zero-filled, no swap reserved):
// a page costs memory once it is written. Null when none could be had. Given back with
// release_reserved_pages.
void* reserve_pages(std::size_t size);
void release_reserved_pages(void* data, std::size_t size);

}  // namespace svt::platform
