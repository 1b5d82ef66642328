// sort_lines.cpp - sort's input in memory and its lines: read, indexed, sorted on one thread,
// written.
#include "shell/sort_lines.h"

#include "platform/files.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace shell {

namespace {

constexpr std::size_t read_chunk = std::size_t{64} << 20;

constexpr std::size_t initial_capacity = std::size_t{1} << 16;

void grow(input_buffer& input, std::size_t capacity) {
  void* grown = std::realloc(input.bytes, capacity);
  if (!grown) throw std::bad_alloc();
  input.bytes = static_cast<char*>(grown);
  input.capacity = capacity;
  runtime::prefer_huge_pages(input.bytes + input.size, capacity - input.size);
}

}  // namespace

unsigned threads_to_spread_over() {
  return runtime::helper_threads(8);
}

namespace {

constexpr std::size_t piece_bytes = std::size_t{512} << 10;

// Reads `length` bytes of the regular file `fd` from `position` into the
// input buffer, a piece per thread (each its own pread), so that copying the
// bytes and the first touch of the buffer's pages are shared out. Returns
// false when a piece failed or came short (the file changed): nothing is
// then taken, and the input is read the plain way from `position`.
bool read_in_pieces(runtime::helper_pool& pool, int fd, long long position, std::size_t length,
                    input_buffer& input) {
  const std::size_t pieces = std::min<std::size_t>(
      {most_pieces, length / piece_bytes, std::size_t{threads_to_spread_over()}});
  std::atomic<bool> whole{true};
  pool.run(pieces, [&](std::size_t piece) {
    const std::size_t first = length * piece / pieces, last = length * (piece + 1) / pieces;
    const long long got = runtime::read_all_at(fd, position + static_cast<long long>(first),
                                               input.bytes + first, last - first);
    if (got != static_cast<long long>(last - first)) whole.store(false);
  });
  if (!whole.load() ||
      platform::seek(fd, position + static_cast<long long>(length), platform::seek_from::start) < 0)
    return false;
  input.size = length;
  return true;
}

}  // namespace

read_end read_all(runtime::helper_pool& pool, int fd, input_buffer& input, int& error,
                  std::size_t limit) {
  if (input.capacity == 0) {
    std::size_t capacity = initial_capacity;
    long long position = -1;
    platform::file_status status;
    if (platform::status_of(fd, status) == 0 && status.kind == platform::file_kind::regular) {
      position = platform::seek(fd, 0, platform::seek_from::current);
      if (position >= 0 && status.size > static_cast<std::uint64_t>(position))
        capacity = static_cast<std::size_t>(std::min<std::uint64_t>(
                       status.size - static_cast<std::uint64_t>(position), limit)) +
                   1;
    }
    grow(input, capacity);
    // The bytes the file had at the start, then on to its end as any input.
    if (position >= 0 && capacity - 1 >= bytes_for_pieces && threads_to_spread_over() > 1 &&
        !break_arrived() && !read_in_pieces(pool, fd, position, capacity - 1, input) &&
        platform::seek(fd, position, platform::seek_from::start) < 0) {
      error = errno;
      return read_end::failed;
    }
  }
  for (;;) {
    if (break_arrived()) return read_end::broken;
    if (input.size > limit) return read_end::more;
    if (input.size == input.capacity) grow(input, input.capacity + input.capacity / 2);
    const std::size_t room = std::min(input.capacity - input.size, read_chunk);
    const long long got =
        runtime::retry_call([&] { return platform::read(fd, input.bytes + input.size, room); });
    if (got == 0) return read_end::done;
    if (got < 0) {
      error = errno;
      return read_end::failed;
    }
    input.size += static_cast<std::size_t>(got);
  }
}

namespace {

void add_line(line_index& index, std::size_t offset, std::size_t length) {
  std::uint64_t length_field = length;
  if (length >= long_line_flag) {
    length_field = long_line_flag | index.long_lengths.size();
    index.long_lengths.push_back(length);
  }
  index.entries.push_back(offset | (length_field << offset_bits));
}

// Returns the first CR or LF in [from, end), or `end`: sixteen bytes at a
// time where the processor compares so, one search for both bytes.
const char* next_line_end(const char* from, const char* end) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  for (; end - from >= 16; from += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    if (const int mask =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf))))
      return from + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; from < end; ++from)
    if (*from == '\r' || *from == '\n') return from;
  return end;
}

// Calls on_line(offset, length) for every line of the input that begins in
// [from, to), in order; `from` is where a line begins, and so is `to` unless
// it is the end of the input.
template <class OnLine>
void for_each_line(const input_buffer& input, std::size_t from, std::size_t to, OnLine on_line) {
  const char* const begin = input.bytes;
  const char* const end = begin + to;
  for (const char* line = begin + from; line < end;) {
    const char* line_end = next_line_end(line, end);
    on_line(static_cast<std::size_t>(line - begin), static_cast<std::size_t>(line_end - line));
    if (line_end == end) break;
    line = line_end + 1;
    if (*line_end == '\r' && line < end && *line == '\n') ++line;
  }
}

// Returns the first place at or after `from` where a line begins: after an
// LF, or after a CR that no LF follows; the input's size when there is none.
std::size_t next_line_start(const input_buffer& input, std::size_t from) {
  if (from == 0) return 0;
  for (std::size_t at = from; at < input.size; ++at) {
    const char before = input.bytes[at - 1];
    if (before == '\n' || (before == '\r' && input.bytes[at] != '\n')) return at;
  }
  return input.size;
}

}  // namespace

void index_lines(runtime::helper_pool& pool, const input_buffer& input, line_index& index) {
  const std::size_t pieces = input.size < bytes_for_pieces || threads_to_spread_over() == 1
                                 ? 1
                                 : std::min<std::size_t>({most_pieces, input.size / piece_bytes,
                                                          std::size_t{threads_to_spread_over()}});
  if (pieces == 1) {
    // About a line per 48 bytes, as a dump of URLs holds; the index grows past it.
    reserve_large(index.entries, input.size / 48 + 16);
    for_each_line(input, 0, input.size,
                  [&](std::size_t offset, std::size_t length) { add_line(index, offset, length); });
    return;
  }
  std::vector<std::size_t> bounds(pieces + 1, input.size);
  bounds[0] = 0;
  for (std::size_t piece = 1; piece < pieces; ++piece)
    bounds[piece] =
        std::max(bounds[piece - 1], next_line_start(input, input.size / pieces * piece));
  std::vector<std::size_t> counts(pieces, 0);
  std::atomic<bool> long_line{false};
  pool.run(pieces, [&](std::size_t piece) {
    std::size_t count = 0;
    bool long_seen = false;
    for_each_line(input, bounds[piece], bounds[piece + 1], [&](std::size_t, std::size_t length) {
      ++count;
      long_seen |= length >= long_line_flag;
    });
    counts[piece] = count;
    if (long_seen) long_line.store(true);
  });
  std::size_t count = 0;
  for (const std::size_t piece_count : counts)
    count += piece_count;
  reserve_large(index.entries, count);
  // A line of 8 MB or more goes into the side table, which only one thread fills.
  if (long_line.load()) {
    for_each_line(input, 0, input.size,
                  [&](std::size_t offset, std::size_t length) { add_line(index, offset, length); });
    return;
  }
  index.entries.resize(count);
  pool.run(pieces, [&](std::size_t piece) {
    std::size_t next = 0;
    for (std::size_t before = 0; before < piece; ++before)
      next += counts[before];
    for_each_line(input, bounds[piece], bounds[piece + 1],
                  [&](std::size_t offset, std::size_t length) {
                    index.entries[next++] = offset | (std::uint64_t{length} << offset_bits);
                  });
  });
}

std::string_view line_of(const input_buffer& input, const line_index& index, std::uint64_t entry) {
  std::size_t length = static_cast<std::size_t>(entry >> offset_bits);
  if (length & long_line_flag) length = index.long_lengths[length & (long_line_flag - 1)];
  return {input.bytes + (entry & offset_mask), length};
}

}  // namespace shell
