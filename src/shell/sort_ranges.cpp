// sort_ranges.cpp - many lines sorted by ranges on helpers, and written out in order.
#include "shell/sort_ranges.h"

#include <algorithm>
#include <bit>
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

#include "shell/bucket_places.h"

namespace shell {

namespace {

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

}  // namespace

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

}  // namespace shell
