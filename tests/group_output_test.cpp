// group_output_test.cpp - duplicates dropped by URL key over sorted lines, and the result line.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "output/group_output.h"
#include "runtime/channels.h"
#include "runtime/console.h"
#include "support/helper_signals.h"
#include "support/raised_by.h"
#include "support/run_program.h"
#include "support/scratch_directory.h"
#include "support/standard_output.h"

using namespace runtime;
using namespace test_support;
using runtime::text;

namespace {

// Writes `sorted` as urltrawl.out, runs the group output over it with the
// console caught in console.txt, closes the channels; returns the error raised.
int group_output_of(const std::vector<std::string>& sorted) {
  std::string bytes;
  for (const auto& line : sorted)
    bytes += line + "\r\n";
  write_file(".", "urltrawl.out", bytes);
  console_flush();
  int error = 0;
  write_file(".", "console.txt", test_support::standard_output_of([&] {
               error = raised_by([&] {
                 output::write_group_output(static_cast<count>(sorted.size()));
                 console_flush();
               });
             }));
  raised_by([] { close_all_channels(); });
  return error;
}

// Each row is a sorted file; a line is written when its key differs from the
// key of the line directly before it, and only then.
TEST(GroupOutputTest, DuplicatesAcrossSchemes) {
  const struct {
    const char* name;
    std::vector<std::string> sorted;
    std::string starts;
    std::string result_line;
  } rows[] = {
      {"byte order groups",
       {"http://x1", "http://x1", "www.x2"},
       "start http://x1\r\nstart www.x2\r\n",
       "Ergebnis** 2  URLs, also 1 doppelte URLs ignoriert.\r\n"},
      {"http then https: the first only",
       {"http://x1", "https://x1"},
       "start http://x1\r\n",
       "Ergebnis* 1  URLs, also 1 doppelte URLs ignoriert.\r\n"},
      {"https then www: keys differ",
       {"https://x1", "www.x1"},
       "start https://x1\r\nstart www.x1\r\n",
       "Ergebnis** 2  URLs, also 0 doppelte URLs ignoriert.\r\n"},
      {"https://www then www: one key",
       {"https://www.x1", "www.x1"},
       "start https://www.x1\r\n",
       "Ergebnis* 1  URLs, also 1 doppelte URLs ignoriert.\r\n"},
      {"a first scheme alone is dropped",
       {"ftp://", "ftp://x1"},
       "start ftp://x1\r\n",
       "Ergebnis* 1  URLs, also 1 doppelte URLs ignoriert.\r\n"},
      {"a later scheme alone is written",
       {"ftp://x1", "http://"},
       "start ftp://x1\r\nstart http://\r\n",
       "Ergebnis** 2  URLs, also 0 doppelte URLs ignoriert.\r\n"},
      {"five alike",
       {"www.a", "www.a", "www.a", "www.a", "www.a"},
       "start www.a\r\n",
       "Ergebnis* 1  URLs, also 4 doppelte URLs ignoriert.\r\n"},
      {"empty sorted file", {}, "", "Ergebnis 0  URLs, also 0 doppelte URLs ignoriert.\r\n"},
  };
  scratch_directory scratch;
  const std::string& dir = scratch.dir.path;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(group_output_of(row.sorted), 0);
    EXPECT_EQ(read_file(dir, "starthtm.bat"), row.starts);
    EXPECT_EQ(read_file(dir, "console.txt"), row.result_line);
    const std::string group = read_file(dir, "urltrawl.cgp");
    EXPECT_EQ(group.substr(0, 15), "[CaptorGroup]\r\n");
  }
}

// The run's text store holds the group phase of every URL that the scanner
// can hold, up to 32,767 bytes and next to another as long, beside the run's
// other texts at their longest when the group phase runs: the scanner's last
// URL (32,767 bytes), the last listing line (32,767), the directory that a
// directory line of that length sets (32,751), the file pattern (106, the
// most that the listing command of a COMSPEC program takes; a longer one
// for the built-in processor leaves less room), the delimiter set and the quote. A
// key full of "=" passes as well; only a line longer than a text raises 5.
TEST(GroupOutputTest, RunStoreHoldsTheLongestUrls) {
  const struct {
    const char* name;
    std::vector<std::string> sorted;
    int error;
  } rows[] = {
      {"the longest two in a row",
       {"www." + std::string(32763, 'a'), "www." + std::string(32763, 'b')},
       0},
      {"the longest after the longest with a scheme",
       {"https://" + std::string(32759, 'a'), "www." + std::string(32763, 'a')},
       0},
      {"a key full of \"=\"", {"www." + std::string(32763, '='), "www.b"}, 0},
      {"a line longer than a text",
       {"www.a", "www." + std::string(32764, 'a')},
       illegal_function_call},
  };
  scratch_directory scratch;
  const text scanner_url(std::string(32767, 'u')), listing_line(std::string(32767, 'l')),
      directory(std::string(32751, 'd')), pattern(std::string(106, 'p')),
      delimiters_and_quote(std::string(45, 'q'));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(group_output_of(row.sorted), row.error);
  }
}

// What one call of write_group_output left: the console, both files and the error raised.
struct group_outcome {
  std::string console, group, starts;
  int error = 0;
};

group_outcome group_run(const std::string& dir, const std::string& sorted,
                        output::group_steps steps, std::int64_t store_headroom,
                        std::size_t buffer_size) {
  write_file(dir, "urltrawl.out", sorted);
  // A run before that ended with an error left its console line open.
  if (console_column() != 1) print_line("");
  set_channel_buffer_size(buffer_size);
  set_text_store_capacity(text_store_used() + store_headroom);
  console_flush();
  group_outcome outcome;
  write_file(dir, "console.txt", test_support::standard_output_of([&] {
               outcome.error = raised_by([&] { output::write_group_output(5, steps); });
               console_flush();
             }));
  close_all_channels();
  set_text_store_capacity(run_text_store_capacity);
  set_channel_buffer_size(default_channel_buffer_size);
  outcome.console = read_file(dir, "console.txt");
  outcome.group = read_file(dir, "urltrawl.cgp");
  outcome.starts = read_file(dir, "starthtm.bat");
  return outcome;
}

// Lines of `length` bytes: "http://" and the letter `c` repeated.
std::string long_line(std::size_t length, char c) {
  return "http://" + std::string(length - 7, c) + "\r\n";
}

// Lines of `length` bytes whose key is the whole line: "www." and `c` repeated.
std::string www_line(std::size_t length, char c) {
  return "www." + std::string(length - 4, c) + "\r\n";
}

// Lines of `count` URLs, each `repeats` times in a row, numbered so that
// they sort as written, with keys of several lengths.
std::string repeated_lines(int count, int repeats) {
  std::string lines;
  for (int k = 0; k < count; ++k)
    for (int r = 0; r < repeats; ++r)
      lines += "http://x" + std::to_string(1000 + k) + "/" + std::string(k % 7, 'p') + "\r\n";
  return lines;
}

// Lines "www.a" and three digits, each ended by CR LF, every third twice.
std::string eight_byte_lines(int count) {
  std::string lines;
  for (int k = 0; k < count; ++k)
    lines += std::string("www.a") + std::to_string(100 + k) +
             (k % 3 ? "\r\n" : "\r\nwww.a" + std::to_string(100 + k) + "\r\n");
  return lines;
}

// The quick step, the lines made ahead (in pieces of several sizes, from a
// few bytes on) and the plain step give the same console, files and error:
// plain lines, lines of odd ends, long lines beside short ones, lines that
// run out of store room (error 14), lines split by the channel buffer, and
// runs of duplicates across the borders of pieces and of the buffer.
TEST(GroupOutputTest, QuickStepsAsPlainOnes) {
  const std::string mixed =
      "ftp://\r\nftp://a=b\r\nhttp://a=b\r\nhttps://www.x1/a?b=c&d=e\r\n"
      "www.x1/a?b=c&d=e\r\nwww.x1/a%20b|c<d>e^f\r\nwww.x1/a%20b|c<d>e^f\r\n";
  const struct {
    const char* name;
    std::string sorted;
    std::int64_t store_headroom;
    std::size_t buffer_size;
    int error;  // what both give
  } rows[] = {
      {"plain lines", mixed, 61440, 65536, 0},
      {"plain lines in a small buffer", mixed, 61440, 16, 0},
      {"line ends of every kind", "www.a\rwww.a\nb\r\nwww.a\n\r\r\nwww.a\x1a\r\nwww.b\r\n", 61440,
       65536, 0},
      {"a NUL in a line", std::string("www.a\0b\r\nwww.ab\r\nwww.ab\r\n", 20), 61440, 65536, 0},
      {"no line end at the end", "www.a\r\nwww.b", 61440, 65536, 0},
      {"long lines among short ones",
       "www.a\r\n" + long_line(3000, 'b') + long_line(3000, 'b') + "www.c\r\n" +
           long_line(2048, 'd') + long_line(2049, 'e') + "www.f\r\n",
       61440, 65536, 0},
      {"long lines split by the buffer",
       "www.a\r\n" + long_line(3000, 'b') + "www.c\r\n" + long_line(2000, 'd') + "www.e\r\n", 61440,
       1000, 0},
      {"a line of 32,768 bytes", "www.a\r\n" + long_line(32768, 'b'), 200000, 65536, 5},
      {"a store too small for the quick step", mixed + long_line(1500, 'a') + mixed, 9000, 65536,
       0},
      {"a long line runs out of store", mixed + long_line(11000, 'a') + "www.z\r\n", 30000, 65536,
       14},
      {"out of store after quick lines", mixed + long_line(4000, 'a') + long_line(12000, 'a'),
       40000, 65536, 14},
      // A plain step on a line of 2,048 bytes after one as long, both their
      // own keys, holds five times 2,048 bytes at its peak; the quick step
      // stands for it only where that much room is free.
      {"the longest quick lines with just enough room",
       "www.a\r\n" + www_line(2048, 'b') + www_line(2048, 'c'), 5 * 2048, 65536, 0},
      {"the longest quick lines one byte short",
       "www.a\r\n" + www_line(2048, 'b') + www_line(2048, 'c'), 5 * 2048 - 1, 65536, 14},
      {"out of store in a small buffer", mixed + long_line(4000, 'a') + long_line(12000, 'b'),
       40000, 64, 14},
      {"runs of duplicates", repeated_lines(40, 3), 61440, 65536, 0},
      {"runs of duplicates in a small buffer", repeated_lines(40, 5), 61440, 100, 0},
      {"one line many times", repeated_lines(1, 200), 61440, 65536, 0},
      {"empty lines", "\r\n\r\nwww.a\r\n\r\n\r\nwww.a\r\nwww.b\r\n\r\n" + mixed, 61440, 65536, 0},
      {"CR and LF among lines", mixed + "www.a\n\r\nwww.a\r\r\nwww.a\r\n\n\r\n" + mixed, 61440,
       65536, 0},
      {"lines about the quick step's limit among duplicates",
       repeated_lines(10, 2) + long_line(2048, 'd') + long_line(2048, 'd') + long_line(2049, 'd') +
           long_line(2050, 'd') + long_line(2050, 'd') + repeated_lines(10, 2),
       61440, 65536, 0},
      {"a last line without its end after duplicates", repeated_lines(20, 2) + "http://x1019/",
       61440, 65536, 0},
      {"a last line ended by CR alone", repeated_lines(20, 2) + "http://x1019/\r", 61440, 65536, 0},
      // Lines of ten bytes with their CR LF: a buffer of 109 bytes ends
      // between the CR and the LF of its eleventh line, one of 110 after it.
      {"a buffer that ends between CR and LF", eight_byte_lines(300), 61440, 109, 0},
      {"a buffer that ends after CR LF", eight_byte_lines(300), 61440, 110, 0},
  };
  scratch_directory scratch;
  const std::string& dir = scratch.dir.path;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const group_outcome plain =
        group_run(dir, row.sorted, output::group_steps::plain, row.store_headroom, row.buffer_size);
    const group_outcome quick =
        group_run(dir, row.sorted, output::group_steps::quick, row.store_headroom, row.buffer_size);
    EXPECT_EQ(plain.error, row.error);
    EXPECT_EQ(quick.error, plain.error);
    EXPECT_EQ(quick.console, plain.console);
    EXPECT_EQ(quick.group, plain.group);
    EXPECT_EQ(quick.starts, plain.starts);
    for (const std::size_t piece_bytes : {1, 5, 16, 37, 100, 1000, 4096}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece_bytes) + " bytes");
      output::set_ahead_piece_bytes(piece_bytes, true);
      const group_outcome ahead = group_run(dir, row.sorted, output::group_steps::ahead,
                                            row.store_headroom, row.buffer_size);
      output::set_ahead_piece_bytes(output::default_ahead_piece_bytes);
      EXPECT_EQ(ahead.error, plain.error);
      EXPECT_EQ(ahead.console, plain.console);
      EXPECT_EQ(ahead.group, plain.group);
      EXPECT_EQ(ahead.starts, plain.starts);
    }
  }
}

// The helpers that make lines ahead take no signal: a break reaches the
// run's thread.
TEST(GroupOutputTest, HelpersMakingLinesAheadTakeNoSignal) {
  if (test_support::on_windows)
    GTEST_SKIP() << "signals to the helper threads, which Windows has not";
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: no helpers";
  scratch_directory scratch;
  const std::string sorted = repeated_lines(3000, 2);
  test_support::helper_signals seen;
  output::set_ahead_piece_bytes(1000, true);
  for (int attempt = 0; attempt < 20 && seen.helpers_seen == 0; ++attempt) {
    seen = test_support::signal_helpers_during([&] {
      EXPECT_EQ(
          group_run(scratch.dir.path, sorted, output::group_steps::ahead, 1 << 20, 65536).error, 0);
    });
  }
  output::set_ahead_piece_bytes(output::default_ahead_piece_bytes);
  EXPECT_GT(seen.helpers_seen, 0);
  EXPECT_EQ(seen.taken_on_helpers, 0);
}

// The sorted file that changed_after_read() changes, and the first offset it changes.
std::string changed_file;
constexpr std::int64_t changed_from = 9000;

// Changes one byte in the second half of every piece read at or after
// changed_from, right after its helper read it: the line made from the old
// bytes is as long as the channel's new one, but not the same.
void changed_after_read(std::int64_t offset, std::size_t size) {
  if (offset < changed_from) return;
  std::fstream file(changed_file, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return;
  const auto at = static_cast<std::streamoff>(offset + static_cast<std::int64_t>(size / 2));
  char byte = 0;
  if (file.seekg(at) && file.get(byte) && byte != '\r' && byte != '\n') {
    byte = byte == 'q' ? 'r' : 'q';
    file.seekp(at);
    file.put(byte);
  }
}

// A piece whose bytes changed after its helper read them: only the lines
// that the channel's buffer holds byte for byte are taken as made, so the
// results are those of the plain step on the bytes the channel read.
TEST(GroupOutputTest, MadeLinesOfChangedBytesAreNotTaken) {
  scratch_directory scratch;
  changed_file = scratch.dir.path + "/urltrawl.out";
  const std::string sorted = repeated_lines(3000, 1);
  ASSERT_GT(sorted.size(), 20u * 1000);
  output::set_ahead_piece_bytes(1000, true);
  output::set_piece_read_hook(changed_after_read);
  const group_outcome ahead =
      group_run(scratch.dir.path, sorted, output::group_steps::ahead, 1 << 20, 110);
  output::set_piece_read_hook(nullptr);
  output::set_ahead_piece_bytes(output::default_ahead_piece_bytes);
  const std::string read = read_file(scratch.dir.path, "urltrawl.out");
  ASSERT_NE(read, sorted) << "the hook changed nothing";
  const group_outcome plain =
      group_run(scratch.dir.path, read, output::group_steps::plain, 1 << 20, 110);
  EXPECT_EQ(ahead.error, 0);
  EXPECT_EQ(ahead.console, plain.console);
  EXPECT_EQ(ahead.group, plain.group);
  EXPECT_EQ(ahead.starts, plain.starts);
}

}  // namespace
