// url_scanner.cpp - the URL scanner's state machine, run over blocks of bytes.
//
// Notes: seeking does not test every byte. Only a full stop after "www" or a
// slash after ":/" can complete a prefix, so a vector pass (SSE2, or AVX2
// where the processor has it) finds the next such byte, and only that byte
// is checked against the prefixes. Collecting finds the next delimiter with a
// vector pass too and appends the bytes before it in one piece. The windows
// are not kept as such: `recent` holds the last eight bytes of the file as
// read, and a candidate's window is compared with each prefix as one 64-bit
// word, its letters without regard to case. `recent` holds NUL before a
// file's first byte; NUL matches no byte of any prefix, so a prefix never
// reaches back beyond the start of its file. The vector search of delimiters
// hard-codes the set that build_delimiter_set() gives; any other set is
// searched through the table.
#include "scan/url_scanner.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/helper_pool.h"
#include "runtime/system.h"
#include "runtime/termination.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define URLTRAWL_SCAN_X86 1
#endif

namespace scan {

namespace {

using byte = unsigned char;

// The bytes that build_delimiter_set() puts in the set besides 0x00..0x22.
constexpr std::string_view punctuation_delimiters = ",;:'<>)(";

// A prefix as a pattern for the window of eight bytes that ends at the byte
// completing it, the window loaded as one word. Setting bit 0x20 turns a
// capital into its letter and leaves the letter itself as it is; no other
// byte becomes that letter, so (b | 0x20) == letter is lower_case(b) == letter.
struct prefix_pattern {
  std::string_view text;
  std::uint64_t bytes = 0;      // the prefix, in the last window bytes
  std::uint64_t compared = 0;   // 0xFF at each byte of the prefix
  std::uint64_t case_bits = 0;  // 0x20 at each letter of the prefix
};

// Returns the word bit shift of window byte `index` (0 the oldest, 7 the byte just read).
constexpr int shift_of(std::size_t index) {
  return 8 * static_cast<int>(std::endian::native == std::endian::little ? index : 7 - index);
}

constexpr prefix_pattern pattern_of(std::string_view prefix) {
  prefix_pattern pattern{prefix};
  const std::size_t first = 8 - prefix.size();
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto b = static_cast<std::uint64_t>(static_cast<byte>(prefix[i]));
    pattern.bytes |= b << shift_of(first + i);
    pattern.compared |= std::uint64_t{0xFF} << shift_of(first + i);
    if (b >= 'a' && b <= 'z') pattern.case_bits |= std::uint64_t{0x20} << shift_of(first + i);
  }
  return pattern;
}

// The prefixes in the order in which they are tested.
constexpr prefix_pattern url_prefixes[] = {pattern_of("www."), pattern_of("https://"),
                                           pattern_of("http://"), pattern_of("ftp://")};

// Returns the prefix that the byte at `at` completes, or an empty view: the
// first prefix that the lower-cased window ends with. at[-7] to at[0] must
// be readable, from `first_readable` on: they are window8, and at[-3] to
// at[0] window4.
std::string_view prefix_completed_at([[maybe_unused]] const byte* first_readable, const byte* at) {
  assert(at - first_readable >= 7);
  std::uint64_t window8;
  std::memcpy(&window8, at - 7, sizeof window8);
  for (const prefix_pattern& prefix : url_prefixes)
    if (((window8 | prefix.case_bits) & prefix.compared) == prefix.bytes) return prefix.text;
  return {};
}

// Returns whether the byte at `at` may complete a prefix: a slash after ":/",
// or a full stop after "www" in any case ((b | 0x20) == 'w' holds for 'w' and
// 'W' only). at[-3] to at[0] must be readable.
bool may_complete_prefix(const byte* at) {
  return (at[0] == '/' && at[-1] == '/' && at[-2] == ':') ||
         (at[0] == '.' && (at[-1] | 0x20) == 'w' && (at[-2] | 0x20) == 'w' &&
          (at[-3] | 0x20) == 'w');
}

std::size_t next_candidate_plain(const byte* data, std::size_t from, std::size_t size) {
  for (; from < size; ++from)
    if (may_complete_prefix(data + from)) return from;
  return size;
}

std::size_t next_delimiter_in_table(const bool* is_delimiter, const byte* data, std::size_t from,
                                    std::size_t size) {
  for (; from < size; ++from)
    if (is_delimiter[data[from]]) return from;
  return size;
}

bool standard_delimiter_table(const bool* is_delimiter) {
  for (int b = 0; b < 256; ++b) {
    const bool standard =
        b <= 0x22 || punctuation_delimiters.find(static_cast<char>(b)) != std::string_view::npos;
    if (is_delimiter[b] != standard) return false;
  }
  return true;
}

// The vector kernels find the first candidate (or delimiter) at or after
// `from`, `size` when there is none. A candidate kernel reads up to 3 bytes
// before `from`.
struct search_kernels {
  std::size_t (*next_candidate)(const byte* data, std::size_t from, std::size_t size);
  std::size_t (*next_delimiter)(const bool* is_delimiter, const byte* data, std::size_t from,
                                std::size_t size);
};

#if URLTRAWL_SCAN_X86

std::size_t next_candidate_sse2(const byte* data, std::size_t from, std::size_t size) {
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i full_stop = _mm_set1_epi8('.');
  const __m128i w = _mm_set1_epi8('w');
  const __m128i case_bit = _mm_set1_epi8(0x20);
  for (; from + 16 <= size; from += 16) {
    const byte* at = data + from;
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 1));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 2));
    const __m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 3));
    const __m128i after_scheme =
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(b0, slash), _mm_cmpeq_epi8(b1, slash)),
                      _mm_cmpeq_epi8(b2, colon));
    const __m128i after_www = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(b0, full_stop), _mm_cmpeq_epi8(_mm_or_si128(b1, case_bit), w)),
        _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(b2, case_bit), w),
                      _mm_cmpeq_epi8(_mm_or_si128(b3, case_bit), w)));
    const int mask = _mm_movemask_epi8(_mm_or_si128(after_scheme, after_www));
    if (mask != 0)
      return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  return next_candidate_plain(data, from, size);
}

// Marks the bytes from lo to lo + span: b - lo, unsigned, is at most span.
__m128i in_range_sse2(__m128i b, char lo, char span) {
  const __m128i shifted = _mm_sub_epi8(b, _mm_set1_epi8(lo));
  return _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(span)), shifted);
}

// Marks the bytes of the standard delimiter set: 0x00..0x22, 0x27..0x29,
// 0x2C, 0x3A..0x3C and 0x3E.
__m128i delimiter_mask_sse2(__m128i b) {
  const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8(0x22)), b);
  const __m128i quote_brackets = in_range_sse2(b, 0x27, 2);
  const __m128i colon_to_less = in_range_sse2(b, 0x3A, 2);
  const __m128i comma = _mm_cmpeq_epi8(b, _mm_set1_epi8(0x2C));
  const __m128i greater = _mm_cmpeq_epi8(b, _mm_set1_epi8(0x3E));
  return _mm_or_si128(_mm_or_si128(_mm_or_si128(low, quote_brackets), colon_to_less),
                      _mm_or_si128(comma, greater));
}

std::size_t next_delimiter_sse2(const bool* is_delimiter, const byte* data, std::size_t from,
                                std::size_t size) {
  for (; from + 16 <= size; from += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
    const int mask = _mm_movemask_epi8(delimiter_mask_sse2(b));
    if (mask != 0)
      return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  return next_delimiter_in_table(is_delimiter, data, from, size);
}

__attribute__((target("avx2"))) std::uint32_t candidate_mask_avx2(const byte* at) {
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i colon = _mm256_set1_epi8(':');
  const __m256i full_stop = _mm256_set1_epi8('.');
  const __m256i w = _mm256_set1_epi8('w');
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 1));
  const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 2));
  const __m256i b3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 3));
  const __m256i after_scheme =
      _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(b0, slash), _mm256_cmpeq_epi8(b1, slash)),
                       _mm256_cmpeq_epi8(b2, colon));
  const __m256i after_www =
      _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(b0, full_stop),
                                        _mm256_cmpeq_epi8(_mm256_or_si256(b1, case_bit), w)),
                       _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(b2, case_bit), w),
                                        _mm256_cmpeq_epi8(_mm256_or_si256(b3, case_bit), w)));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(after_scheme, after_www)));
}

__attribute__((target("avx2"))) std::size_t next_candidate_avx2(const byte* data, std::size_t from,
                                                                std::size_t size) {
  // Two vectors a round: candidates are rare, so one test covers 64 bytes.
  for (; from + 64 <= size; from += 64) {
    const std::uint64_t mask = candidate_mask_avx2(data + from) |
                               std::uint64_t{candidate_mask_avx2(data + from + 32)} << 32;
    if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctzll(mask));
  }
  return next_candidate_sse2(data, from, size);
}

__attribute__((target("avx2"))) __m256i in_range_avx2(__m256i b, char lo, char span) {
  const __m256i shifted = _mm256_sub_epi8(b, _mm256_set1_epi8(lo));
  return _mm256_cmpeq_epi8(_mm256_min_epu8(shifted, _mm256_set1_epi8(span)), shifted);
}

// Marks the bytes of the standard delimiter set, as delimiter_mask_sse2() does.
__attribute__((target("avx2"))) std::uint32_t delimiter_mask_avx2(const byte* at) {
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i low = _mm256_cmpeq_epi8(_mm256_min_epu8(b, _mm256_set1_epi8(0x22)), b);
  const __m256i quote_brackets = in_range_avx2(b, 0x27, 2);
  const __m256i colon_to_less = in_range_avx2(b, 0x3A, 2);
  const __m256i comma = _mm256_cmpeq_epi8(b, _mm256_set1_epi8(0x2C));
  const __m256i greater = _mm256_cmpeq_epi8(b, _mm256_set1_epi8(0x3E));
  const __m256i all =
      _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(low, quote_brackets), colon_to_less),
                      _mm256_or_si256(comma, greater));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(all));
}

__attribute__((target("avx2"))) std::size_t next_delimiter_avx2(const bool* is_delimiter,
                                                                const byte* data, std::size_t from,
                                                                std::size_t size) {
  for (; from + 32 <= size; from += 32) {
    const std::uint32_t mask = delimiter_mask_avx2(data + from);
    if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  return next_delimiter_sse2(is_delimiter, data, from, size);
}

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// Returns the kernels of `kind`, or nothing when the processor lacks it.
std::optional<search_kernels> kernels_of(vector_search kind) {
  switch (kind) {
    case vector_search::plain:
      return search_kernels{next_candidate_plain, next_delimiter_in_table};
    case vector_search::sse2:
      return search_kernels{next_candidate_sse2, next_delimiter_sse2};
    case vector_search::avx2:
      if (!has_avx2()) return std::nullopt;
      return search_kernels{next_candidate_avx2, next_delimiter_avx2};
  }
  return std::nullopt;
}

#else

std::optional<search_kernels> kernels_of(vector_search kind) {
  if (kind != vector_search::plain) return std::nullopt;
  return search_kernels{next_candidate_plain, next_delimiter_in_table};
}

#endif

// Returns the kernels that scans use: the fastest that the processor has,
// unless select_vector_search() chose others.
search_kernels& kernels() {
  static search_kernels chosen = [] {
    for (const auto kind : {vector_search::avx2, vector_search::sse2})
      if (const auto found = kernels_of(kind)) return *found;
    return *kernels_of(vector_search::plain);
  }();
  return chosen;
}

// Returns the bytes that window4, window8 and current_byte hold after byte `number`.
std::int64_t live_window_bytes(std::int64_t number) {
  return std::min<std::int64_t>(number, 4) + std::min<std::int64_t>(number, 8) + 1;
}

// Makes the store's account of url_buffer its current length. Growing from
// the prefix's room to the URL's length fits whenever the last byte appended
// did, and an unchanged length claims nothing.
void account_url(url_scanner& scanner) {
  const auto length = static_cast<std::int64_t>(scanner.url_buffer.size());
  if (scanner.is_part) {
    scanner.part_claim = length;
    return;
  }
  if (scanner.url_room.size() != length) scanner.url_room.resize(length);
}

struct prefix_hit {
  std::size_t index = 0;    // the byte of the block that completes the prefix
  std::string_view prefix;  // empty when the block holds none
};

// Finds the first byte at or after `from` that completes a prefix.
prefix_hit find_prefix(const url_scanner& scanner, std::span<const byte> bytes, std::size_t from) {
  const std::size_t size = bytes.size();
  // The first bytes of a block look back into `recent`: join the two.
  constexpr std::size_t lookback = sizeof scanner.recent;
  if (from < lookback) {
    byte joined[2 * lookback];
    const std::size_t head = std::min(size, lookback);
    std::memcpy(joined, scanner.recent, lookback);
    std::memcpy(joined + lookback, bytes.data(), head);
    for (; from < head; ++from) {
      const std::string_view prefix = prefix_completed_at(joined, joined + lookback + from);
      if (!prefix.empty()) return {from, prefix};
    }
  }
  // From here every byte has its window inside the block, and the kernels'
  // look back of 3 bytes stays in it too.
  assert(from >= lookback || from >= size);
  while (from < size) {
    from = kernels().next_candidate(bytes.data(), from, size);
    if (from == size) break;
    const std::string_view prefix = prefix_completed_at(bytes.data(), bytes.data() + from);
    if (!prefix.empty()) return {from, prefix};
    ++from;
  }
  return {size, {}};
}

std::size_t find_delimiter(const url_scanner& scanner, std::span<const byte> bytes,
                           std::size_t from) {
  if (scanner.standard_delimiters)
    return kernels().next_delimiter(scanner.is_delimiter, bytes.data(), from, bytes.size());
  return next_delimiter_in_table(scanner.is_delimiter, bytes.data(), from, bytes.size());
}

// Starts a URL at byte `number` with `prefix`, which replaces url_buffer.
void begin_url(url_scanner& scanner, std::string_view prefix, std::int64_t number) {
  // url_buffer = prefix is built while the windows and the old url_buffer still live.
  const std::int64_t held = scanner.store_rest + live_window_bytes(number) +
                            static_cast<std::int64_t>(scanner.url_buffer.size());
  if (!runtime::store_holds(held, static_cast<std::int64_t>(prefix.size()))) {
    if (scanner.is_part) throw part_raises{};
    scanner.bytes_read = number;
    runtime::raise_error(runtime::string_space_full);
  }
  scanner.url_buffer.assign(prefix);
  account_url(scanner);
  scanner.in_url = true;
}

// Appends `run` to the URL; its first byte is byte `first_number` of the file.
// Each byte is url_buffer = concatenate(url_buffer, current_byte) beside the
// windows; where one does not fit, the bytes before it are kept.
void append_to_url(url_scanner& scanner, std::span<const byte> run, std::int64_t first_number) {
  for (std::size_t done = 0; done < run.size();) {
    const std::int64_t number = first_number + static_cast<std::int64_t>(done);
    // The windows grow up to the eighth byte of a file; till then each byte
    // is asked about alone, from there the rest of the run at once.
    const std::size_t count = number < 8 ? 1 : run.size() - done;
    const runtime::byte_appends fit = runtime::appends_that_fit(
        scanner.store_rest + live_window_bytes(number),
        static_cast<std::int64_t>(scanner.url_buffer.size()), static_cast<std::int64_t>(count));
    scanner.url_buffer.append(reinterpret_cast<const char*>(run.data() + done),
                              static_cast<std::size_t>(fit.fitting));
    if (fit.error != 0) {
      if (scanner.is_part) throw part_raises{};
      scanner.bytes_read = number + fit.fitting;
      runtime::raise_error(fit.error);
    }
    done += count;
  }
}

void hand_on_url(url_scanner& scanner, url_sink sink) {
  scanner.in_url = false;
  account_url(scanner);
  sink.on_url(sink.context, scanner.url_buffer);
}

// Keeps the last eight bytes of the file read so far.
void remember_recent(url_scanner& scanner, std::span<const byte> bytes) {
  constexpr std::size_t kept = sizeof scanner.recent;
  if (bytes.size() >= kept) {
    std::memcpy(scanner.recent, bytes.data() + bytes.size() - kept, kept);
    return;
  }
  std::memmove(scanner.recent, scanner.recent + bytes.size(), kept - bytes.size());
  std::memcpy(scanner.recent + kept - bytes.size(), bytes.data(), bytes.size());
}

}  // namespace

runtime::text build_delimiter_set() {
  runtime::text delimiter_set = runtime::concatenate(runtime::text_of_code(34), " ,;:'<>)(");
  runtime::counting_loop(0, 33, [&](runtime::count value) {
    delimiter_set =
        runtime::concatenate(delimiter_set, runtime::text_of_code(runtime::count_to_int16(value)));
  });
  return delimiter_set;
}

void set_delimiters(url_scanner& scanner, std::string_view delimiter_set) {
  std::fill(std::begin(scanner.is_delimiter), std::end(scanner.is_delimiter), false);
  for (const char b : delimiter_set)
    scanner.is_delimiter[static_cast<byte>(b)] = true;
  scanner.standard_delimiters = standard_delimiter_table(scanner.is_delimiter);
}

void start_file(url_scanner& scanner) {
  end_file(scanner);
  std::fill(std::begin(scanner.recent), std::end(scanner.recent), byte{0});
  scanner.bytes_read = 0;
  scanner.store_rest = runtime::text_store_used() - scanner.url_room.size();
}

void scan_bytes(url_scanner& scanner, std::span<const byte> bytes, url_sink sink) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (!scanner.in_url) {
      // Seeking: the byte that completes a prefix belongs to it and is not appended again.
      const prefix_hit hit = find_prefix(scanner, bytes, at);
      if (hit.prefix.empty()) break;
      begin_url(scanner, hit.prefix, scanner.bytes_read + static_cast<std::int64_t>(hit.index) + 1);
      at = hit.index + 1;
    } else {
      // Collecting: every byte up to the next delimiter is part of the URL.
      const std::size_t end = find_delimiter(scanner, bytes, at);
      append_to_url(scanner, bytes.subspan(at, end - at),
                    scanner.bytes_read + static_cast<std::int64_t>(at) + 1);
      // No delimiter in this block: the URL goes on in the next one, or is
      // dropped when the file ends first.
      if (end == bytes.size()) break;
      // The delimiter ends the URL and is not part of it. When it is the colon
      // of an embedded scheme, the windows still hold the scheme's letters, so
      // the two slashes after it complete a prefix and begin the next URL.
      hand_on_url(scanner, sink);
      at = end + 1;
    }
  }
  remember_recent(scanner, bytes);
  scanner.bytes_read += static_cast<std::int64_t>(bytes.size());
}

void end_file(url_scanner& scanner) {
  // A URL that meets the end of its file is dropped: not handed on, but its
  // text stays in url_buffer and in the store until the next URL begins.
  scanner.in_url = false;
  account_url(scanner);
}

namespace {

void copy_scanner_setup(url_scanner& part, const url_scanner& run) {
  std::copy(std::begin(run.is_delimiter), std::end(run.is_delimiter),
            std::begin(part.is_delimiter));
  part.standard_delimiters = run.standard_delimiters;
  part.store_rest = run.store_rest;
  part.is_part = true;
}

}  // namespace

void start_part_as(url_scanner& part, const url_scanner& run) {
  copy_scanner_setup(part, run);
  std::copy(std::begin(run.recent), std::end(run.recent), std::begin(part.recent));
  part.bytes_read = run.bytes_read;
  part.in_url = run.in_url;
  part.url_buffer = run.url_buffer;
  part.part_claim = run.is_part ? run.part_claim : run.url_room.size();
}

void start_part_after_delimiter(url_scanner& part, const url_scanner& run, std::int64_t position,
                                std::span<const unsigned char> before) {
  copy_scanner_setup(part, run);
  std::fill(std::begin(part.recent), std::end(part.recent), byte{0});
  const std::size_t kept = std::min(before.size(), sizeof part.recent);
  std::memcpy(part.recent + sizeof part.recent - kept, before.data() + before.size() - kept, kept);
  part.bytes_read = position;
  part.in_url = false;
  // The URL before the part is not known yet; the longest one stands in for
  // it, so that the store rule can only be stricter here than in the run.
  part.url_buffer.assign(runtime::max_text_length, '\0');
  part.part_claim = runtime::max_text_length;
}

void take_part_state(url_scanner& run, const url_scanner& part, bool part_began_url) {
  std::copy(std::begin(part.recent), std::end(part.recent), std::begin(run.recent));
  run.bytes_read = part.bytes_read;
  run.in_url = part.in_url;
  if (!part_began_url) return;
  run.url_buffer = part.url_buffer;
  if (run.url_room.size() != part.part_claim) run.url_room.resize(part.part_claim);
}

void take_found_state(url_scanner& run, std::span<const unsigned char, 8> recent,
                      std::int64_t length, const std::string_view* last_url) {
  std::copy(recent.begin(), recent.end(), std::begin(run.recent));
  run.bytes_read = length;
  run.in_url = false;
  if (!last_url) return;
  run.url_buffer.assign(*last_url);
  account_url(run);
}

std::size_t next_delimiter(const url_scanner& scanner, std::span<const unsigned char> bytes,
                           std::size_t from) {
  return find_delimiter(scanner, bytes, from);
}

namespace {

// The URLs of one part of a window, found by a part scanner.
// One part of a range: its nominal bounds, where its scan began and ended
// (just after the first delimiter at or after each nominal bound), and the
// URLs it found.
// Bytes kept with malloc and realloc, which fail by returning null: a part
// thread must not take memory through operator new, whose handler of a
// failed allocation gives back the run's memory reserve and is no business
// of another thread.
struct malloc_bytes {
  char* data = nullptr;
  std::size_t size = 0, capacity = 0;
  malloc_bytes() = default;
  malloc_bytes(const malloc_bytes&) = delete;
  malloc_bytes& operator=(const malloc_bytes&) = delete;
  ~malloc_bytes() { std::free(data); }
  // Makes room for `wanted` bytes in all; false when no memory could be had.
  bool reserve(std::size_t wanted) {
    if (wanted <= capacity) return true;
    void* grown = std::realloc(data, wanted);
    if (!grown) return false;
    data = static_cast<char*>(grown);
    runtime::prefer_huge_pages(data + size, wanted - size);
    capacity = wanted;
    return true;
  }
  // Appends `count` bytes; false when no memory could be had.
  bool append(const void* bytes, std::size_t count) {
    if (capacity - size < count && !reserve(std::max(size + count, 2 * capacity + 4096)))
      return false;
    if (count) std::memcpy(data + size, bytes, count);
    size += count;
    return true;
  }
};

// One part of a range: its nominal bounds, where its scan began and ended
// (just after the first delimiter at or after each nominal bound), and the
// URLs it found.
struct part_scan {
  std::int64_t nominal_begin = 0, nominal_end = 0;
  std::int64_t begin = 0, end = 0;
  url_scanner scanner;
  malloc_bytes urls;   // the URLs one after another
  malloc_bytes ends;   // a std::size_t for each URL: where it ends in `urls`
  malloc_bytes block;  // the bytes being scanned
  bool failed =
      false;  // a read failed or came short, memory ran out, or the scan met a byte that raises
};

// Thrown in a part thread when its memory runs out; the part then counts as failed.
struct part_memory_short {};

void keep_url(void* context, std::string_view url) {
  auto& part = *static_cast<part_scan*>(context);
  if (!part.urls.append(url.data(), url.size())) throw part_memory_short{};
  const std::size_t end = part.urls.size;
  if (!part.ends.append(&end, sizeof end)) throw part_memory_short{};
}

// Reads bytes [offset, offset + dest.size()) whole; false when that fails.
bool read_whole(const part_source& source, std::int64_t offset, std::span<unsigned char> dest) {
  return source.read_quietly(source.context, offset, dest) == static_cast<long long>(dest.size());
}

// Returns the position just after the first delimiter at or after `from`
// and before `to`, `to` when there is none; -1 when a read fails.
std::int64_t after_delimiter(const url_scanner& scanner, const part_source& source,
                             std::int64_t from, std::int64_t to, unsigned char* block) {
  for (std::int64_t at = from; at < to;) {
    const auto size = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(source.block_size), to - at));
    if (!read_whole(source, at, {block, size})) return -1;
    const std::size_t found = find_delimiter(scanner, {block, size}, 0);
    if (found < size) return at + static_cast<std::int64_t>(found) + 1;
    at += static_cast<std::int64_t>(size);
  }
  return to;
}

// Scans one part on its own thread: finds where it begins (the first part
// begins where the run's scanner stands), then scans block by block up to
// just after the first delimiter at or after its nominal end.
void scan_part(part_scan& part, const url_scanner& run, bool first, std::int64_t range_end,
               const part_source& source) {
  try {
    if (!part.block.reserve(source.block_size)) {
      part.failed = true;
      return;
    }
    const auto block = std::span<unsigned char>(reinterpret_cast<unsigned char*>(part.block.data),
                                                source.block_size);
    if (first) {
      part.begin = part.nominal_begin;
    } else {
      part.begin = after_delimiter(run, source, part.nominal_begin, range_end, block.data());
      if (part.begin < 0) {
        part.failed = true;
        return;
      }
      unsigned char before[8] = {};
      const std::int64_t kept = std::min<std::int64_t>(8, part.begin);
      if (!read_whole(source, part.begin - kept, {before, static_cast<std::size_t>(kept)})) {
        part.failed = true;
        return;
      }
      start_part_after_delimiter(part.scanner, run, part.begin,
                                 {before, static_cast<std::size_t>(kept)});
    }
    part.end = part.begin;
    // A delimiter first found at or past the nominal end ends this part
    // where it begins: the part is empty.
    if (!first && part.begin > part.nominal_end) return;
    const url_sink keep{&part, keep_url};
    for (bool ended = false; !ended && part.end < range_end;) {
      auto size = static_cast<std::size_t>(std::min<std::int64_t>(
          static_cast<std::int64_t>(source.block_size), range_end - part.end));
      if (!read_whole(source, part.end, {block.data(), size})) {
        part.failed = true;
        return;
      }
      // The part ends just after the first delimiter at or after its nominal end.
      if (part.end + static_cast<std::int64_t>(size) > part.nominal_end) {
        const auto from =
            static_cast<std::size_t>(std::max<std::int64_t>(0, part.nominal_end - part.end));
        const std::size_t found = find_delimiter(run, {block.data(), size}, from);
        if (found < size) {
          size = found + 1;
          ended = true;
        }
      }
      scan_bytes(part.scanner, {block.data(), size}, keep);
      part.end += static_cast<std::int64_t>(size);
    }
  } catch (const part_raises&) {
    part.failed = true;
  } catch (const part_memory_short&) {
    part.failed = true;
  }
}

}  // namespace

bool scan_range_in_parts(url_scanner& run_scanner, std::int64_t range_end, unsigned cores,
                         std::int64_t smallest_part, const part_source& source, url_sink sink) {
  const std::int64_t range_begin = run_scanner.bytes_read;
  const std::int64_t length = range_end - range_begin;
  const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(
      length / std::max<std::int64_t>(smallest_part, 8), 1, std::max(cores, 1u)));
  // Taking a part's URL into the store at once, not byte by byte, fits
  // wherever the store has the room of two URLs to spare.
  if (count < 2 || !runtime::store_holds(runtime::text_store_used(),
                                         2 * std::int64_t{runtime::max_text_length} + 64))
    return source.scan_plainly(source.context, range_end);

  // Everything the part threads hold is taken here, before they start; a
  // shortage of it only means the plain scan.
  std::vector<part_scan> parts;
  try {
    parts = std::vector<part_scan>(count);
    for (part_scan& part : parts)
      part.scanner.url_buffer.reserve(std::size_t{runtime::max_text_length} + 1);
  } catch (const std::bad_alloc&) {
    return source.scan_plainly(source.context, range_end);
  }
  for (std::size_t k = 0; k < count; ++k) {
    parts[k].nominal_begin =
        range_begin + length / static_cast<std::int64_t>(count) * static_cast<std::int64_t>(k);
    parts[k].nominal_end = k + 1 < count ? range_begin + length / static_cast<std::int64_t>(count) *
                                                             static_cast<std::int64_t>(k + 1)
                                         : range_end;
  }
  {
    runtime::helper_pool pool(static_cast<unsigned>(count));
    pool.run(count, [&](std::size_t k) {
      part_scan& part = parts[k];
      // A part done again after it threw on a helper begins anew.
      part.urls.size = 0;
      part.ends.size = 0;
      part.failed = false;
      if (k == 0) start_part_as(part.scanner, run_scanner);
      scan_part(part, run_scanner, k == 0, range_end, source);
    });
  }

  // Parts are taken in file order while each begins where the one before
  // ended (a file written to while it is read may break that); from the
  // first part that cannot be taken on, the run's scanner scans plainly.
  std::int64_t taken_to = range_begin;
  for (part_scan& part : parts) {
    runtime::statement_check();
    if (part.failed || part.begin != taken_to)
      return source.scan_plainly(source.context, range_end);
    if (part.begin == part.end) continue;
    const std::string_view urls(part.urls.data, part.urls.size);
    const std::size_t url_count = part.ends.size / sizeof(std::size_t);
    std::size_t from = 0;
    for (std::size_t i = 0; i < url_count; ++i) {
      std::size_t end;
      std::memcpy(&end, part.ends.data + i * sizeof end, sizeof end);
      sink.on_url(sink.context, urls.substr(from, end - from));
      from = end;
    }
    take_part_state(run_scanner, part.scanner, url_count > 0 || part.scanner.in_url);
    taken_to = part.end;
  }
  if (taken_to != range_end) return source.scan_plainly(source.context, range_end);
  return true;
}

bool select_vector_search(vector_search kind) {
  const auto found = kernels_of(kind);
  if (!found) return false;
  kernels() = *found;
  return true;
}

}  // namespace scan
