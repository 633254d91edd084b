#pragma once
// Large buffers (a request or an answer of a whole library, a legacy file) are backed by
// huge pages where the system offers them on request: touching fresh memory costs one
// fault per page, and at 4 KiB that is tens of thousands of faults per hundred megabytes,
// which can cost more than the work done on the bytes. Purely advisory: where the advice
// is not taken, the buffer works the same. Safe from any thread.
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace svt::platform {

// Called once at start-up, before the work begins: every block of 128 KiB or more that the
// allocator hands out is mapped on its own and given back to the system when freed. By
// default the allocator raises that bound to the largest block freed so far (up to 32 MiB),
// after which such blocks are kept in its free lists once freed: one import of files with
// huge tags would keep the memory of its answer, hundreds of megabytes, for the session.
void return_large_blocks_when_freed();

// Below this a buffer is left to the allocator as it is.
inline constexpr std::size_t kLargeBuffer = 4u << 20;

// Asks for huge pages over the whole huge pages inside [data, data + size), before they
// are first touched. Does nothing for small buffers.
void advise_large_buffer(void* data, std::size_t size);

// Faults a large buffer's memory in on a few helper threads, ahead of the one thread that is
// about to write it from its start: on a virtual machine each fresh page can cost more than
// the bytes written into it, and helpers take that cost side by side. What they fault in
// keeps its content (nothing is written). The buffer must outlive the object, which waits
// for its helpers when destroyed. Does nothing for small buffers.
class PrefaultedBuffer {
 public:
  PrefaultedBuffer(void* data, std::size_t size);
  ~PrefaultedBuffer();
  PrefaultedBuffer(const PrefaultedBuffer&) = delete;
  PrefaultedBuffer& operator=(const PrefaultedBuffer&) = delete;

 private:
  std::vector<std::thread> helpers_;
};

// Reserves room for `n` elements (a string or a vector of bytes); large room is advised
// before what the container holds is moved into it.
template <class Container>
void reserve_large(Container& c, std::size_t n) {
  if (n <= c.capacity()) return;
  using T = typename Container::value_type;
  if (n * sizeof(T) < kLargeBuffer) {
    c.reserve(n);
    return;
  }
  Container fresh;
  fresh.reserve(n);
  advise_large_buffer(fresh.data(), fresh.capacity() * sizeof(T));
  fresh.insert(fresh.end(), c.begin(), c.end());
  c.swap(fresh);
}

}  // namespace svt::platform
