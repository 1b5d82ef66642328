// text.cpp - text values, the text store's account, the record buffer and count conversions.
//
// Notes: the store is an account, not an arena. Each value keeps its bytes in
// its own std::string and the account of claimed bytes decides when error 14
// is raised, which is all that the rest of the run can observe of the store.
#include "runtime/text.h"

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
  if (store_used + bytes > store_capacity) raise_error(string_space_full, file, line);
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

void check_text_room(std::int64_t extra) {
  if (store_used + extra > store_capacity) raise_error(string_space_full);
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
  release(size_);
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

text lower_case(std::string_view a) {
  std::string lowered(a);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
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
