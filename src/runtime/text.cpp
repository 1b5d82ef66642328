// text.cpp - text values, the text store's account, the record buffer and count conversions.
//
// Notes: the store is an account, not an arena. Each value keeps its bytes in
// its own std::string and the account of claimed bytes decides when error 14
// is raised, which is all that the rest of the run can observe of the store.
#include "runtime/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>

#include "runtime/errors.h"

namespace runtime {

namespace {

std::int64_t store_capacity = run_text_store_capacity;
std::int64_t store_used = 0;
unsigned char record_buffer = ' ';

// Claims room for `bytes` more; raises 14 when it does not fit.
void claim(std::int64_t bytes, const char* file = __builtin_FILE(),
           unsigned line = __builtin_LINE()) {
  if (!store_holds(store_used, bytes)) raise_error(string_space_full, file, line);
  store_used += bytes;
}

void release(std::int64_t bytes) {
  store_used -= bytes;
}

}  // namespace

void set_text_store_capacity(std::int64_t bytes) {
  store_capacity = bytes;
}
std::int64_t text_store_capacity() {
  return store_capacity;
}
std::int64_t text_store_used() {
  return store_used;
}

bool store_holds(std::int64_t held, std::int64_t more) {
  return held + more <= store_capacity;
}

bool store_holds_values(std::int64_t values, std::int64_t longest) {
  return store_holds(store_used, values * longest);
}

byte_appends appends_that_fit(std::int64_t held, std::int64_t length, std::int64_t count) {
  // Byte k (from 0) makes x of length + k bytes into one of length + k + 1
  // while x still lives. Its need grows by 2 with each k, so the bytes that
  // fit are a run from the first: the closed form finds its end, and
  // store_holds() decides the edge.
  const auto byte_fits = [&](std::int64_t k) {
    return store_holds(held + length + k, length + k + 1);
  };
  const std::int64_t before_length_limit = std::max<std::int64_t>(0, max_text_length - length);
  const std::int64_t spare = store_capacity - held - 2 * length - 1;
  std::int64_t fitting = spare < 0 ? 0 : spare / 2 + 1;
  while (fitting > 0 && !byte_fits(fitting - 1))
    --fitting;
  while (byte_fits(fitting) && fitting < before_length_limit)
    ++fitting;
  // The length is tested before any room is taken, so 5 wins a tie.
  if (before_length_limit <= std::min(fitting, count))
    return {before_length_limit, before_length_limit < count ? illegal_function_call : 0};
  if (fitting < count) return {fitting, string_space_full};
  return {count, 0};
}

text_builder::text_builder(std::string_view first) : bytes_(own_) {
  bytes_.assign(first);
}

text_builder::text_builder(std::string& buffer, std::string_view first) : bytes_(buffer) {
  bytes_.assign(first);
}

text_builder::~text_builder() {
  release(claimed_);
}

// Claims room for a result of `length` bytes while the last result and
// `also_held` more bytes still live, then gives the last result's room back.
void text_builder::claim_result(std::int64_t length, std::int64_t also_held) {
  if (length > max_text_length) raise_error(illegal_function_call);
  if (!store_holds(store_used + also_held, length)) raise_error(string_space_full);
  store_used += length;
  release(claimed_);
  claimed_ = length;
}

void text_builder::append(std::string_view piece) {
  claim_result(static_cast<std::int64_t>(bytes_.size() + piece.size()), 0);
  bytes_.append(piece);
}

void text_builder::append_held_piece(std::string_view piece) {
  const auto piece_length = static_cast<std::int64_t>(piece.size());
  claim_result(static_cast<std::int64_t>(bytes_.size()) + piece_length, piece_length);
  bytes_.append(piece);
}

void text_builder::append_each_byte(std::string_view bytes) {
  if (bytes.empty()) return;
  if (claimed_ == 0 && !bytes_.empty()) {
    // x is still the first piece, whose room is not the builder's to give
    // back: the first byte's join is an append of its own.
    append(bytes.substr(0, 1));
    bytes.remove_prefix(1);
    if (bytes.empty()) return;
  }
  // From here x is the builder's last result: held beside it is the rest of the store.
  const auto length = static_cast<std::int64_t>(bytes_.size());
  const byte_appends fit =
      appends_that_fit(store_used - claimed_, length, static_cast<std::int64_t>(bytes.size()));
  // The last byte appended claimed the most; its result is what is kept.
  const std::string_view taken = bytes.substr(0, static_cast<std::size_t>(fit.fitting));
  if (!taken.empty()) {
    store_used += length + fit.fitting;
    release(claimed_);
    claimed_ = length + fit.fitting;
    bytes_.append(taken);
  }
  if (fit.error != 0) raise_error(fit.error);
}

expression_builder::expression_builder(std::string& buffer, std::string_view first)
    : bytes_(buffer) {
  bytes_.assign(first);
}

expression_builder::~expression_builder() {
  release(claimed_);
}

void expression_builder::append(std::string_view piece) {
  const auto length = static_cast<std::int64_t>(bytes_.size() + piece.size());
  if (length > max_text_length) raise_error(illegal_function_call);
  claim(length);
  claimed_ += length;
  bytes_.append(piece);
}

text text_builder::take() {
  text result;
  if (claimed_ != static_cast<std::int64_t>(bytes_.size())) {
    // Nothing was appended: the result is a copy of the first piece.
    result = text(bytes_);
  } else {
    result.bytes_ = std::move(bytes_);
    claimed_ = 0;
  }
  bytes_.clear();
  release(claimed_);
  claimed_ = 0;
  return result;
}

text::text(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(max_text_length)) raise_error(illegal_function_call);
  claim(static_cast<std::int64_t>(bytes.size()));
  bytes_.assign(bytes);
}

text::text(std::string_view a, std::string_view b) {
  if (a.size() + b.size() > static_cast<std::size_t>(max_text_length))
    raise_error(illegal_function_call);
  claim(static_cast<std::int64_t>(a.size() + b.size()));
  bytes_.reserve(a.size() + b.size());
  bytes_.append(a).append(b);
}

void text::assign(std::string_view other) {
  if (other.size() > static_cast<std::size_t>(max_text_length)) raise_error(illegal_function_call);
  claim(static_cast<std::int64_t>(other.size()));
  release(length());
  bytes_.assign(other);
}

text::text(const text& other) {
  claim(other.length());
  bytes_ = other.bytes_;
}

text::text(text&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

text& text::operator=(const text& other) {
  if (this != &other) {
    // The copy is claimed while the old value still holds its room.
    claim(other.length());
    release(length());
    bytes_ = other.bytes_;
  }
  return *this;
}

text& text::operator=(text&& other) noexcept {
  if (this != &other) {
    release(length());
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

text::~text() {
  release(length());
}

text_claim::~text_claim() {
  // A claim of nothing leaves the store alone: a scanner that claims no
  // room may end on another thread.
  if (size_ != 0) release(size_);
}

void text_claim::resize(std::int64_t bytes) {
  claim(bytes);
  release(size_);
  size_ = bytes;
}

void assign_text(const text& source, text& target) {
  target = source;
}

text concatenate(std::string_view a, std::string_view b) {
  return text(a, b);
}

bool compare_text(std::string_view a, std::string_view b) {
  return a == b;
}

text text_of_code(int code) {
  if (code < 0 || code > 255) raise_error(illegal_function_call);
  const char byte = static_cast<char>(code);
  return text(std::string_view(&byte, 1));
}

int text_length(std::string_view a) {
  return static_cast<int>(a.size());
}

int find_text(std::string_view haystack, std::string_view needle) {
  if (haystack.empty()) return 0;
  if (needle.empty()) return 1;
  const auto at = haystack.find(needle);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

text left_text(std::string_view a, int n) {
  if (n < 0) raise_error(illegal_function_call);
  return text(a.substr(0, static_cast<std::size_t>(n)));
}

text right_text(std::string_view a, int n) {
  if (n < 0) raise_error(illegal_function_call);
  const auto keep = std::min(a.size(), static_cast<std::size_t>(n));
  return text(a.substr(a.size() - keep));
}

text substring(std::string_view a, int start, int count) {
  if (count < 0 || start < 1) raise_error(illegal_function_call);
  const auto from = static_cast<std::size_t>(start - 1);
  if (from >= a.size()) return text();
  return text(a.substr(from, static_cast<std::size_t>(count)));
}

text spaces(int n) {
  if (n < 0) raise_error(illegal_function_call);
  return text(std::string(static_cast<std::size_t>(n), ' '));
}

void lower_ascii(std::string& bytes) {
  char* at = bytes.data();
  char* const end = at + bytes.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time: a byte is a capital when, less 'A' + 128 as a
  // signed byte, it is below -128 + 26; it gains 'a' - 'A' then.
  const __m128i shift = _mm_set1_epi8(static_cast<char>('A' + 128));
  const __m128i capitals = _mm_set1_epi8(static_cast<char>(-128 + 26));
  const __m128i to_small = _mm_set1_epi8('a' - 'A');
  for (; end - at >= 16; at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i is_capital = _mm_cmpgt_epi8(capitals, _mm_sub_epi8(block, shift));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                     _mm_add_epi8(block, _mm_and_si128(is_capital, to_small)));
  }
#endif
  for (; at < end; ++at)
    if (*at >= 'A' && *at <= 'Z') *at = static_cast<char>(*at + ('a' - 'A'));
}

text lower_case(std::string_view a) {
  std::string lowered(a);
  lower_ascii(lowered);
  return text(lowered);
}

void text_to_buffer(std::string_view a) {
  record_buffer = a.empty() ? ' ' : static_cast<unsigned char>(a.front());
}

text buffer_to_text() {
  const char byte = static_cast<char>(record_buffer);
  return text(std::string_view(&byte, 1));
}

unsigned char record_buffer_byte() {
  return record_buffer;
}
void set_record_buffer_byte(unsigned char byte) {
  record_buffer = byte;
}

int count_to_int16(count value) {
  return static_cast<int>(std::nearbyint(value));
}
std::int32_t count_to_int32(count value) {
  return static_cast<std::int32_t>(std::nearbyint(static_cast<double>(value)));
}
count int16_to_count(int value) {
  return static_cast<count>(value);
}
count int32_to_count(std::int32_t value) {
  return static_cast<count>(value);
}

}  // namespace runtime
