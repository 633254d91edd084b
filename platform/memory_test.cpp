#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <string>

namespace svt::platform {
namespace {

TEST(LargeBuffers, FaultingInAheadKeepsWhatTheBufferHolds) {
  // Large and small, filled in part before the helpers run and written while they run:
  // every byte reads back as written.
  for (std::size_t size : {std::size_t{1000}, kLargeBuffer + 12345, std::size_t{48u << 20}}) {
    std::string buffer;
    reserve_large(buffer, size);
    buffer.assign(size / 3, 'a');
    {
      PrefaultedBuffer ahead(buffer.data(), buffer.capacity());
      for (std::size_t i = buffer.size(); i < size; ++i) buffer.push_back(static_cast<char>('b' + i % 7));
    }
    ASSERT_EQ(buffer.size(), size);
    for (std::size_t i = 0; i < size; ++i) {
      const char want = i < size / 3 ? 'a' : static_cast<char>('b' + i % 7);
      ASSERT_EQ(buffer[i], want) << size << " at " << i;
    }
  }
}

}  // namespace
}  // namespace svt::platform
