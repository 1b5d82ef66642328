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
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "runtime/channels.h"
#include "runtime/command.h"
#include "runtime/work_file.h"
#include "runtime/console.h"
#include "runtime/helper_pool.h"
#include "runtime/system.h"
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

// write_url for each of `urls`; the counts, seen only after the file, are
// added once the batch is written.
void write_urls(void* context, std::span<const std::string_view> urls) {
  auto& target = *static_cast<dump_target*>(context);
  runtime::print_marks_and_lines("*", dump_channel, urls);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    target.total_url_count = target.total_url_count + 1;
    target.file_url_count = target.file_url_count + 1;
  }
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

// The source of a working copy that copy is making beside the scan: the
// parts read the source's bytes, which are the copy's; a plain scan waits
// for the copy and reads it.
struct beside_source {
  const url_sink& sink;
  int fd;
};

long long read_source_quietly(void* context, std::int64_t offset, std::span<unsigned char> dest) {
  return runtime::read_all_at(static_cast<beside_source*>(context)->fd, offset,
                              reinterpret_cast<char*>(dest.data()), dest.size());
}

// Where the scan cannot go on in parts, the copy is waited for (a copy that
// failed says so and left the working copy empty) and the working copy
// itself is scanned on, as ever.
void settle_copy() {
  if (runtime::settle_copy_beside() != 0) runtime::mark_run_incomplete();
}

bool scan_copy_when_made(void* context, std::int64_t end) {
  settle_copy();
  return scan_in_blocks(end, static_cast<beside_source*>(context)->sink);
}

// Scans the working copy in windows, each in parts on all cores, so that the
// URLs waiting to be written stay bounded; a window's URLs are written in file order.
void scan_in_parts(std::int64_t file_length, const url_sink& sink, unsigned cores) {
  working_copy_source context{sink};
  const scan::part_source from_copy{&context, read_working_copy_quietly, scan_working_copy_plainly,
                                    part_block_size};
  while (run_scanner.bytes_read < file_length) {
    runtime::statement_check();
    const std::int64_t window_end = std::min(file_length, run_scanner.bytes_read + window_size);
    // From the source while the copy is being made, from the copy once it was waited for.
    runtime::copy_beside_source beside;
    beside_source from_source{sink, -1};
    const bool beside_running = runtime::copy_beside_running(beside);
    from_source.fd = beside.fd;
    const scan::part_source source =
        beside_running ? scan::part_source{&from_source, read_source_quietly, scan_copy_when_made,
                                           part_block_size}
                       : from_copy;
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
  // count is shown for URLs that never reached the disk; where the disk
  // surely has room for them they may wait, as a write for each of many
  // small files costs more than finding their URLs.
  runtime::write_out_channel_unless_room(dump_channel);
}

// Ends the console line with " (" + the count + ")", as print_line(
// concatenate(concatenate(" (", substring(number_to_text(count), 2, 32767)), ")"))
// does: the line is built at once, with the room of those four texts claimed
// while it is printed, where the store surely holds them.
void show_file_count(const dump_target& target) {
  const std::string number = runtime::number_text(target.file_url_count);
  const std::string_view digits =
      std::string_view(number).substr(std::min<std::size_t>(1, number.size()));
  const auto n = static_cast<std::int64_t>(number.size());
  const auto d = static_cast<std::int64_t>(digits.size());
  const std::int64_t texts_room = n + d + (d + 2) + (d + 3);
  if (!runtime::store_holds(runtime::text_store_used(), texts_room)) {
    runtime::print_line(runtime::concatenate(
        runtime::concatenate(
            " (", runtime::substring(runtime::number_to_text(target.file_url_count), 2, 32767)),
        ")"));
    return;
  }
  runtime::text_claim texts;
  texts.resize(texts_room);
  static std::string line;  // its memory kept from file to file
  line.assign(" (");
  line += digits;
  line += ')';
  runtime::print_line(line);
}

}  // namespace

void write_out_dump() {
  if (runtime::channel_is_open(dump_channel)) runtime::write_out_channel(dump_channel);
}

void scan_working_copy(std::string_view delimiter_set, runtime::count& total_url_count) {
  runtime::open_record_channel("URLTRAWL.inp", working_copy_channel, 1);
  // The copy carries its source's permissions: the results get no more.
  runtime::note_scanned_permissions(runtime::channel_permissions(working_copy_channel));
  start_scan(delimiter_set);
  dump_target target{total_url_count};
  const url_sink sink{&target, write_url};

  // Under a limit of the address space as many threads as its room lets.
  const unsigned cores = runtime::helper_threads(16);
  runtime::copy_beside_source beside;
  const bool copy_beside = runtime::copy_beside_running(beside);
  if (copy_beside && (beside.length < static_cast<std::int64_t>(split_file_length) || cores < 2))
    settle_copy();
  if (copy_beside && runtime::copy_beside_running(beside)) {
    // The bytes the copy takes, as it will hold them.
    scan_in_parts(beside.length, sink, cores);
  } else {
    const std::int64_t file_length = runtime::channel_length(working_copy_channel);
    if (file_length >= static_cast<std::int64_t>(split_file_length) && cores >= 2)
      scan_in_parts(file_length, sink, cores);
    else
      scan_in_blocks(file_length, sink);
  }
  end_scan();
  runtime::close_channels({working_copy_channel});
  show_file_count(target);
}

namespace {

// What find_urls_ahead() writes: this header; for each block of block_size
// bytes, the count of the file's URLs that end in it or before it (a
// std::uint32_t each); each URL as its length (std::uint32_t) and its bytes;
// and the last URL's bytes when a URL began in the file.
struct found_header {
  std::uint32_t url_count = 0;
  std::uint32_t blocks = 0;
  std::uint32_t longest = 0;  // the longest URL, the last one (open at the end) included
  std::uint32_t last_length = 0;
  bool began_url = false;
  unsigned char recent[8] = {};  // the windows at the end of the file
};

// The setup of the scans ahead: the run's delimiters, taken once.
url_scanner ahead_setup;
std::atomic<bool> ahead_setup_taken{false};

struct found_writer {
  std::string& found;
  std::size_t most;
  std::uint32_t url_count = 0;
  std::uint32_t longest = 0;
};
struct found_too_long {};

void append_found(found_writer& writer, const void* bytes, std::size_t count) {
  if (writer.found.size() + count > writer.most) throw found_too_long{};
  writer.found.append(static_cast<const char*>(bytes), count);
}

void keep_found_url(void* context, std::string_view url) {
  auto& writer = *static_cast<found_writer*>(context);
  const auto length = static_cast<std::uint32_t>(url.size());
  append_found(writer, &length, sizeof length);
  append_found(writer, url.data(), url.size());
  ++writer.url_count;
  writer.longest = std::max(writer.longest, length);
}

std::size_t blocks_of(std::size_t length) {
  return (length + block_size - 1) / block_size;
}

// Hands on the URLs that find_urls_ahead() found in `copy`, each after the
// break check of the block it ends in, and gives the run's scanner the state
// its scan would end in. Returns false, having done nothing, when `found`
// holds none, or the store rule could raise for the longest URL (beside the
// URL the scanner holds from before), where the bytes are scanned instead.
bool hand_on_found_urls(std::string_view copy, std::string_view found, dump_target& target) {
  found_header header;
  if (found.size() < sizeof header) return false;
  std::memcpy(&header, found.data(), sizeof header);
  const std::size_t blocks = blocks_of(copy.size());
  if (header.blocks != blocks) return false;
  // Every begin and append of the scan holds at most the store's other
  // bytes, 13 window bytes, the URL from before or one of this file's, and
  // a URL of this file with one byte more.
  constexpr std::int64_t window_bytes = 13;
  if (!runtime::store_holds(run_scanner.store_rest + window_bytes +
                                static_cast<std::int64_t>(run_scanner.url_buffer.size()),
                            2 * static_cast<std::int64_t>(header.longest) + 9))
    return false;
  const char* ends = found.data() + sizeof header;
  const char* at = ends + blocks * sizeof(std::uint32_t);
  std::uint32_t handed = 0;
  // A block's URLs go on in batches, each written as one call.
  constexpr std::uint32_t batch_most = 64;
  static std::string_view batch[batch_most];  // the run's thread's alone
  for (std::size_t block_index = 0; block_index < blocks; ++block_index) {
    runtime::statement_check();
    std::uint32_t until;
    std::memcpy(&until, ends + block_index * sizeof until, sizeof until);
    while (handed < until) {
      const std::uint32_t taken = std::min(batch_most, until - handed);
      for (std::uint32_t i = 0; i < taken; ++i) {
        std::uint32_t length;
        std::memcpy(&length, at, sizeof length);
        at += sizeof length;
        batch[i] = std::string_view(at, length);
        at += length;
      }
      write_urls(&target, std::span<const std::string_view>(batch, taken));
      handed += taken;
    }
  }
  const std::string_view last_url(at, header.last_length);
  take_found_state(run_scanner, header.recent, static_cast<std::int64_t>(copy.size()),
                   header.began_url ? &last_url : nullptr);
  return true;
}

}  // namespace

void set_scan_ahead_delimiters(std::string_view delimiter_set) {
  if (ahead_setup_taken.load(std::memory_order_relaxed)) return;
  set_delimiters(ahead_setup, delimiter_set);
  ahead_setup_taken.store(true, std::memory_order_release);
}

void find_urls_ahead(std::string_view bytes, std::size_t most, std::string& found) noexcept {
  found.clear();
  if (!ahead_setup_taken.load(std::memory_order_acquire) || bytes.size() >= split_file_length)
    return;
  try {
    // A part scanner claims no store room and raises nothing.
    url_scanner part;
    start_part_as(part, ahead_setup);
    const std::size_t blocks = blocks_of(bytes.size());
    found_writer writer{found, most};
    found_header header;
    header.blocks = static_cast<std::uint32_t>(blocks);
    found.resize(sizeof header + blocks * sizeof(std::uint32_t));
    if (found.size() > most) throw found_too_long{};
    const url_sink keep{&writer, keep_found_url};
    for (std::size_t block_index = 0; block_index < blocks; ++block_index) {
      const std::size_t offset = block_index * block_size;
      const std::size_t length = std::min(block_size, bytes.size() - offset);
      scan_bytes(part, as_bytes(bytes.data() + offset, length), keep);
      std::memcpy(found.data() + sizeof header + block_index * sizeof(std::uint32_t),
                  &writer.url_count, sizeof writer.url_count);
    }
    // A URL began in the file exactly when the part's URL is not empty: every prefix has bytes.
    header.began_url = !part.url_buffer.empty();
    header.url_count = writer.url_count;
    header.last_length = static_cast<std::uint32_t>(part.url_buffer.size());
    header.longest = std::max(writer.longest, header.last_length);
    std::copy(std::begin(part.recent), std::end(part.recent), std::begin(header.recent));
    append_found(writer, part.url_buffer.data(), part.url_buffer.size());
    std::memcpy(found.data(), &header, sizeof header);
  } catch (...) {
    // A URL at the length that raises 5, too many URLs, no memory: the run scans the bytes.
    std::string().swap(found);
  }
}

void scan_copy_bytes(std::string_view copy, std::string_view found, std::string_view delimiter_set,
                     runtime::count& total_url_count) {
  start_scan(delimiter_set);
  dump_target target{total_url_count};
  const url_sink sink{&target, write_url};
  if (!hand_on_found_urls(copy, found, target)) {
    // Block by block as the working copy is read, with a break check before each.
    for (std::size_t offset = 0; offset < copy.size(); offset += block_size) {
      runtime::statement_check();
      const std::size_t length = std::min(block_size, copy.size() - offset);
      scan_bytes(run_scanner, as_bytes(copy.data() + offset, length), sink);
    }
  }
  end_scan();
  show_file_count(target);
}

}  // namespace scan
