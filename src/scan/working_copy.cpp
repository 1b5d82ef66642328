// working_copy.cpp - scan_working_copy: reads the working copy in blocks and writes its URLs.
//
// Notes: the working copy is read in blocks of 128 KiB through the record
// channel instead of one record per byte, and a break request is taken
// between blocks, which keeps it within a fraction of a millisecond. Byte
// positions are 64-bit, so a working copy of 16,777,216 bytes or more is
// scanned to its last byte; the counters stay count values. The length is
// taken once; when the file turns out shorter, the bytes past its end read as
// NUL, as a record read past the end does. One NUL stands for all of them:
// it ends a URL being collected and no NUL starts or continues one.
// A working copy of 8 MiB or more is taken in windows of 64 MiB, each
// split just after delimiters into parts that threads read and scan at once
// (url_scanner.h says why that gives the same URLs); the URLs are written
// part by part in file order, and from a part whose read or scan would fail
// on, the window is scanned block by block as above, which raises at the
// same byte as ever.
#include "scan/working_copy.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <thread>

#include "runtime/channels.h"
#include "runtime/console.h"
#include "runtime/termination.h"
#include "runtime/text.h"
#include "scan/url_scanner.h"

namespace scan {

namespace {

constexpr int working_copy_channel = 1;
constexpr int dump_channel = 2;
constexpr std::size_t block_size = 128 * 1024;
// A long working copy is scanned in parts on all cores, in windows that
// bound the bytes in memory; a part is at least smallest_part.
constexpr std::int64_t window_size = std::int64_t{64} << 20;
constexpr std::int64_t smallest_part = std::int64_t{1} << 20;
constexpr std::size_t part_block_size = 256 * 1024;

// The scanner lives for the run: url_buffer is kept from one file to the next,
// and the delimiter set, built once at the start, is taken in at the first file.
url_scanner run_scanner;
bool delimiters_taken = false;
alignas(64) char block[block_size];

struct dump_target {
  runtime::count& total_url_count;
  runtime::count file_url_count = 0;
};

// Marks the URL on the console, writes its dump line and counts it.
void write_url(void* context, std::string_view url) {
  auto& target = *static_cast<dump_target*>(context);
  runtime::print_text("*");
  runtime::select_output_channel(dump_channel);
  runtime::print_line(url);
  target.total_url_count = target.total_url_count + 1;
  target.file_url_count = target.file_url_count + 1;
}

std::span<const unsigned char> as_bytes(const char* data, std::size_t size) {
  return {reinterpret_cast<const unsigned char*>(data), size};
}

// Scans the working copy block by block with the run's scanner, from where
// it stands to byte offset `end`. Returns false when the file ended first:
// the rest then read as one NUL.
bool scan_in_blocks(std::int64_t end, const url_sink& sink) {
  for (std::int64_t offset = run_scanner.bytes_read; offset < end;) {
    runtime::statement_check();
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(block_size, end - offset));
    const std::size_t got =
        runtime::read_record_block(working_copy_channel, offset, std::span<char>(block, wanted));
    scan_bytes(run_scanner, as_bytes(block, got), sink);
    offset += static_cast<std::int64_t>(got);
    if (got < wanted) {
      // The file shrank under the scan: the rest reads as NUL.
      const char nul = 0;
      scan_bytes(run_scanner, as_bytes(&nul, 1), sink);
      return false;
    }
  }
  return true;
}

struct working_copy_source {
  const url_sink& sink;
};

long long read_working_copy_quietly(void*, std::int64_t offset, std::span<unsigned char> dest) {
  return runtime::read_record_block_quietly(working_copy_channel, offset,
                                            {reinterpret_cast<char*>(dest.data()), dest.size()});
}

bool scan_working_copy_plainly(void* context, std::int64_t end) {
  return scan_in_blocks(end, static_cast<working_copy_source*>(context)->sink);
}

// Scans the working copy in windows, each in parts on all cores, so that the
// URLs waiting to be written stay bounded; a window's URLs are written in file order.
void scan_in_parts(std::int64_t file_length, const url_sink& sink, unsigned cores) {
  working_copy_source context{sink};
  const scan::part_source source{&context, read_working_copy_quietly, scan_working_copy_plainly,
                                 part_block_size};
  while (run_scanner.bytes_read < file_length) {
    runtime::statement_check();
    const std::int64_t window_end = std::min(file_length, run_scanner.bytes_read + window_size);
    if (!scan_range_in_parts(run_scanner, window_end, cores, smallest_part, source, sink)) return;
  }
}

}  // namespace

namespace {

// Takes the delimiters at the run's first file and starts the file.
void start_scan(std::string_view delimiter_set) {
  if (!delimiters_taken) {
    set_delimiters(run_scanner, delimiter_set);
    delimiters_taken = true;
  }
  start_file(run_scanner);
}

// Ends the file before its count is shown.
void end_scan() {
  end_file(run_scanner);
  // The file's URLs go to the disk before its count is shown, so that a full
  // disk is reported on the line of the file whose URLs filled it, and no
  // count is shown for URLs that never reached the disk.
  runtime::write_out_channel(dump_channel);
}

void show_file_count(const dump_target& target) {
  runtime::print_line(runtime::concatenate(
      runtime::concatenate(
          " (", runtime::substring(runtime::number_to_text(target.file_url_count), 2, 32767)),
      ")"));
}

}  // namespace

void scan_working_copy(std::string_view delimiter_set, runtime::count& total_url_count) {
  runtime::open_record_channel("URLTRAWL.inp", working_copy_channel, 1);
  start_scan(delimiter_set);
  dump_target target{total_url_count};
  const url_sink sink{&target, write_url};

  const std::int64_t file_length = runtime::channel_length(working_copy_channel);
  // Asked once: the library reads a file of the system for the answer.
  static const unsigned cores = std::min(16u, std::thread::hardware_concurrency());
  if (file_length >= static_cast<std::int64_t>(split_file_length) && cores >= 2)
    scan_in_parts(file_length, sink, cores);
  else
    scan_in_blocks(file_length, sink);
  end_scan();
  runtime::close_channels({working_copy_channel});
  show_file_count(target);
}

void scan_copy_bytes(std::string_view copy, std::string_view delimiter_set,
                     runtime::count& total_url_count) {
  start_scan(delimiter_set);
  dump_target target{total_url_count};
  const url_sink sink{&target, write_url};
  // Block by block as the working copy is read, with a break check before each.
  for (std::size_t offset = 0; offset < copy.size(); offset += block_size) {
    runtime::statement_check();
    const std::size_t length = std::min(block_size, copy.size() - offset);
    scan_bytes(run_scanner, as_bytes(copy.data() + offset, length), sink);
  }
  end_scan();
  show_file_count(target);
}

}  // namespace scan
