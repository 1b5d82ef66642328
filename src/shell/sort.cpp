// sort.cpp - the sort command: lines in byte-value order, each ended with CR LF.
//
// Notes: the input, up to sort_run_bytes of it (larger ones: see "An input
// larger than the memory of a sort" below), is read into one buffer and the lines are sorted
// as an index of 8-byte entries into it (an offset of 40 bits and a length
// of 24), each paired while it is sorted with the eight bytes of its line at
// the depth reached, so that a pass over a part reads the pairs in order and
// not the lines all over the input; an input of lines of a few dozen bytes
// sorts within about its own size again. A line of 8 MB or more keeps its length in a side
// table, the entry holding the table's position. Lines end at CR LF, LF or
// CR; the line ends are not part of what is compared, and a shorter line
// comes before a longer one that begins with it. A break during the sort
// itself is noticed every million comparisons. An input of 2^40 bytes or
// more does not fit the offsets and is refused with a message.
// A large input is read, indexed, sorted and written out on several
// threads (read_in_pieces, index_lines, range_sorter, write_lines_in_pieces);
// each step gives the bytes the one-thread step gives, and under a limit of
// the address space each stays on the run's thread. Many lines are sorted
// by ranges, and each range is written out as soon as it and those before
// it are sorted, while the threads sort the ranges after it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/helper_pool.h"
#include "runtime/system.h"
#include "shell/bucket_places.h"
#include "shell/commands.h"

namespace shell {

namespace {

constexpr std::size_t read_chunk = std::size_t{64} << 20;
constexpr std::size_t initial_capacity = std::size_t{1} << 16;
constexpr std::size_t output_buffer_size = std::size_t{4} << 20;
constexpr unsigned offset_bits = 40;
constexpr std::uint64_t offset_mask = (std::uint64_t{1} << offset_bits) - 1;
constexpr std::uint64_t long_line_flag = std::uint64_t{1} << 23;  // within the 24 length bits

// The whole input, in memory taken with malloc so that it can grow in place.
struct input_buffer {
  char* bytes = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  input_buffer() = default;
  input_buffer(const input_buffer&) = delete;
  input_buffer& operator=(const input_buffer&) = delete;
  ~input_buffer() { std::free(bytes); }
};

void grow(input_buffer& input, std::size_t capacity) {
  void* grown = std::realloc(input.bytes, capacity);
  if (!grown) throw std::bad_alloc();
  input.bytes = static_cast<char*>(grown);
  input.capacity = capacity;
  runtime::prefer_huge_pages(input.bytes + input.size, capacity - input.size);
}

// Reserves `count` elements of `items` with large pages preferred for them.
template <typename Items>
void reserve_large(Items& items, std::size_t count) {
  items.reserve(count);
  runtime::prefer_huge_pages(items.data(), count * sizeof(items[0]));
}

// How reading the input ended: at its end, failed, by a break, or with more
// bytes in the buffer than the limit asked for and the rest still to read.
enum class read_end { done, failed, broken, more };

// How many threads a large sort may spread over: the cores up to eight, or
// under a limit of the address space as many as its room lets (see
// runtime::helper_threads); every step takes no more memory than a sort on
// one thread does.
unsigned threads_to_spread_over() {
  return runtime::helper_threads(8);
}

// From this size on a regular input is read in pieces on several threads,
// a piece of at least piece_bytes each.
constexpr std::size_t bytes_for_pieces = std::size_t{4} << 20;
constexpr std::size_t piece_bytes = std::size_t{512} << 10;
constexpr std::size_t most_pieces = 8;

// Reads `length` bytes of the regular file `fd` from `position` into the
// input buffer, a piece per thread (each its own pread), so that copying the
// bytes and the first touch of the buffer's pages are shared out. Returns
// false when a piece failed or came short (the file changed): nothing is
// then taken, and the input is read the plain way from `position`.
bool read_in_pieces(runtime::helper_pool& pool, int fd, off_t position, std::size_t length,
                    input_buffer& input) {
  const std::size_t pieces = std::min<std::size_t>(
      {most_pieces, length / piece_bytes, std::size_t{threads_to_spread_over()}});
  std::atomic<bool> whole{true};
  pool.run(pieces, [&](std::size_t piece) {
    const std::size_t first = length * piece / pieces, last = length * (piece + 1) / pieces;
    const long long got = runtime::read_all_at(fd, position + static_cast<off_t>(first),
                                               input.bytes + first, last - first);
    if (got != static_cast<long long>(last - first)) whole.store(false);
  });
  if (!whole.load() || ::lseek(fd, position + static_cast<off_t>(length), SEEK_SET) < 0)
    return false;
  input.size = length;
  return true;
}

// Reads the input into the buffer, after the bytes it holds, to its end or
// until the buffer holds more than `limit` bytes (read_end::more). The first
// call on an empty buffer takes the size of a regular input at once, up to
// the limit, and reads it in pieces on threads when it is large.
read_end read_all(runtime::helper_pool& pool, int fd, input_buffer& input, int& error,
                  std::size_t limit) {
  if (input.capacity == 0) {
    std::size_t capacity = initial_capacity;
    off_t position = -1;
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
      position = ::lseek(fd, 0, SEEK_CUR);
      if (position >= 0 && status.st_size > position)
        capacity = static_cast<std::size_t>(
                       std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size - position), limit)) +
                   1;
    }
    grow(input, capacity);
    // The bytes the file had at the start, then on to its end as any input.
    if (position >= 0 && capacity - 1 >= bytes_for_pieces && threads_to_spread_over() > 1 &&
        !break_arrived() && !read_in_pieces(pool, fd, position, capacity - 1, input) &&
        ::lseek(fd, position, SEEK_SET) < 0) {
      error = errno;
      return read_end::failed;
    }
  }
  for (;;) {
    if (break_arrived()) return read_end::broken;
    if (input.size > limit) return read_end::more;
    if (input.size == input.capacity) grow(input, input.capacity + input.capacity / 2);
    const std::size_t room = std::min(input.capacity - input.size, read_chunk);
    const ssize_t got =
        runtime::retry_call([&] { return ::read(fd, input.bytes + input.size, room); });
    if (got == 0) return read_end::done;
    if (got < 0) {
      error = errno;
      return read_end::failed;
    }
    input.size += static_cast<std::size_t>(got);
  }
}

// An allocator whose elements are left unset when a vector grows by resize:
// the threads that fill them touch their pages first, not a pass that
// clears them on the run's thread.
template <typename Item>
struct unset_allocator : std::allocator<Item> {
  template <typename Other>
  struct rebind {
    using other = unset_allocator<Other>;
  };
  unset_allocator() = default;
  template <typename Other>
  unset_allocator(const unset_allocator<Other>&) noexcept {}
  template <typename Other>
  void construct(Other* at) noexcept {
    ::new (static_cast<void*>(at)) Other;
  }
  template <typename Other, typename... Arguments>
  void construct(Other* at, Arguments&&... arguments) {
    ::new (static_cast<void*>(at)) Other(std::forward<Arguments>(arguments)...);
  }
};

template <typename Item>
using unset_vector = std::vector<Item, unset_allocator<Item>>;

// The lines of the input as entries: offset in the low 40 bits, above them
// the length, or long_line_flag with the position in long_lengths.
struct line_index {
  unset_vector<std::uint64_t> entries;
  std::vector<std::size_t> long_lengths;
};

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

// Builds the index. A large input is cut at line beginnings into pieces
// that threads count and then index at once, each into its own stretch of
// the index, taken at its size; a smaller one is indexed in one pass.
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

// Thrown out of the sort when a break arrives; caught in sort_lines().
struct sort_broken {};

// An entry with the eight bytes of its line from the sorter's current depth
// on, as one number that orders like the bytes. The sorter partitions these
// pairs, so that a partition pass reads them in order instead of fetching
// every line from the input again at each pass.
struct keyed_entry {
  std::uint64_t word;
  std::uint64_t entry;
};

// Sorts the entries by their lines from `depth` on: a multikey quicksort,
// which splits on the eight bytes at one position into lower, equal and
// higher parts and takes the equal part on at the next eight.
// Lines that share a long beginning ("http://www.") are then compared over it
// once per level instead of again in every comparison.
struct line_sorter {
  const input_buffer& input;
  const line_index& index;
  unsigned partitions_since_check = 0;
  bool checks_breaks = true;
  unsigned spare_threads = 0;  // further threads this sorter may start
  static constexpr std::size_t parallel_part = 8192;

  // Up to eight bytes of a line from `depth` on and how many there were: a
  // line that ends within them comes before a longer one with the same bytes.
  struct chunk {
    std::uint64_t word;
    unsigned length;
    bool operator<(const chunk& other) const {
      return word != other.word ? word < other.word : length < other.length;
    }
    bool operator==(const chunk& other) const = default;
  };

  std::uint64_t word_at(std::uint64_t entry, std::size_t depth) const {
    const std::string_view line = line_of(input, index, entry);
    const std::size_t length =
        depth < line.size() ? std::min<std::size_t>(8, line.size() - depth) : 0;
    if (length == 8) {
      std::uint64_t word;
      std::memcpy(&word, line.data() + depth, 8);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
      return word;
    }
    unsigned char bytes[8] = {};
    if (length) std::memcpy(bytes, line.data() + depth, length);
    std::uint64_t word = 0;
    for (const unsigned char b : bytes)
      word = word << 8 | b;
    return word;
  }

  chunk key(const keyed_entry& item, std::size_t depth) const {
    const std::size_t size = line_of(input, index, item.entry).size();
    const std::size_t length = depth < size ? std::min<std::size_t>(8, size - depth) : 0;
    return {item.word, static_cast<unsigned>(length)};
  }

  void load_words(keyed_entry* first, std::size_t count, std::size_t depth) const {
    for (std::size_t i = 0; i < count; ++i)
      first[i].word = word_at(first[i].entry, depth);
  }

  bool before(std::uint64_t a, std::uint64_t b, std::size_t depth) const {
    std::string_view x = line_of(input, index, a), y = line_of(input, index, b);
    x.remove_prefix(std::min(depth, x.size()));
    y.remove_prefix(std::min(depth, y.size()));
    const int order = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
    return order != 0 ? order < 0 : x.size() < y.size();
  }

  void insertion_sort(keyed_entry* first, std::size_t count, std::size_t depth) const {
    for (std::size_t i = 1; i < count; ++i) {
      const keyed_entry moving = first[i];
      std::size_t j = i;
      for (; j > 0 && before(moving.entry, first[j - 1].entry, depth); --j)
        first[j] = first[j - 1];
      first[j] = moving;
    }
  }

  // The parts one sort() started on threads of their own: at most one per
  // spare thread, held without taking memory. A part whose sort threw there
  // is sorted again by the sorter that started it.
  static constexpr unsigned most_spare_threads = 7;
  struct part_on_helper {
    std::thread thread;
    keyed_entry* first = nullptr;
    std::size_t count = 0, depth = 0;
    std::atomic<bool> failed{false};
  };
  struct parts_on_helpers {
    std::array<part_on_helper, most_spare_threads> parts;
    unsigned started = 0;
    // The threads are joined before a break leaves the sort.
    ~parts_on_helpers() {
      for (unsigned i = 0; i < started; ++i)
        if (parts[i].thread.joinable()) parts[i].thread.join();
    }
  };

  // Starts a thread that sorts one part; returns false when no thread can
  // be had (short memory, a process limit), and the part is then sorted here.
  bool start_helper(keyed_entry* first, std::size_t count, std::size_t depth,
                    parts_on_helpers& helpers) {
    if (helpers.started == most_spare_threads) return false;
    line_sorter helper{input, index};
    helper.checks_breaks = false;  // the break is taken by the first thread alone
    helper.spare_threads = spare_threads / 2;
    part_on_helper& part = helpers.parts[helpers.started];
    part.thread = runtime::start_helper([helper, first, count, depth, &part]() mutable {
      try {
        helper.sort(first, count, depth);
      } catch (...) {
        part.failed.store(true);
      }
    });
    if (!part.thread.joinable()) {
      spare_threads = 0;
      return false;
    }
    part.first = first;
    part.count = count;
    part.depth = depth;
    ++helpers.started;
    spare_threads -= helper.spare_threads + 1;
    return true;
  }

  // Waits for the parts sorted on threads, and sorts here those whose sort threw.
  void join_helpers(parts_on_helpers& helpers) {
    for (unsigned i = 0; i < helpers.started; ++i)
      helpers.parts[i].thread.join();
    for (unsigned i = 0; i < helpers.started; ++i)
      if (helpers.parts[i].failed.load())
        sort(helpers.parts[i].first, helpers.parts[i].count, helpers.parts[i].depth);
  }

  // Sorts `count` items whose words hold their lines' bytes from `depth` on.
  void sort(keyed_entry* first, std::size_t count, std::size_t depth) {
    // Large parts of a large input are sorted on other cores; they hold
    // disjoint ranges of the items and only read the input.
    parts_on_helpers helpers;
    bool sorted = false;
    while (count > 16) {
      if (checks_breaks && ++partitions_since_check == 4096) {
        partitions_since_check = 0;
        if (break_arrived()) throw sort_broken{};
      }
      // The median of three keys as the pivot.
      const chunk a = key(first[0], depth), b = key(first[count / 2], depth),
                  c = key(first[count - 1], depth);
      const chunk pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
      // Three-way partition: [0, lower) < pivot, [lower, upper) == pivot, [upper, count) > pivot.
      std::size_t lower = 0, at = 0, upper = count;
      while (at < upper) {
        const chunk k = key(first[at], depth);
        if (k < pivot)
          std::swap(first[lower++], first[at++]);
        else if (pivot < k)
          std::swap(first[at], first[--upper]);
        else
          ++at;
      }
      // The two smaller parts recurse, the largest goes on in this loop, so
      // the stack stays shallow whatever the lines are. The equal part goes
      // on at the next eight bytes, which its words are loaded with first.
      const bool equal_done = pivot.length < 8;
      if (!equal_done) load_words(first + lower, upper - lower, depth + 8);
      struct part {
        keyed_entry* first;
        std::size_t count, depth;
      } parts[3] = {{first, lower, depth},
                    {first + lower, upper - lower, equal_done ? std::size_t(-1) : depth + 8},
                    {first + upper, count - upper, depth}};
      std::sort(parts, parts + 3, [](const part& x, const part& y) { return x.count < y.count; });
      for (int i = 0; i < 2; ++i) {
        if (parts[i].depth == std::size_t(-1)) continue;
        if (parts[i].count >= parallel_part && spare_threads > 0 &&
            start_helper(parts[i].first, parts[i].count, parts[i].depth, helpers))
          continue;
        sort(parts[i].first, parts[i].count, parts[i].depth);
      }
      // Lines that ended within these eight bytes are equal: nothing is left to order.
      if (parts[2].depth == std::size_t(-1)) {
        sorted = true;
        break;
      }
      first = parts[2].first;
      count = parts[2].count;
      depth = parts[2].depth;
    }
    if (!sorted) insertion_sort(first, count, depth);
    join_helpers(helpers);
  }
};

// How writing the output ended.
enum class write_end { done, failed, broken };

// Writes the lines of the entries entry_at(0) .. entry_at(count - 1), each
// with CR LF, through a buffer of at most output_buffer_size bytes (no
// larger than these lines need, so a small sort takes little memory); a line
// longer than the buffer goes straight from the input. A break is looked for
// before each write but the last.
template <class EntryAt>
write_end write_each_line(const input_buffer& input, const line_index& index, std::size_t count,
                          EntryAt entry_at, command_io& io) {
  std::vector<char> buffer;
  buffer.reserve(std::min(output_buffer_size, input.size + 2 * count));
  auto flush = [&] {
    const bool written = write_output(io, {buffer.data(), buffer.size()});
    buffer.clear();
    return written;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view line = line_of(input, index, entry_at(i));
    if (buffer.size() + line.size() + 2 > output_buffer_size && !buffer.empty()) {
      if (break_arrived()) return write_end::broken;
      if (!flush()) return write_end::failed;
    }
    if (line.size() + 2 > output_buffer_size) {
      if (!write_output(io, line)) return write_end::failed;
    } else {
      buffer.insert(buffer.end(), line.begin(), line.end());
    }
    buffer.push_back('\r');
    buffer.push_back('\n');
  }
  return flush() ? write_end::done : write_end::failed;
}

// Sorts many items on all cores and writes them out: a sample of their
// lines gives splitters that cut the lines into ranges of about the same
// size; each item is put into its range (threads take a share of the items
// each), and the ranges are sorted at once, each by the one-thread sorter,
// in the order of the ranges. The thread that sorted a range puts its
// lines, each with CR LF, into bytes of the range's own, and the run's
// thread writes the ranges out in order as they are done, sorting the next
// one itself where the one it needs is not yet taken. Lines that are equal
// are equal bytes, so the output is the one the one-thread sort gives. A
// shortage of threads only leaves more of the work to the run's thread; a
// shortage of memory for a range's bytes has it written line by line.
class range_sorter {
 public:
  range_sorter(runtime::helper_pool& pool, const input_buffer& input, line_index& index)
      : pool_(pool), input_(input), index_(index), threads_(pool.threads()) {}

  // Puts the items into their ranges; raises bad_alloc, leaving the index
  // as it was, when the memory for them cannot be had.
  void place() {
    unset_vector<std::uint64_t>& entries = index_.entries;
    const std::size_t count = entries.size();
    const std::size_t ranges = ranges_;
    choose_splitters(ranges);
    unset_vector<keyed_entry>& placed = placed_;
    unset_vector<unsigned char> range_of;
    reserve_large(placed, count);
    placed.resize(count);
    range_of.resize(count);
    // Each share counts its entries per range, then puts them, each with the
    // first eight bytes of its line, where the shares before it leave off.
    const std::size_t shares = threads_;
    std::vector<std::size_t> counts(shares * ranges, 0);
    const auto share_bounds = [&](std::size_t share) {
      return std::pair{count * share / shares, count * (share + 1) / shares};
    };
    // The loops take the vectors' memory once: a store of a byte may change
    // any object as far as the compiler knows, and a vector read anew for
    // each item reads memory the run's thread writes beside it.
    pool_.run(shares, [&](std::size_t share) {
      const auto [first, last] = share_bounds(share);
      std::size_t* const share_counts = &counts[share * ranges];
      const std::uint64_t* const entry = entries.data();
      unsigned char* const range_at = range_of.data();
      for (std::size_t i = first; i < last; ++i) {
        const unsigned char range = range_of_line(line(entry[i]));
        range_at[i] = range;
        ++share_counts[range];
      }
    });
    std::vector<std::size_t> starts;
    std::vector<std::size_t>& range_begin = range_begin_;
    place_buckets(counts, shares, ranges, starts, range_begin);
    pool_.run(shares, [&](std::size_t share) {
      const auto [first, last] = share_bounds(share);
      std::size_t* const next = &starts[share * ranges];
      const std::uint64_t* const entry = entries.data();
      const unsigned char* const range_at = range_of.data();
      keyed_entry* const placed_at = placed.data();
      for (std::size_t i = first; i < last; ++i)
        placed_at[next[range_at[i]]++] = {prefix_of(line(entry[i])).high, entry[i]};
    });
  }

  // Sorts the ranges and writes them out to `io` in order; returns how that
  // ended. The helpers sort the ranges ahead of the one the run's thread
  // writes, which sorts a range itself where no helper has begun it.
  write_end sort_and_write(command_io& io) {
    auto make = [this](std::int64_t range, range_output& output, bool on_caller) {
      line_sorter sorter{input_, index_};
      sorter.checks_breaks = on_caller;  // the break is taken on the run's thread alone
      sort_range(sorter, static_cast<std::size_t>(range), output);
    };
    // A range's bytes wait for the run's thread at most this many ranges
    // ahead of the one it writes, so the bytes held stay a few ranges'.
    const std::size_t ahead = std::size_t{threads_} + 1;
    // Short of memory for the ring, the run's thread sorts every range itself.
    std::optional<runtime::pieces_ahead<range_output, decltype(make)>> ring;
    try {
      ring.emplace(pool_, static_cast<std::int64_t>(ranges_), ahead, make);
    } catch (const std::bad_alloc&) {
    }
    range_output alone;
    for (std::size_t range = 0; range < ranges_; ++range) {
      range_output* output = &alone;
      try {
        if (ring)
          output = &ring->take(static_cast<std::int64_t>(range));
        else
          make(static_cast<std::int64_t>(range), alone, true);
      } catch (const sort_broken&) {
        return write_end::broken;
      }
      if (break_arrived()) return write_end::broken;
      if (output->bytes) {
        if (!write_output(io, {output->bytes.get(), output->size})) return write_end::failed;
        output->bytes.reset();
      } else {
        const keyed_entry* first = placed_.data() + range_begin_[range];
        const write_end written = write_each_line(
            input_, index_, range_begin_[range + 1] - range_begin_[range],
            [&](std::size_t i) { return first[i].entry; }, io);
        if (written != write_end::done) return written;
      }
    }
    return write_end::done;
  }

 private:
  // The first sixteen bytes of a line as two numbers that order like the
  // bytes, with NUL for the bytes of a shorter line.
  struct prefix {
    std::uint64_t high = 0, low = 0;
  };
  static prefix prefix_of(std::string_view line) {
    unsigned char bytes[16] = {};
    std::memcpy(bytes, line.data(), std::min<std::size_t>(16, line.size()));
    prefix result;
    std::memcpy(&result.high, bytes, 8);
    std::memcpy(&result.low, bytes + 8, 8);
    if constexpr (std::endian::native == std::endian::little) {
      result.high = __builtin_bswap64(result.high);
      result.low = __builtin_bswap64(result.low);
    }
    return result;
  }

  struct splitter {
    std::string_view line;
    prefix first_bytes;
  };

  // True when `line`, whose first bytes are `first_bytes`, comes before the
  // splitter: by the first sixteen bytes where they differ; else, where one
  // of the lines ends within them, the other's bytes there are NUL and the
  // shorter line comes first; else by the bytes after them.
  static bool before(std::string_view line, const prefix& first_bytes, const splitter& split) {
    if (first_bytes.high != split.first_bytes.high)
      return first_bytes.high < split.first_bytes.high;
    if (first_bytes.low != split.first_bytes.low) return first_bytes.low < split.first_bytes.low;
    if (line.size() <= 16 || split.line.size() <= 16) return line.size() < split.line.size();
    return line.substr(16) < split.line.substr(16);
  }

  std::string_view line(std::uint64_t entry) const { return line_of(input_, index_, entry); }

  // Takes `ranges` - 1 splitters from a sorted sample of the lines, spread evenly.
  void choose_splitters(std::size_t ranges) {
    constexpr std::size_t samples_per_range = 16;
    const unset_vector<std::uint64_t>& entries = index_.entries;
    const std::size_t wanted = ranges * samples_per_range;
    std::vector<std::string_view> sample;
    sample.reserve(wanted);
    for (std::size_t k = 0; k < wanted; ++k)
      sample.push_back(line(entries[entries.size() / wanted * k + entries.size() / wanted / 2]));
    std::sort(sample.begin(), sample.end());
    splitters_.clear();
    for (std::size_t range = 1; range < ranges; ++range) {
      const std::string_view split = sample[range * samples_per_range];
      splitters_.push_back({split, prefix_of(split)});
    }
  }

  // The range of a line: how many splitters are not above it.
  unsigned char range_of_line(std::string_view line) const {
    const prefix first_bytes = prefix_of(line);
    std::size_t low = 0, high = splitters_.size();
    while (low < high) {
      const std::size_t middle = (low + high) / 2;
      if (before(line, first_bytes, splitters_[middle]))
        high = middle;
      else
        low = middle + 1;
    }
    return static_cast<unsigned char>(low);
  }

  // The bytes of one sorted range, set by the thread that sorted it.
  struct range_output {
    std::unique_ptr<char[]> bytes;  // its lines with CR LF; none when too large or short of memory
    std::size_t size = 0;
  };

  // A range whose lines take more bytes than this is written line by line.
  static constexpr std::size_t most_range_bytes = std::size_t{16} << 20;

  // Sorts range `range` and puts its lines into `output`; a break on the
  // run's thread raises sort_broken.
  void sort_range(line_sorter& sorter, std::size_t range, range_output& output) {
    keyed_entry* first = placed_.data() + range_begin_[range];
    const std::size_t count = range_begin_[range + 1] - range_begin_[range];
    sorter.sort(first, count, 0);
    output.bytes.reset();
    output.size = 0;
    std::size_t size = 0;
    for (std::size_t i = 0; i < count; ++i)
      size += line(first[i].entry).size() + 2;
    if (size <= most_range_bytes) {
      try {
        output.bytes.reset(new char[size]);
      } catch (const std::bad_alloc&) {
      }
    }
    if (output.bytes) {
      char* at = output.bytes.get();
      for (std::size_t i = 0; i < count; ++i) {
        const std::string_view text = line(first[i].entry);
        std::memcpy(at, text.data(), text.size());
        at += text.size();
        *at++ = '\r';
        *at++ = '\n';
      }
      output.size = size;
    }
  }

  runtime::helper_pool& pool_;
  const input_buffer& input_;
  line_index& index_;
  unsigned threads_;
  // Eight ranges to a thread: each range's bytes are a small part of the output.
  std::size_t ranges_ = std::size_t{threads_} * 8;
  std::vector<splitter> splitters_;
  unset_vector<keyed_entry> placed_;
  std::vector<std::size_t> range_begin_;
};

// From this many lines on, the sort is spread over the cores by ranges.
constexpr std::size_t lines_for_ranges = 65536;

// Sorts the entries by their lines, on this thread and those that large
// parts start; returns false when a break ended it.
bool sort_lines(const input_buffer& input, line_index& index) {
  const unsigned cores = threads_to_spread_over();
  line_sorter sorter{input, index};
  sorter.spare_threads = std::min(line_sorter::most_spare_threads, cores - 1);
  std::vector<keyed_entry> items;
  reserve_large(items, index.entries.size());
  for (const std::uint64_t entry : index.entries)
    items.push_back({sorter.word_at(entry, 0), entry});
  try {
    sorter.sort(items.data(), items.size(), 0);
  } catch (const sort_broken&) {
    return false;
  }
  for (std::size_t i = 0; i < items.size(); ++i)
    index.entries[i] = items[i].entry;
  return true;
}

// The output of a large sort is built in pieces of about this many bytes,
// several at once on threads, and written piece by piece in order.
constexpr std::size_t output_piece_bytes = std::size_t{1} << 20;

// Writes the lines in pieces built on several threads; returns nullopt,
// having written nothing, where a line is longer than a piece or the
// memory for the pieces cannot be had.
std::optional<write_end> write_lines_in_pieces(runtime::helper_pool& pool,
                                               const input_buffer& input, const line_index& index,
                                               command_io& io) {
  const std::size_t threads = std::min<std::size_t>(most_pieces, pool.threads());
  if (threads < 2) return std::nullopt;
  // Where each piece begins among the entries, and how many bytes it takes.
  std::vector<std::size_t> firsts{0};
  std::vector<std::size_t> sizes{0};
  try {
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
      const std::size_t bytes = line_of(input, index, index.entries[i]).size() + 2;
      if (bytes > output_piece_bytes) return std::nullopt;
      if (sizes.back() + bytes > output_piece_bytes) {
        firsts.push_back(i);
        sizes.push_back(0);
      }
      sizes.back() += bytes;
    }
    firsts.push_back(index.entries.size());
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  const std::size_t pieces = sizes.size();
  // Left unwritten until a thread fills them, so that each thread takes the
  // pages of its own.
  std::vector<std::unique_ptr<char[]>> buffers;
  try {
    buffers.resize(std::min(threads, pieces));
    for (std::unique_ptr<char[]>& buffer : buffers)
      buffer.reset(new char[output_piece_bytes]);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  for (std::size_t round = 0; round < pieces; round += buffers.size()) {
    const std::size_t in_round = std::min(buffers.size(), pieces - round);
    pool.run(in_round, [&](std::size_t k) {
      const std::size_t piece = round + k;
      char* at = buffers[k].get();
      for (std::size_t i = firsts[piece]; i < firsts[piece + 1]; ++i) {
        const std::string_view line = line_of(input, index, index.entries[i]);
        std::memcpy(at, line.data(), line.size());
        at += line.size();
        *at++ = '\r';
        *at++ = '\n';
      }
    });
    for (std::size_t k = 0; k < in_round; ++k) {
      if (break_arrived()) return write_end::broken;
      if (!write_output(io, {buffers[k].get(), sizes[round + k]})) return write_end::failed;
    }
  }
  return write_end::done;
}

write_end write_lines(runtime::helper_pool& pool, const input_buffer& input,
                      const line_index& index, command_io& io) {
  if (input.size >= bytes_for_pieces)
    if (const std::optional<write_end> written = write_lines_in_pieces(pool, input, index, io))
      return *written;
  return write_each_line(
      input, index, index.entries.size(), [&](std::size_t i) { return index.entries[i]; }, io);
}

// Sorts the lines and writes them out: many lines by ranges on all cores,
// written as the ranges are done, or, with one core or short of memory for
// the ranges, on this thread (with helpers for large parts) and then written.
write_end sort_and_write(runtime::helper_pool& pool, const input_buffer& input, line_index& index,
                         command_io& io) {
  if (index.entries.size() >= lines_for_ranges && pool.threaded()) {
    std::optional<range_sorter> ranges;
    try {
      ranges.emplace(pool, input, index);
      ranges->place();
    } catch (const std::bad_alloc&) {
      // Not the memory for the ranges: the entries are still as they were.
      ranges.reset();
    }
    if (ranges) return ranges->sort_and_write(io);
  }
  if (!sort_lines(input, index)) return write_end::broken;
  return write_lines(pool, input, index, io);
}

// ---- An input larger than the memory of a sort ----
//
// An input of more than sort_run_bytes is read a part at a time, each part
// cut at the last line beginning in it; each part's lines are sorted as a
// whole input is and written, each with CR LF, to a run: a scratch file
// that no other user can open and that goes with its descriptor. The runs
// are then merged into the output, at most most_merge_ways at once (more
// are first merged into fewer runs). Equal lines are equal bytes, so the
// output is the one sorting the whole input in memory gives.

// The input bytes of one part, the memory of a sort being about twice them.
std::size_t sort_run_bytes = std::size_t{64} << 20;
constexpr std::size_t most_merge_ways = 64;
constexpr std::size_t run_read_bytes = std::size_t{1} << 20;

// 0, or the error number of a read that failed or was broken, after its message.
int read_failure(read_end end, int error) {
  switch (end) {
    case read_end::failed:
      shell_message("Fehler beim Lesen der Eingabe von sort");
      return runtime::error_number_of(error, runtime::system_operation::read);
    case read_end::broken:
      shell_message("Abbruch des Befehls sort");
      return 1;
    case read_end::done:
    case read_end::more:
      break;
  }
  return 0;
}

int write_outcome(write_end end, const command_io& io) {
  switch (end) {
    case write_end::failed:
      shell_message("Fehler beim Schreiben der Ausgabe von sort");
      return write_error_number(io.write_error);
    case write_end::broken:
      shell_message("Abbruch des Befehls sort");
      return 1;
    case write_end::done:
      break;
  }
  return 0;
}

// The place after the last line beginning in the buffer that the bytes
// after it cannot move (after an LF, or after a CR that a byte other than
// LF follows); 0 when there is none.
std::size_t last_line_start(const input_buffer& input) {
  for (std::size_t at = input.size; at > 0; --at) {
    const char before = input.bytes[at - 1];
    if (before == '\n') return at;
    if (before == '\r' && at < input.size && input.bytes[at] != '\n') return at;
  }
  return 0;
}

// A run being merged: its file, read a buffer at a time, and its next line.
struct run_reader {
  runtime::owned_fd file;
  long long offset = 0;  // the next byte of the file to read
  std::vector<char> buffer;
  std::size_t begin = 0, end = 0;
  bool file_ended = false;
  std::string_view line;  // the next line, without its CR LF, within the buffer
};

// Moves `run` on to its next line; false when the run has none. Raises
// nothing: a read that fails sets `error`.
bool next_run_line(run_reader& run, int& error) {
  for (;;) {
    const char* const first = run.buffer.data() + run.begin;
    const std::size_t held = run.end - run.begin;
    if (const void* cr = std::memchr(first, '\r', held)) {
      const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(cr) - first);
      // Every line of a run ends with CR LF: the LF must be held too.
      if (length + 2 <= held) {
        run.line = {first, length};
        run.begin += length + 2;
        return true;
      }
    }
    if (run.file_ended) return false;
    std::memmove(run.buffer.data(), first, held);
    run.begin = 0;
    run.end = held;
    if (run.end == run.buffer.size()) run.buffer.resize(run.buffer.size() * 2);
    const long long got = runtime::read_all_at(run.file.get(), run.offset,
                                               run.buffer.data() + run.end,
                                               run.buffer.size() - run.end);
    if (got < 0) {
      error = errno;
      return false;
    }
    if (got == 0) run.file_ended = true;
    run.offset += got;
    run.end += static_cast<std::size_t>(got);
  }
}

bool line_before(std::string_view a, std::string_view b) {
  const int order = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return order != 0 ? order < 0 : a.size() < b.size();
}

// How a merge ended.
enum class merge_end { done, read_failed, write_failed, broken };

// Merges the runs into `out`, each line with CR LF, through a buffer of
// output_buffer_size bytes; a break is looked for before each write but
// the last.
merge_end merge_runs(std::vector<run_reader>& runs, command_io& out, int& read_error) {
  const auto after = [&](std::size_t a, std::size_t b) { return line_before(runs[b].line, runs[a].line); };
  std::vector<std::size_t> heap;
  heap.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (next_run_line(runs[i], read_error)) heap.push_back(i);
    if (read_error) return merge_end::read_failed;
  }
  std::make_heap(heap.begin(), heap.end(), after);
  std::vector<char> buffer;
  buffer.reserve(output_buffer_size);
  const auto flush = [&] {
    const bool written = write_output(out, {buffer.data(), buffer.size()});
    buffer.clear();
    return written;
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    run_reader& run = runs[heap.back()];
    const std::string_view line = run.line;
    if (buffer.size() + line.size() + 2 > output_buffer_size && !buffer.empty()) {
      if (break_arrived()) return merge_end::broken;
      if (!flush()) return merge_end::write_failed;
    }
    if (line.size() + 2 > output_buffer_size) {
      if (!write_output(out, line)) return merge_end::write_failed;
    } else {
      buffer.insert(buffer.end(), line.begin(), line.end());
    }
    buffer.push_back('\r');
    buffer.push_back('\n');
    if (next_run_line(run, read_error))
      std::push_heap(heap.begin(), heap.end(), after);
    else
      heap.pop_back();
    if (read_error) return merge_end::read_failed;
  }
  return flush() ? merge_end::done : merge_end::write_failed;
}

// Opens a new run; 0, or the error number of the failure after its message.
int new_run(std::vector<runtime::owned_fd>& runs) {
  int error = 0;
  runtime::owned_fd file = runtime::create_scratch_file(error);
  if (!file) {
    shell_message("Fehler beim Schreiben einer Zwischendatei von sort");
    return runtime::error_number_of(error, runtime::system_operation::record_open);
  }
  runs.push_back(std::move(file));
  return 0;
}

// 0, or the error number of a merge that did not end, after its message.
int merge_failure(merge_end end, int read_error, const command_io& out, bool into_run) {
  switch (end) {
    case merge_end::read_failed:
      shell_message("Fehler beim Lesen einer Zwischendatei von sort");
      return runtime::error_number_of(read_error, runtime::system_operation::read);
    case merge_end::write_failed:
      if (!into_run) return write_outcome(write_end::failed, out);
      shell_message("Fehler beim Schreiben einer Zwischendatei von sort");
      return write_error_number(out.write_error);
    case merge_end::broken:
      shell_message("Abbruch des Befehls sort");
      return 1;
    case merge_end::done:
      break;
  }
  return 0;
}

// Merges the runs, `first` on, into `out`; 0 or the error number.
int merge_into(std::vector<runtime::owned_fd>& files, std::size_t first, std::size_t last,
               command_io& out, bool into_run) {
  const std::size_t read_bytes =
      std::max<std::size_t>(64 << 10, std::min(run_read_bytes, sort_run_bytes / (last - first)));
  std::vector<run_reader> runs(last - first);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].file = std::move(files[first + i]);
    runs[i].buffer.resize(read_bytes);
  }
  int read_error = 0;
  return merge_failure(merge_runs(runs, out, read_error), read_error, out, into_run);
}

// Sorts an input that holds more than sort_run_bytes: `input` holds its
// first bytes, read up to there.
int sort_in_runs(runtime::helper_pool& pool, input_buffer& input, command_io& io) {
  std::vector<runtime::owned_fd> runs;
  bool at_end = false;
  std::size_t limit = sort_run_bytes;
  while (input.size > 0) {
    const std::size_t cut = at_end ? input.size : last_line_start(input);
    if (cut == 0) {
      // A line longer than a part: the part grows until it ends.
      limit = input.size + sort_run_bytes;
    } else {
      if (cut > offset_mask) {
        shell_message("Die Eingabe von sort ist zu gro\xE1");
        return runtime::out_of_memory;
      }
      if (const int failed = new_run(runs)) return failed;
      command_io run_io;
      run_io.output = runs.back().get();
      const std::size_t held = input.size;
      input.size = cut;
      {
        line_index index;
        index_lines(pool, input, index);
        switch (sort_and_write(pool, input, index, run_io)) {
          case write_end::failed:
            shell_message("Fehler beim Schreiben einer Zwischendatei von sort");
            return write_error_number(run_io.write_error);
          case write_end::broken:
            shell_message("Abbruch des Befehls sort");
            return 1;
          case write_end::done:
            break;
        }
      }
      std::memmove(input.bytes, input.bytes + cut, held - cut);
      input.size = held - cut;
      limit = sort_run_bytes;
    }
    if (at_end) break;
    int read_error = 0;
    const read_end read = read_all(pool, io.input, input, read_error, limit);
    if (const int failed = read_failure(read, read_error)) return failed;
    at_end = read == read_end::done;
  }
  // The memory of the parts goes before the merge takes its own.
  std::free(input.bytes);
  input.bytes = nullptr;
  input.size = input.capacity = 0;
  // Too many runs for one merge: the first ones are merged into one run
  // more, until one merge takes the rest.
  std::size_t first = 0;
  while (runs.size() - first > most_merge_ways) {
    if (const int failed = new_run(runs)) return failed;
    command_io run_io;
    run_io.output = runs.back().get();
    if (const int failed = merge_into(runs, first, first + most_merge_ways, run_io, true))
      return failed;
    first += most_merge_ways;
  }
  return merge_into(runs, first, runs.size(), io, false);
}

}  // namespace

int sort_command(const std::vector<std::string>& arguments, command_io& io) {
  if (!arguments.empty()) {
    shell_message("Ung\x81ltiger Parameter f\x81r sort: " + arguments.front());
    return runtime::illegal_function_call;
  }
  try {
    // The threads of this sort, started at its first step on threads.
    runtime::helper_pool pool(threads_to_spread_over());
    input_buffer input;
    int read_error = 0;
    const read_end read = read_all(pool, io.input, input, read_error, sort_run_bytes);
    if (const int failed = read_failure(read, read_error)) return failed;
    if (read == read_end::more) return sort_in_runs(pool, input, io);
    if (input.size > offset_mask) {
      shell_message("Die Eingabe von sort ist zu gro\xE1");
      return runtime::out_of_memory;
    }
    line_index index;
    index_lines(pool, input, index);
    return write_outcome(sort_and_write(pool, input, index, io), io);
  } catch (const std::bad_alloc&) {
    runtime::write_diagnostic("Zu wenig Arbeitsspeicher f\x81r sort\r\n");
    return runtime::out_of_memory;
  }
}

void set_sort_run_bytes(std::size_t bytes) {
  sort_run_bytes = std::max<std::size_t>(bytes, 1);
}

}  // namespace shell
