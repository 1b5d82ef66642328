// text_test.cpp - text values at their edges, the text store's limit, count values.
#include "runtime/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "runtime/errors.h"
#include "support/raised_by.h"

using namespace runtime;

namespace {

using test_support::raised_by;

struct store_guard {
  explicit store_guard(std::int64_t capacity) { set_text_store_capacity(capacity); }
  ~store_guard() { set_text_store_capacity(run_text_store_capacity); }
};

// find_text's edges come in a fixed order of precedence.
TEST(TextTest, FindTextEdges) {
  struct row {
    const char* name;
    std::string haystack, needle;
    int expected;
  } rows[] = {
      {"empty haystack, empty needle", "", "", 0},
      {"empty haystack", "", "a", 0},
      {"empty needle in one byte", "x", "", 1},
      {"needle longer", "ab", "abc", 0},
      {"at the last byte", "abc", "c", 3},
      {"first of two", "abab", "ab", 1},
      {"NUL needle", std::string("a\0b", 3), std::string(1, '\0'), 2},
      {"case counts", "ABC", "b", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(find_text(r.haystack, r.needle), r.expected);
  }
}

// substring, left_text, right_text, spaces and text_of_code at and past their edges.
TEST(TextTest, SliceEdges) {
  EXPECT_EQ(substring("abc", 4, 1).bytes(), "");
  EXPECT_EQ(substring("abc", 2, 32767).bytes(), "bc");
  EXPECT_EQ(substring("", 1, 5).bytes(), "");
  EXPECT_EQ(substring("abc", 1, 0).bytes(), "");
  EXPECT_EQ(left_text("abc", 9).bytes(), "abc");
  EXPECT_EQ(left_text("abc", 0).bytes(), "");
  EXPECT_EQ(right_text("abc", 2).bytes(), "bc");
  EXPECT_EQ(right_text("abc", 9).bytes(), "abc");
  EXPECT_EQ(spaces(0).bytes(), "");
  EXPECT_EQ(spaces(3).bytes(), "   ");
  EXPECT_EQ(text_of_code(0).bytes(), std::string(1, '\0'));
  EXPECT_EQ(text_of_code(255).bytes(), "\xFF");
}

// Arguments out of range raise 5.
TEST(TextTest, RejectedArguments) {
  struct row {
    const char* name;
    void (*call)();
  } rows[] = {
      {"substring start 0", [] { substring("abc", 0, 1); }},
      {"substring count -1", [] { substring("abc", 1, -1); }},
      {"left_text -1", [] { left_text("abc", -1); }},
      {"right_text -1", [] { right_text("abc", -1); }},
      {"spaces -1", [] { spaces(-1); }},
      {"text_of_code 256", [] { text_of_code(256); }},
      {"text_of_code -1", [] { text_of_code(-1); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(raised_by(r.call), illegal_function_call);
  }
}

TEST(TextTest, LowerCaseChangesOnlyAtoZ) {
  std::string all;
  for (int b = 0; b < 256; ++b)
    all += static_cast<char>(b);
  const text lowered = lower_case(all);
  for (int b = 0; b < 256; ++b) {
    const int expected = (b >= 'A' && b <= 'Z') ? b + 32 : b;
    EXPECT_EQ(static_cast<unsigned char>(lowered.bytes()[static_cast<std::size_t>(b)]), expected)
        << b;
  }
}

TEST(TextTest, CompareAndBlankTest) {
  EXPECT_FALSE(compare_text("abc", "ABC"));
  EXPECT_FALSE(compare_text("a", "a "));
  EXPECT_TRUE(compare_text(spaces(0), ""));
  EXPECT_TRUE(compare_text(spaces(text_length("   ")), "   "));
  EXPECT_FALSE(compare_text(spaces(text_length(" \t")), " \t"));
}

TEST(TextTest, RecordBuffer) {
  text_to_buffer("");
  EXPECT_EQ(buffer_to_text().bytes(), " ");
  text_to_buffer(std::string(1, '\0'));
  EXPECT_EQ(buffer_to_text().bytes(), std::string(1, '\0'));
  text_to_buffer("xyz");
  EXPECT_EQ(buffer_to_text().bytes(), "x");
}

// 32,767 bytes is the longest text; one more fails with 5 before room is taken.
TEST(TextTest, ConcatenateLengthLimit) {
  store_guard big(1 << 20);
  const text longest(std::string(32767, 'x'));
  EXPECT_EQ(concatenate(longest, "").length(), 32767);
  const auto used = text_store_used();
  EXPECT_EQ(raised_by([&] { concatenate(longest, "y"); }), illegal_function_call);
  EXPECT_EQ(text_store_used(), used);
}

// Appending to a variable needs room for the new value while the old one lives.
TEST(TextTest, StoreExhaustionWhileGrowing) {
  store_guard small(1000);
  text grown;
  int appended = 0;
  const int number = raised_by([&] {
    for (;;) {
      grown = concatenate(grown, "x");
      ++appended;
    }
  });
  EXPECT_EQ(number, string_space_full);
  // n + (n + 1) <= 1000 holds up to n = 499: 500 appends succeed.
  EXPECT_EQ(appended, 500);
  EXPECT_EQ(grown.length(), 500);
  grown = text();
  EXPECT_EQ(text_store_used(), 0);
}

TEST(CountTest, SinglePrecisionCounting) {
  count v = 16777216.0f;
  v = v + 1.0f;
  EXPECT_EQ(v, 16777216.0f);
  EXPECT_EQ(int32_to_count(16777217), 16777216.0f);
  EXPECT_EQ(int32_to_count(16777219), 16777220.0f);
  EXPECT_EQ(count_to_int16(2.5f), 2);
  EXPECT_EQ(count_to_int16(3.5f), 4);
  EXPECT_EQ(count_to_int32(-0.5f), 0);
  int passes = 0;
  counting_loop(0, 33, [&](count) { ++passes; });
  EXPECT_EQ(passes, 34);
  passes = 0;
  counting_loop(1, 0, [&](count) { ++passes; });
  EXPECT_EQ(passes, 0);
  count last = 3;
  passes = 0;
  counting_loop(1, last, [&](count) {
    last = 100;  // the last value was taken once
    ++passes;
  });
  EXPECT_EQ(passes, 3);
}

}  // namespace
