// text.h - text values, the text store that holds them, the record buffer,
// and count values (the system's numbers).
//
// A text value is 0 to 32,767 bytes of any value. Every live text value has
// its bytes accounted in one text store of fixed capacity: creating a value
// claims its length, destroying or overwriting it gives the room back. A
// result is built while its arguments still live, so x = concatenate(x, b)
// needs room for |x| + |b| more bytes while x still holds its old value.
// When a result does not fit, the operation raises error 14.
//
// Lengths, positions and codes are 16-bit signed quantities; they are passed
// as int and stay within -32,768..32,767.
//
// A count value is IEEE single precision: exact up to 16,777,216, and
// 16,777,216 + 1 rounds back to 16,777,216.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace runtime {

inline constexpr int max_text_length = 32767;

// The capacity of the run's text store in bytes; see doc/internals.md for the choice.
inline constexpr std::int64_t run_text_store_capacity = 270336;

// Sets the store's capacity (tests use small stores). Live values keep their room.
void set_text_store_capacity(std::int64_t bytes);
std::int64_t text_store_capacity();
// Returns the bytes that live text values and claims hold now.
std::int64_t text_store_used();

// Returns true when `more` bytes fit into the store beside `held` bytes:
// the one comparison behind every decision on store room.
bool store_holds(std::int64_t held, std::int64_t more);

// Returns true when `values` more text values of up to `longest` bytes each
// fit into the store beside the values that live now: work that never holds
// more than those at once cannot raise 14. For a fast path that stands for
// such work with plain bytes.
bool store_holds_values(std::int64_t values, std::int64_t longest);

// What appending bytes one at a time gives: how many of them fit, and the
// error that the first one that does not fit raises (0 when all fit).
struct byte_appends {
  std::int64_t fitting = 0;
  int error = 0;
};

// Returns how many of `count` bytes fit when they are appended one at a time
// to a text x of `length` bytes, each as x = concatenate(x, byte), while
// `held` bytes live in the store beside x. The caller counts what is held
// (the store's account is not looked at, only its capacity). Appending to a
// text of 32,767 bytes raises 5; a result that does not fit beside x and
// `held`, 14. Takes constant time, however many bytes are asked about.
byte_appends appends_that_fit(std::int64_t held, std::int64_t length, std::int64_t count);

// A text value. Copying claims room (assign_text); moving hands it over.
class text {
 public:
  text() = default;
  // Builds a value of these bytes; raises 5 past 32,767 bytes, 14 when the store is full.
  explicit text(std::string_view bytes);
  text(const char* literal) : text(std::string_view(literal)) {}
  // Builds a followed by b; raises 5 past 32,767 bytes (before any room is taken), 14 when full.
  text(std::string_view a, std::string_view b);
  text(const text& other);
  text(text&& other) noexcept;
  text& operator=(const text& other);
  text& operator=(text&& other) noexcept;
  ~text();

  // Gives this value the bytes of `other` in place of its own, keeping its
  // memory: the new room is claimed while the old value still holds its own.
  void assign(std::string_view other);

  std::string_view bytes() const { return bytes_; }
  operator std::string_view() const { return bytes_; }
  int length() const { return static_cast<int>(bytes_.size()); }

 private:
  friend class text_builder;
  std::string bytes_;
};

// Builds one text value from pieces, claiming store room exactly as the
// chain x = concatenate(x, piece) does: each append builds the longer result
// while the one before it still holds its room, raising 5 when the result
// would pass 32,767 bytes (before any room is taken) and 14 when the store
// cannot hold it. The first piece claims nothing: it is a value that lives
// elsewhere (or a literal), as the first operand of such a chain is. After a
// raise the bytes and the claim are those of the last result that was built.
class text_builder {
 public:
  // Builds into a buffer of its own.
  explicit text_builder(std::string_view first = {});
  // Builds into `buffer`, which the caller keeps from one build to the next
  // so that its memory is reused; the bytes are valid until the next build.
  text_builder(std::string& buffer, std::string_view first);
  text_builder(const text_builder&) = delete;
  text_builder& operator=(const text_builder&) = delete;
  ~text_builder();

  // x = concatenate(x, piece).
  void append(std::string_view piece);
  // x = concatenate(x, piece) where the piece is a text value of its own,
  // which holds its room while the join is built.
  void append_held_piece(std::string_view piece);
  // Appends the bytes one at a time, each as append() would; where one does
  // not fit, the bytes before it are appended and its error is raised.
  void append_each_byte(std::string_view bytes);

  std::string_view bytes() const { return bytes_; }
  // Hands the result over as a text value, with its room; the builder is then empty.
  text take();

 private:
  void claim_result(std::int64_t length, std::int64_t also_held);
  std::string own_;
  std::string& bytes_;
  std::int64_t claimed_ = 0;  // the room of the last result built; 0 before the first append
};

// Builds one text from pieces as one expression of joins does whose every
// result lives until the expression is done (the temporaries of one
// statement: print_text(concatenate(a, b)), or a nested join such as
// concatenate(concatenate(a, b), concatenate(c, d))): each append claims its
// whole result beside every result before it, raising 5 when the result
// would pass 32,767 bytes (before any room is taken) and 14 when the store
// cannot hold it; all of the room goes back together when the builder goes.
// The first piece claims nothing, as a first operand that lives elsewhere;
// a nested join is a second builder whose bytes are appended.
class expression_builder {
 public:
  // Builds into `buffer`, kept by the caller so that its memory is reused.
  expression_builder(std::string& buffer, std::string_view first);
  expression_builder(const expression_builder&) = delete;
  expression_builder& operator=(const expression_builder&) = delete;
  ~expression_builder();

  void append(std::string_view piece);
  std::string_view bytes() const { return bytes_; }

 private:
  std::string& bytes_;
  std::int64_t claimed_ = 0;  // every result built so far
};

// A claim on store room for bytes kept outside a text value (the scanner's
// URL buffer grows byte by byte without being a text value). Resizing a claim
// behaves like replacing a value: the new room is claimed before the old is freed.
class text_claim {
 public:
  text_claim() = default;
  text_claim(const text_claim&) = delete;
  text_claim& operator=(const text_claim&) = delete;
  ~text_claim();
  // Sets the claimed size; raises 14 when the new size does not fit beside the old.
  void resize(std::int64_t bytes);
  std::int64_t size() const { return size_; }

 private:
  std::int64_t size_ = 0;
};

// Gives `target` its own copy of `source`; raises 14 when the store cannot hold it.
void assign_text(const text& source, text& target);
// Returns a followed by b; raises 5 past 32,767 bytes (before any room is taken), 14 when full.
text concatenate(std::string_view a, std::string_view b);
// Returns true when a and b have the same length and bytes.
bool compare_text(std::string_view a, std::string_view b);
// Returns the one-byte text of `code`; raises 5 outside 0..255.
text text_of_code(int code);
int text_length(std::string_view a);
// Returns the 1-based position of the first `needle` in `haystack`, 0 when
// none; an empty haystack gives 0, an empty needle in a non-empty haystack 1.
int find_text(std::string_view haystack, std::string_view needle);
// Return the first / last n bytes (all of a when n >= length); raise 5 for n < 0.
text left_text(std::string_view a, int n);
text right_text(std::string_view a, int n);
// Returns at most `count` bytes of a from 1-based `start`; empty past the end;
// raises 5 for count < 0 or start < 1.
text substring(std::string_view a, int start, int count);
// Returns n blanks; raises 5 for n < 0.
text spaces(int n);
// Returns a with A-Z made a-z; every other byte, umlauts included, unchanged.
text lower_case(std::string_view a);
// Makes A-Z of `bytes` a-z in place, as lower_case does, for plain bytes.
void lower_ascii(std::string& bytes);

// The record buffer: one byte, the target of every record read.
void text_to_buffer(std::string_view a);  // first byte of a, a blank when a is empty
text buffer_to_text();                    // exactly one byte
unsigned char record_buffer_byte();
void set_record_buffer_byte(unsigned char byte);

using count = float;

// Nearest whole number, ties to even.
int count_to_int16(count value);
std::int32_t count_to_int32(count value);
count int16_to_count(int value);
// Rounded to single precision, to nearest, ties to even.
count int32_to_count(std::int32_t value);

// Runs v from `first` to `last` in steps of 1: `last` is taken once, the last
// value is included, and each step adds 1 in single precision.
template <class Pass>
void counting_loop(count first, count last, Pass pass) {
  const count kept_last = last;
  for (count v = first; !(v > kept_last); v = v + 1.0f)
    pass(v);
}

}  // namespace runtime
