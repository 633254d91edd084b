#include "platform/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace svt::platform {

void advise_large_buffer(void* data, std::size_t size) {
  if (data == nullptr || size < kLargeBuffer) return;
  constexpr std::uintptr_t kHuge = 2u << 20;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end <= begin) return;
  // A refusal (no huge pages on this system) leaves ordinary pages: nothing to report.
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace svt::platform
