// sort_lines.h - sort's input in memory and its lines: read, indexed, sorted on one thread,
// written.
//
// The input is read into one buffer (in pieces on several threads where it
// is large) and the lines are sorted as an index of 8-byte entries into it
// (an offset of 40 bits and a length of 24), each paired while it is sorted
// with the eight bytes of its line at the depth reached, so that a pass over
// a part reads the pairs in order and not the lines all over the input; an
// input of lines of a few dozen bytes sorts within about its own size
// again. A line of 8 MB or more keeps its length in a side table, the entry
// holding the table's position. Lines end at CR LF, LF or CR; the line ends
// are not part of what is compared, and a shorter line comes before a
// longer one that begins with it. A break during the sort itself is noticed
// every million comparisons.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/helper_pool.h"
#include "shell/commands.h"

namespace shell {

// The output is written in blocks of this many bytes.
constexpr std::size_t output_buffer_size = std::size_t{4} << 20;

// An index entry: a line's offset in its low 40 bits, its length (or, for a
// line of 8 MB or more, long_line_flag and its place in the side table) in
// the 24 above.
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
unsigned threads_to_spread_over();

// From this size on a regular input is read in pieces on several threads,
// a piece of at least piece_bytes each.
constexpr std::size_t bytes_for_pieces = std::size_t{4} << 20;

// An input is read in at most this many pieces.
constexpr std::size_t most_pieces = 8;

// Reads the input into the buffer, after the bytes it holds, to its end or
// until the buffer holds more than `limit` bytes (read_end::more). The first
// call on an empty buffer takes the size of a regular input at once, up to
// the limit, and reads it in pieces on threads when it is large.
read_end read_all(runtime::helper_pool& pool, int fd, input_buffer& input, int& error,
                  std::size_t limit);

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

// Builds the index. A large input is cut at line beginnings into pieces
// that threads count and then index at once, each into its own stretch of
// the index, taken at its size; a smaller one is indexed in one pass.
void index_lines(runtime::helper_pool& pool, const input_buffer& input, line_index& index);

// The line that index entry `entry` stands for, without its line end.
std::string_view line_of(const input_buffer& input, const line_index& index, std::uint64_t entry);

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

// Sorted lines written to a command's output, each with CR LF, through a
// buffer of at most output_buffer_size bytes; a line longer than the buffer
// goes out from where it lies. A break is looked for before each write but
// the last.
class line_output {
 public:
  // `room`: the bytes the lines to come take at most (the buffer takes no more).
  line_output(command_io& io, std::size_t room) : io_(io) {
    buffer_.reserve(std::min(output_buffer_size, room));
  }

  write_end add(std::string_view line) {
    if (buffer_.size() + line.size() + 2 > output_buffer_size && !buffer_.empty()) {
      if (break_arrived()) return write_end::broken;
      if (!flush()) return write_end::failed;
    }
    if (line.size() + 2 > output_buffer_size) {
      if (!write_output(io_, line)) return write_end::failed;
    } else {
      buffer_.insert(buffer_.end(), line.begin(), line.end());
    }
    buffer_.push_back('\r');
    buffer_.push_back('\n');
    return write_end::done;
  }

  // Writes what is gathered.
  bool flush() {
    const bool written = write_output(io_, {buffer_.data(), buffer_.size()});
    buffer_.clear();
    return written;
  }

 private:
  command_io& io_;
  std::vector<char> buffer_;
};

// Writes the lines of the entries entry_at(0) .. entry_at(count - 1) through
// a line_output no larger than these lines need, so a small sort takes
// little memory.
template <class EntryAt>
write_end write_each_line(const input_buffer& input, const line_index& index, std::size_t count,
                          EntryAt entry_at, command_io& io) {
  line_output out(io, input.size + 2 * count);
  for (std::size_t i = 0; i < count; ++i)
    if (const write_end end = out.add(line_of(input, index, entry_at(i))); end != write_end::done)
      return end;
  return out.flush() ? write_end::done : write_end::failed;
}

}  // namespace shell
