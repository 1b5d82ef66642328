// memory_test.cpp (Windows) - no address-space limit, the processors, and helpers as on an unlimited Linux.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/helper_pool.h"

namespace {

// Windows limits no address space: the helpers are the cores, the bytes
// ahead what is wanted, and the hints change nothing that can be seen.
TEST(MemoryWindowsTest, NoAddressSpaceLimit) {
  EXPECT_FALSE(platform::address_space_limited());
  EXPECT_EQ(platform::address_space_room(), 0u);
  const unsigned cores = platform::usable_cores();
  EXPECT_GE(cores, 1u);
  EXPECT_LE(cores, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(runtime::helper_threads(1), 1u);
  EXPECT_GE(runtime::helper_threads(64), 1u);
  EXPECT_EQ(runtime::bytes_ahead_within_limit(12345), 12345u);
  std::vector<char> buffer(8 << 20, 'x');
  platform::prefer_huge_pages(buffer.data(), buffer.size());
  platform::keep_freed_memory();
  platform::give_free_memory_back();
  EXPECT_EQ(buffer[4 << 20], 'x');
}

}  // namespace
