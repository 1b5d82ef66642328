// random_bytes_test.cpp - the system's randomness through the platform layer.
#include "platform/random_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace {

// Every byte of the buffer is filled, and each call fills it anew.
TEST(RandomBytesTest, FillsTheWholeBufferAnewEachTime) {
  std::array<unsigned char, 64> first{}, second{};
  ASSERT_EQ(platform::random_bytes(first.data(), first.size()), first.size());
  ASSERT_EQ(platform::random_bytes(second.data(), second.size()), second.size());
  EXPECT_NE(first, second);
  // A draw cut short or begun late leaves zeros at an end of the buffer; 8
  // drawn zero bytes in a row come once in 2^64 draws.
  const std::array<unsigned char, 8> zeros{};
  for (const auto* bytes : {&first, &second}) {
    EXPECT_FALSE(std::equal(zeros.begin(), zeros.end(), bytes->begin()));
    EXPECT_FALSE(std::equal(zeros.begin(), zeros.end(), bytes->end() - 8));
  }
  EXPECT_EQ(platform::random_bytes(first.data(), 0), 0u);
}

}  // namespace
