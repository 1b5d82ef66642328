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
#include "scan/working_copy.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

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

}  // namespace

void scan_working_copy(std::string_view delimiter_set, runtime::count& total_url_count) {
  runtime::open_record_channel("URLTRAWL.inp", working_copy_channel, 1);
  if (!delimiters_taken) {
    set_delimiters(run_scanner, delimiter_set);
    delimiters_taken = true;
  }
  start_file(run_scanner);
  dump_target target{total_url_count};
  const url_sink sink{&target, write_url};

  const std::int64_t file_length = runtime::channel_length(working_copy_channel);
  for (std::int64_t offset = 0; offset < file_length;) {
    runtime::statement_check();
    const auto wanted =
        static_cast<std::size_t>(std::min<std::int64_t>(block_size, file_length - offset));
    const std::size_t got =
        runtime::read_record_block(working_copy_channel, offset, std::span<char>(block, wanted));
    scan_bytes(run_scanner, as_bytes(block, got), sink);
    offset += static_cast<std::int64_t>(got);
    if (got < wanted) {
      // The file shrank under the scan: the rest reads as NUL.
      const char nul = 0;
      scan_bytes(run_scanner, as_bytes(&nul, 1), sink);
      break;
    }
  }
  end_file(run_scanner);
  // The URLs go to the disk before the file's count is shown (at most every
  // 50 ms, which keeps many small files fast), so that a full disk is
  // reported on the line of the file being handled when it filled up.
  runtime::write_out_when_due(dump_channel);

  runtime::close_channels({working_copy_channel});
  runtime::print_line(runtime::concatenate(
      runtime::concatenate(
          " (", runtime::substring(runtime::number_to_text(target.file_url_count), 2, 32767)),
      ")"));
}

}  // namespace scan
