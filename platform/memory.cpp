#include "platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace svt::platform {

void return_large_blocks_when_freed() {
  // The allocator's own starting bound; setting it keeps it from moving.
  (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void advise_large_buffer(void* data, std::size_t size) {
  if (data == nullptr || size < kLargeBuffer) return;
  constexpr std::uintptr_t kHuge = 2u << 20;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end <= begin) return;
  // A refusal (no huge pages on this system) leaves ordinary pages: nothing to report.
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

PrefaultedBuffer::PrefaultedBuffer(void* data, std::size_t size) {
  if (data == nullptr || size < kLargeBuffer) return;
  constexpr std::size_t kHelpers = 3;
  constexpr std::uintptr_t kPage = 4096;
  // Whole pages inside the buffer, in one part per helper; each part starts where the
  // writer reaches it later than the one before.
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kPage - 1);
  std::uintptr_t part = ((end - begin) / kHelpers + kPage - 1) & ~(kPage - 1);
  for (std::uintptr_t at = begin; at < end; at += part) {
    std::uintptr_t len = std::min(part, end - at);
    // Refused (an older system, or no thread to spare), the writer faults the pages in
    // itself as it would anyway.
    try {
      helpers_.emplace_back([at, len] { (void)madvise(reinterpret_cast<void*>(at), len, MADV_POPULATE_WRITE); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

PrefaultedBuffer::~PrefaultedBuffer() {
  for (auto& h : helpers_) h.join();
}

}  // namespace svt::platform
