// text_test.cpp - text values at their edges, the text store's limit, count values.
#include "runtime/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // Lengths around the sixteen bytes taken at once.
  for (std::size_t length = 0; length <= 40; ++length)
    EXPECT_EQ(lower_case(std::string(length, 'Q') + "\xc4Z").bytes(),
              std::string(length, 'q') + "\xc4z")
        << length;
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

// The join shapes that the run builds its texts in, each run through the
// builder (or the query) and through real text values and concatenate.
enum class join_shape {
  chain,           // x = concatenate(first, p1), then x = concatenate(x, p) for each piece
  chain_on_value,  // the same with `first` a text value that lives throughout
  held_pieces,     // the same with every piece a text value of its own
  each_byte,       // the pieces' bytes appended one at a time
  query,           // appends_that_fit: x a text value, the pieces' bytes one at a time
};

struct join_row {
  const char* name;
  std::int64_t capacity;
  std::int64_t held;  // the bytes of another text value that lives beside the join
  join_shape shape;
  std::string first;
  std::vector<std::string> pieces;
  int error;            // what the join raises, 0 for none
  std::int64_t length;  // x's length when the join is done or has raised
};

struct join_outcome {
  int error = 0;
  std::int64_t length = 0;
};

std::vector<std::string> single_bytes(const std::vector<std::string>& pieces) {
  std::vector<std::string> bytes;
  for (const auto& piece : pieces)
    for (const char c : piece)
      bytes.emplace_back(1, c);
  return bytes;
}

join_outcome by_concatenate(const join_row& row) {
  store_guard store(row.capacity);
  const text other(std::string(static_cast<std::size_t>(row.held), 'h'));
  join_outcome outcome{0, static_cast<std::int64_t>(row.first.size())};
  const bool bytewise = row.shape == join_shape::each_byte || row.shape == join_shape::query;
  const bool first_is_value = row.shape == join_shape::chain_on_value ||
                              row.shape == join_shape::query ||
                              (row.shape == join_shape::each_byte && !row.first.empty());
  outcome.error = raised_by([&] {
    std::optional<text> first_value;
    if (first_is_value) first_value.emplace(row.first);
    std::optional<text> x;
    if (row.shape == join_shape::query) x = std::move(first_value);
    for (const auto& piece : bytewise ? single_bytes(row.pieces) : row.pieces) {
      const std::string_view so_far = x             ? x->bytes()
                                      : first_value ? first_value->bytes()
                                                    : std::string_view(row.first);
      if (row.shape == join_shape::held_pieces) {
        const text held_piece(piece);
        x = concatenate(so_far, held_piece);
      } else {
        x = concatenate(so_far, piece);
      }
      outcome.length = x->length();
    }
  });
  return outcome;
}

join_outcome by_builder(const join_row& row) {
  store_guard store(row.capacity);
  const text other(std::string(static_cast<std::size_t>(row.held), 'h'));
  join_outcome outcome;
  if (row.shape == join_shape::query) {
    const text x(row.first);
    std::int64_t count = 0;
    for (const auto& piece : row.pieces)
      count += static_cast<std::int64_t>(piece.size());
    const byte_appends fit = appends_that_fit(row.held, x.length(), count);
    return {fit.error, x.length() + fit.fitting};
  }
  const std::optional<text> first_value =
      row.shape == join_shape::chain ? std::nullopt : std::optional<text>(row.first);
  text_builder x(first_value ? first_value->bytes() : std::string_view(row.first));
  outcome.error = raised_by([&] {
    for (const auto& piece : row.pieces) {
      if (row.shape == join_shape::held_pieces)
        x.append_held_piece(piece);
      else if (row.shape == join_shape::each_byte)
        x.append_each_byte(piece);
      else
        x.append(piece);
    }
  });
  outcome.length = static_cast<std::int64_t>(x.bytes().size());
  return outcome;
}

// A join claims room for each result while the result before it (or the
// first operand, or a held piece) still lives. Each row has a twin one byte
// of capacity short, so the capacity itself is where a join still fits.
TEST(TextTest, BuilderJoinsAsConcatenate) {
  const std::string long_first(32765, 'x');
  const join_row rows[] = {
      {"chain fills the store", 10, 0, join_shape::chain, "ab", {"cd", "ef"}, 0, 6},
      {"chain one byte short", 9, 0, join_shape::chain, "ab", {"cd", "ef"}, string_space_full, 4},
      {"beside another value", 20, 10, join_shape::chain, "ab", {"cd", "ef"}, 0, 6},
      {"beside another value, short",
       19,
       10,
       join_shape::chain,
       "ab",
       {"cd", "ef"},
       string_space_full,
       4},
      {"on a live value", 10, 0, join_shape::chain_on_value, "ab", {"c", "de"}, 0, 5},
      {"on a live value, short",
       9,
       0,
       join_shape::chain_on_value,
       "ab",
       {"c", "de"},
       string_space_full,
       3},
      {"held pieces", 10, 0, join_shape::held_pieces, "", {"abc", "de"}, 0, 5},
      {"held pieces, short",
       9,
       0,
       join_shape::held_pieces,
       "",
       {"abc", "de"},
       string_space_full,
       3},
      {"byte by byte", 1001, 0, join_shape::each_byte, "", {std::string(501, 'x')}, 0, 501},
      {"byte by byte, past the store",
       1001,
       0,
       join_shape::each_byte,
       "",
       {std::string(600, 'x')},
       string_space_full,
       501},
      {"byte by byte, even store",
       1000,
       0,
       join_shape::each_byte,
       "",
       {std::string(600, 'x')},
       string_space_full,
       500},
      {"bytes after a live value", 16, 0, join_shape::each_byte, "abc", {"defg"}, 0, 7},
      {"bytes after a live value, short",
       15,
       0,
       join_shape::each_byte,
       "abc",
       {"defg"},
       string_space_full,
       6},
      {"bytes in runs and pairs", 11, 0, join_shape::each_byte, "", {"ab", "--", "cd"}, 0, 6},
      {"bytes in runs and pairs, short",
       10,
       0,
       join_shape::each_byte,
       "",
       {"ab", "--", "cd"},
       string_space_full,
       5},
      {"longest text", 1 << 20, 0, join_shape::chain, long_first, {"y", "z"}, 0, 32767},
      {"one byte past the longest",
       1 << 20,
       0,
       join_shape::chain,
       long_first,
       {"yz", "z"},
       illegal_function_call,
       32767},
      {"length before room",
       10,
       0,
       join_shape::chain,
       long_first + "yz",
       {"z"},
       illegal_function_call,
       32767},
      {"bytes to the longest",
       1 << 20,
       0,
       join_shape::each_byte,
       long_first,
       {"abc"},
       illegal_function_call,
       32767},
      {"query: all fit", 27, 10, join_shape::query, "abcd", {"efghi"}, 0, 9},
      {"query: the last does not",
       26,
       10,
       join_shape::query,
       "abcd",
       {"efghi"},
       string_space_full,
       8},
      {"query: at its edge", 25, 10, join_shape::query, "abcd", {"efghi"}, string_space_full, 8},
      {"query: none fits", 18, 10, join_shape::query, "abcd", {"efghi"}, string_space_full, 4},
      {"query: the first just fits",
       19,
       10,
       join_shape::query,
       "abcd",
       {"efghi"},
       string_space_full,
       5},
      {"query: to the longest",
       1 << 20,
       0,
       join_shape::query,
       long_first,
       {"abcde"},
       illegal_function_call,
       32767},
      {"query: nothing asked", 18, 10, join_shape::query, "abcd", {}, 0, 4},
      // The byte that would pass 32,767 bytes is also the first the store
      // has no room for: the length is tested first, so 5 wins the tie.
      {"query: the longest text and the store's end at one byte",
       65534,
       0,
       join_shape::query,
       long_first,
       {"abc"},
       illegal_function_call,
       32767},
      {"bytes: the longest text and the store's end at one byte",
       98299,
       0,
       join_shape::each_byte,
       long_first,
       {"abc"},
       illegal_function_call,
       32767},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& [path, outcome] :
         {std::pair{"concatenate", by_concatenate(row)}, std::pair{"builder", by_builder(row)}}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(outcome.error, row.error);
      EXPECT_EQ(outcome.length, row.length);
      EXPECT_EQ(text_store_used(), 0);
    }
  }
}

// An expression of joins whose results all live until it is done, as the
// copy command's: f(concatenate(concatenate(concatenate("ab", "c"), d),
// concatenate("e", "c"))), every temporary alive while f runs. The builder
// claims what those text values claim, and fails at the same join.
TEST(TextTest, ExpressionHoldsEveryResultUntilItIsDone) {
  const std::string long_d(32760, 'd');
  const struct {
    const char* name;
    std::int64_t capacity;
    std::string d;
    int error;
  } rows[] = {
      // Results: abc 3, abcd 4, ec 2, abcdec 6: 15 bytes.
      {"every result fits", 15, "d", 0},
      {"the last join one byte short", 14, "d", string_space_full},
      {"the second join past the longest text", 1 << 20, long_d + "dddddd", illegal_function_call},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    store_guard store(row.capacity);
    std::int64_t used_by_values = -1, used_by_builder = -1;
    const int by_values = raised_by([&] {
      const text abc = concatenate("ab", "c");
      const text left = concatenate(abc, row.d);
      const text right = concatenate("e", "c");
      const text whole = concatenate(left, right);
      used_by_values = text_store_used();
    });
    std::string left_bytes, right_bytes;
    const int by_builder = raised_by([&] {
      expression_builder left(left_bytes, "ab");
      left.append("c");
      left.append(row.d);
      expression_builder right(right_bytes, "e");
      right.append("c");
      left.append(right.bytes());
      used_by_builder = text_store_used();
      EXPECT_EQ(left.bytes(), "abc" + row.d + "ec");
    });
    EXPECT_EQ(by_builder, row.error);
    EXPECT_EQ(by_builder, by_values);
    EXPECT_EQ(used_by_builder, used_by_values);
    EXPECT_EQ(text_store_used(), 0);
  }
}

// A built text keeps its room when it is handed over; an unused builder keeps none.
TEST(TextTest, BuilderHandsOverItsRoom) {
  {
    text_builder title("");
    title.append_each_byte("abc");
    title.append("--");
    const text taken = title.take();
    EXPECT_EQ(taken.bytes(), "abc--");
    EXPECT_EQ(text_store_used(), 5);
  }
  EXPECT_EQ(text_store_used(), 0);
  {
    std::string reused;
    text_builder line(reused, "start ");
    EXPECT_EQ(text_store_used(), 0);
    line.append("x");
    EXPECT_EQ(reused, "start x");
    EXPECT_EQ(text_store_used(), 7);
  }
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
