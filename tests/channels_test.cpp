// channels_test.cpp - file channels on real files: lines, records, buffered writes, error numbers.
#include "runtime/channels.h"

#include <fcntl.h>
#ifndef _WIN32
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/text.h"
#include "support/raised_by.h"
#include "support/run_program.h"
#include "support/scratch_directory.h"

using namespace runtime;
using test_support::read_file;
using test_support::write_file;

namespace {

using test_support::raised_by;

// A temporary directory that is the current directory for the test's
// lifetime; every channel is closed when it ends. Channels opened in it get
// 512-byte buffers, so that small files meet the buffer's edges.
struct scratch_directory : test_support::scratch_directory {
  scratch_directory() { set_channel_buffer_size(512); }
  ~scratch_directory() {
    raised_by([] { close_all_channels(); });
    set_channel_buffer_size(default_channel_buffer_size);
  }
};

struct store_guard {
  explicit store_guard(std::int64_t capacity) { set_text_store_capacity(capacity); }
  ~store_guard() { set_text_store_capacity(run_text_store_capacity); }
};

#ifndef _WIN32
// Runs `body` in a forked child and returns its exit status: the error
// number it raised, 0 when it returned, or a code of its own (100 and up)
// for a check that failed inside. A child that does not end within 20
// seconds is killed by its alarm (status 142).
int in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);
    int status = 0;
    try {
      status = body();
    } catch (const run_end& end) {
      status = end.number;
    }
    ::_exit(status);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

constexpr uid_t nobody = 65534;
constexpr int child_setuid_failed = 201;
constexpr int child_chdir_failed = 202;

// Runs `body` in a forked child as an unprivileged user in directory `dir`:
// root passes every permission check, so a child of root becomes nobody
// (65534) first; any other user is unprivileged already.
int as_unprivileged(const std::string& dir, const std::function<int()>& body) {
  return in_child([&] {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
      return child_setuid_failed;
    if (::chdir(dir.c_str()) != 0) return child_chdir_failed;
    return body();
  });
}

#endif
// Reads every line of input channel 1 opened on `name`; records
// end_of_channel before each read and after the last one.
struct lines_read {
  std::vector<std::string> lines;
  std::vector<int> ends;  // end_of_channel before each read_line, then after the last
};

lines_read read_all_lines(const std::string& name) {
  lines_read result;
  open_channel("I", 1, name);
  for (;;) {
    const int end = end_of_channel(1);
    result.ends.push_back(end);
    if (end != 0 || result.lines.size() > 100000) break;
    text line;
    select_input_channel(1);
    read_line(line);
    result.lines.emplace_back(line.bytes());
  }
  close_channels({1});
  return result;
}

// read_line and end_of_channel over the line-end cases: CR, CR LF, LF inside
// a line, CR right after such an LF, NUL, Ctrl-Z and the end of the file.
// Each row also runs behind a first line of several lengths, so that its
// bytes meet the edge of the 512-byte channel buffer at every place.
TEST(ChannelsTest, ReadLineTable) {
  const std::string long_line(1000, 'x');
  const struct row {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  } rows[] = {
      {"CR LF, last line without end", "a\r\nb", {"a", "b"}},
      {"empty file", "", {}},
      {"CR LF alone", "\r\n", {""}},
      {"CR alone ends lines", "a\rb\r\n", {"a", "b"}},
      {"LF inside a line", "a\nb\r\n", {"a\nb"}},
      {"CR right after an LF of the line", "a\n\rb\r\n", {"a\n\rb"}},
      {"empty line between", "a\r\n\r\nb\r\n", {"a", "", "b"}},
      {"LF after the line end begins the next line", "a\r\n\nb\r\n", {"a", "\nb"}},
      {"Ctrl-Z ends the file",
       std::string("a\r\n\x1a"
                   "b\r\n"),
       {"a"}},
      {"NUL dropped", std::string("a\0b\r\n", 5), {"ab"}},
      {"a line of 1000 bytes", long_line + "\r\n", {long_line}},
      {"a line of 254 bytes", std::string(254, 'x') + "\r\n", {std::string(254, 'x')}},
      {"a line of 255 bytes", std::string(255, 'x') + "\r\n", {std::string(255, 'x')}},
      {"a line of 256 bytes", std::string(256, 'x') + "\r\n", {std::string(256, 'x')}},
      {"NUL between LF and CR: the CR ends the line", std::string("a\n\0\rb\r\n", 7), {"a\n", "b"}},
      {"LF CR CR", "a\n\r\r\n", {"a\n\r"}},
      {"Ctrl-Z alone", "\x1a", {}},
      {"Ctrl-Z after the CR", "a\r\x1a", {"a"}},
      {"Ctrl-Z inside a line",
       "ab\x1a"
       "cd\r\n",
       {"ab"}},
      {"one byte", "a", {"a"}},
      {"CR at the end", "a\r", {"a"}},
      {"CR CR gives an empty line", "a\r\r", {"a", ""}},
      {"NUL alone is an empty line", std::string("\0", 1), {""}},
      {"LF only lines are one line", "a\nb\nc\n", {"a\nb\nc\n"}},
      {"CR after the line end's LF", "a\r\n\rb", {"a", "", "b"}},
      {"bytes above 127 and blanks", "\x84\xff  \r\n", {"\x84\xff  "}},
  };
  const int first_line_lengths[] = {-1, 0, 1, 500, 503, 504, 505, 506, 507, 508, 509, 510, 1020};
  scratch_directory scratch;
  for (const row& r : rows) {
    for (const int first : first_line_lengths) {
      SCOPED_TRACE(std::string(r.name) + ", first line of " + std::to_string(first) + " bytes");
      std::string bytes = r.bytes;
      std::vector<std::string> expected = r.lines;
      if (first >= 0) {
        bytes = std::string(first, 'p') + "\r\n" + bytes;
        expected.insert(expected.begin(), std::string(first, 'p'));
      }
      write_file(scratch.dir.path, "lines.txt", bytes);
      const lines_read got = read_all_lines("lines.txt");
      EXPECT_EQ(got.lines, expected);
      std::vector<int> ends(expected.size(), 0);
      ends.push_back(-1);
      EXPECT_EQ(got.ends, ends);
    }
  }
}

// Returns the lines of `bytes` read byte by byte, as the line rules say:
// the plain path that read_line's bulk search over its buffer must agree with.
std::vector<std::string> lines_byte_by_byte(const std::string& bytes) {
  std::size_t at = 0;
  bool at_end = false;
  auto read = [&]() -> int {
    if (at_end || at == bytes.size() || bytes[at] == '\x1a') {
      at_end = true;
      return -1;
    }
    return static_cast<unsigned char>(bytes[at++]);
  };
  std::vector<std::string> lines;
  for (;;) {
    int c = read();
    if (c < 0) break;
    std::string line;
    bool after_line_lf = false;
    for (; c >= 0; c = read()) {
      if (c == '\r' && !after_line_lf) {
        const int d = read();
        if (d >= 0 && d != '\n') --at;
        break;
      }
      if (c != '\0') line += static_cast<char>(c);
      after_line_lf = c == '\n';
    }
    lines.push_back(line);
  }
  return lines;
}

// Random mixes of text, CR, LF, NUL and Ctrl-Z, some longer than the channel
// buffer, give the same lines through the channel as byte by byte.
TEST(ChannelsTest, ReadLineAgreesWithByteByByte) {
  scratch_directory scratch;
  std::mt19937 random(20261222);
  const char alphabet[] = {'a', 'a', 'a', 'a', 'b', '\r', '\r', '\n', '\n', '\0'};
  for (int round = 0; round < 400; ++round) {
    std::string bytes;
    const int length = static_cast<int>(random() % 1600);
    for (int i = 0; i < length; ++i) {
      const auto pick = random() % 1000;
      bytes += pick == 0 ? '\x1a' : alphabet[pick % sizeof alphabet];
    }
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(scratch.dir.path, "random.txt", bytes);
    EXPECT_EQ(read_all_lines("random.txt").lines, lines_byte_by_byte(bytes));
  }
}

// read_line at the end fails with 62; the line's variable keeps its value.
TEST(ChannelsTest, ReadLinePastEnd) {
  scratch_directory scratch;
  const struct row {
    const char* name;
    std::string bytes;
    int lines_first;
  } rows[] = {
      {"empty file", "", 0},
      {"after the last line", "a\r\n", 1},
      {"at a Ctrl-Z", "a\r\n\x1a\r\n", 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_file(scratch.dir.path, "end.txt", r.bytes);
    open_channel("I", 1, "end.txt");
    text line("kept");
    for (int i = 0; i < r.lines_first; ++i) {
      select_input_channel(1);
      read_line(line);
    }
    line = text("kept");
    EXPECT_EQ(raised_by([&] {
                select_input_channel(1);
                read_line(line);
              }),
              62);
    EXPECT_EQ(line.bytes(), "kept");
    close_channels({1});
  }
}

// A line is joined from pieces of 255 bytes: each join needs room for its
// result beside the line so far and the piece (14), and a line past 32,767
// bytes fails with 5. `room` is the store's room above what it holds before
// the variable gets its old value.
TEST(ChannelsTest, ReadLineTextStore) {
  const struct row {
    const char* name;
    int length;
    int old_value;
    std::int64_t room;
    int expected;
  } rows[] = {
      {"200 bytes in 600", 200, 0, 600, 0},
      {"200 bytes in 400", 200, 0, 400, 0},
      {"200 bytes in 399", 200, 0, 399, 14},
      {"254 bytes in 508", 254, 0, 508, 0},
      {"254 bytes in 507", 254, 0, 507, 14},
      {"old value counts for a short line", 200, 100, 500, 0},
      {"old value counts for a short line, one short", 200, 100, 499, 14},
      {"300 bytes in 600", 300, 0, 600, 0},
      {"300 bytes in 599", 300, 0, 599, 14},
      {"old value counts", 300, 100, 700, 0},
      {"old value counts, one short", 300, 100, 699, 14},
      {"two whole pieces", 510, 0, 1020, 0},
      {"two whole pieces, one short", 510, 0, 1019, 14},
      {"fails at the second join", 1000, 0, 1000, 14},
      {"32,767 bytes", 32767, 0, 70000, 0},
      {"32,768 bytes", 32768, 0, 70000, 5},
      {"32,768 bytes in a small store: 14 comes first", 32768, 0, 60000, 14},
  };
  scratch_directory scratch;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_file(scratch.dir.path, "long.txt", std::string(r.length, 'u') + "\r\nnext\r\n");
    open_channel("I", 1, "long.txt");
    const std::int64_t before = text_store_used();
    {
      store_guard store(before + r.room);
      text variable(std::string(r.old_value, 'o'));
      const int number = raised_by([&] {
        select_input_channel(1);
        read_line(variable);
      });
      EXPECT_EQ(number, r.expected);
      if (number == 0)
        EXPECT_EQ(variable.bytes(), std::string(r.length, 'u'));
      else
        EXPECT_EQ(variable.bytes(), std::string(r.old_value, 'o'));
    }
    EXPECT_EQ(text_store_used(), before);
    close_channels({1});
  }
}

// The checks of an open come in a fixed order, and the system's refusals map
// onto error numbers; each row runs with no channel open but those it opens.
TEST(ChannelsTest, OpenErrors) {
  scratch_directory scratch;
  write_file(scratch.dir.path, "there.txt", "x\r\n");
  write_file(scratch.dir.path, "Sub/inner.txt", "y\r\n");
  const struct row {
    const char* name;
    std::function<void()> action;
    int expected;
    // Wine takes a name of 300 characters for a missing file (ERROR_FILE_NOT_FOUND).
    bool posix_only = false;
  } rows[] = {
      {"empty mode", [] { open_channel("", 1, "there.txt"); }, 54},
      {"unknown mode letter", [] { open_channel("A", 1, "there.txt"); }, 54},
      {"lower-case mode letter", [] { open_channel("i", 1, "there.txt"); }, 0},
      {"empty name", [] { open_channel("I", 1, ""); }, 52},
      {"empty name before a bad channel", [] { open_channel("I", 0, ""); }, 52},
      {"star", [] { open_channel("I", 1, "*.txt"); }, 64},
      {"question mark", [] { open_channel("O", 1, "there.tx?"); }, 64},
      {"wild card before a bad channel", [] { open_channel("I", 300, "*.txt"); }, 64},
      {"wild card in record mode", [] { open_record_channel("a*", 1, 1); }, 64},
      {"NUL in the name", [] { open_channel("I", 1, std::string("a\0b", 3)); }, 64},
      {"name too long", [] { open_channel("I", 1, std::string(300, 'n')); }, 64, true},
      {"channel 0", [] { open_channel("I", 0, "there.txt"); }, 52},
      {"channel 256", [] { open_channel("I", 256, "there.txt"); }, 52},
      {"channel 255", [] { open_channel("I", 255, "there.txt"); }, 0},
      {"channel open",
       [] {
         open_channel("I", 1, "there.txt");
         open_channel("I", 1, "Sub/inner.txt");
       },
       55},
      {"record length 0", [] { open_record_channel("there.txt", 1, 0); }, 5},
      {"channel open before record length",
       [] {
         open_channel("I", 1, "there.txt");
         open_record_channel("there.txt", 1, 0);
       },
       55},
      {"input: missing file", [] { open_channel("I", 1, "missing.txt"); }, 53},
      {"input: missing directory", [] { open_channel("I", 1, "nodir\\missing.txt"); }, 76},
      {"output: missing directory", [] { open_channel("O", 1, "nodir\\new.txt"); }, 76},
      {"record: missing directory", [] { open_record_channel("nodir/new.txt", 1, 1); }, 76},
      {"a file as directory", [] { open_channel("I", 1, "there.txt\\x"); }, 76},
      {"input: a directory", [] { open_channel("I", 1, "sub"); }, 75},
      {"output: a directory", [] { open_channel("O", 1, "SUB"); }, 75},
      {"record: a directory", [] { open_record_channel("Sub", 1, 1); }, 75},
      {"input twice on one file",
       [] {
         open_channel("I", 1, "there.txt");
         open_channel("I", 2, "THERE.TXT");
       },
       0},
      {"record and input on one file",
       [] {
         open_record_channel("there.txt", 1, 1);
         open_channel("I", 2, "There.txt");
       },
       0},
      {"output on a file open for input",
       [] {
         open_channel("I", 1, "there.txt");
         open_channel("O", 2, "THERE.txt");
       },
       55},
      {"output on a file open for output",
       [] {
         open_channel("O", 1, "new.dum");
         open_channel("O", 2, "NEW.DUM");
       },
       55},
      {"output on a file open in record mode, another path",
       [] {
         open_record_channel("sub/inner.txt", 1, 1);
         open_channel("O", 2, "./SUB/../sub//Inner.TXT");
       },
       55},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (test_support::on_windows && r.posix_only) continue;
    EXPECT_EQ(raised_by(r.action), r.expected);
    EXPECT_EQ(raised_by([] { close_all_channels(); }), 0);
  }
}

// A failed open leaves its channel number free.
TEST(ChannelsTest, FailedOpenLeavesChannelFree) {
  scratch_directory scratch;
  EXPECT_EQ(raised_by([] { open_channel("I", 4, "missing.txt"); }), 53);
  EXPECT_FALSE(channel_is_open(4));
  write_file(scratch.dir.path, "missing.txt", "now\r\n");
  EXPECT_EQ(raised_by([] { open_channel("I", 4, "missing.txt"); }), 0);
  EXPECT_TRUE(channel_is_open(4));
}

// Operations on a channel in the wrong mode, or on one that is not open.
TEST(ChannelsTest, ModeAndNumberErrors) {
  scratch_directory scratch;
  write_file(scratch.dir.path, "in.txt", "a\r\n");
  open_channel("I", 1, "in.txt");
  open_channel("O", 2, "out.txt");
  open_record_channel("in.txt", 3, 2);
  text line;
  const struct row {
    const char* name;
    std::function<void()> action;
    int expected;
  } rows[] = {
      {"end_of_channel of output", [] { end_of_channel(2); }, 54},
      {"end_of_channel not open", [] { end_of_channel(7); }, 52},
      {"end_of_channel 0", [] { end_of_channel(0); }, 52},
      {"read_record of input", [] { read_record(1, 1); }, 54},
      {"read_record of output", [] { read_record(2, 1); }, 54},
      {"read_record not open", [] { read_record(7, 1); }, 52},
      {"read_record 0", [] { read_record(3, 0); }, 63},
      {"read_record -1", [] { read_record(3, -1); }, 63},
      {"read_record past any file offset", [] { read_record(3, INT64_MAX); }, 63},
      {"read_record_block before the start",
       [] {
         char dest[4];
         read_record_block(3, -1, dest);
       },
       63},
      {"read_record_block of input",
       [&] {
         char dest[4];
         read_record_block(1, 0, dest);
       },
       54},
      {"select not open", [] { select_input_channel(7); }, 52},
      {"select 256", [] { select_input_channel(256); }, 52},
      {"read_line of output",
       [&] {
         select_input_channel(2);
         read_line(line);
       },
       54},
      {"write to input", [] { write_channel_bytes(1, "x"); }, 54},
      {"write not open", [] { write_channel_bytes(7, "x"); }, 52},
      {"channel_length not open", [] { channel_length(7); }, 52},
      {"close not open",
       [] {
         close_channels({7, 0, 256});
       },
       0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(raised_by(r.action), r.expected);
  }
  EXPECT_TRUE(channel_is_open(1));
  EXPECT_EQ(channel_mode_of(1), channel_mode::input);
  EXPECT_EQ(channel_mode_of(2), channel_mode::output);
  EXPECT_EQ(channel_mode_of(3), channel_mode::record);
  close_channels({1, 9, 2});
  EXPECT_FALSE(channel_is_open(1));
  EXPECT_FALSE(channel_is_open(2));
  EXPECT_TRUE(channel_is_open(3));
}

// Output mode creates its file anew at the open: an old file's content is
// gone from the open on, a file opened and closed without a write is left
// empty, bytes wait in the 512-byte buffer until it overflows, channel_length
// or the close writes them out, and the close adds nothing.
TEST(ChannelsTest, OutputCreatesAnew) {
  scratch_directory scratch;
  const std::string& dir = scratch.dir.path;
  const std::string old_content = "old content\r\n";

  // Opened and closed without a write: empty from the open on.
  write_file(dir, "a.dum", old_content);
  open_channel("O", 2, "a.dum");
  EXPECT_EQ(read_file(dir, "a.dum"), "");
  close_channels({2});
  EXPECT_EQ(read_file(dir, "a.dum"), "");

  // A missing file is there, empty, from the open on.
  open_channel("O", 2, "new.dum");
  EXPECT_EQ(read_file(dir, "new.dum"), "");
  close_channels({2});

  // Small writes wait in the buffer until the close.
  write_file(dir, "b.dum", old_content);
  open_channel("O", 2, "b.dum");
  write_channel_bytes(2, "new\r\n");
  EXPECT_EQ(read_file(dir, "b.dum"), "");
  close_channels({2});
  EXPECT_EQ(read_file(dir, "b.dum"), "new\r\n");

  // The 513th byte writes the first 512 out.
  std::string bytes;
  for (int i = 0; i < 700; ++i)
    bytes += static_cast<char>('a' + i % 26);
  write_file(dir, "c.dum", std::string(2000, 'o'));
  open_channel("O", 2, "c.dum");
  write_channel_bytes(2, bytes.substr(0, 512));
  EXPECT_EQ(read_file(dir, "c.dum"), "");
  write_channel_bytes(2, bytes.substr(512, 1));
  EXPECT_EQ(read_file(dir, "c.dum"), bytes.substr(0, 512));
  write_channel_bytes(2, bytes.substr(513));
  EXPECT_EQ(channel_length(2), 700);
  EXPECT_EQ(read_file(dir, "c.dum"), bytes);
  close_channels({2});
  EXPECT_EQ(read_file(dir, "c.dum"), bytes);
}

// The column counts the bytes of code 32 or above since the last CR.
TEST(ChannelsTest, OutputColumn) {
  scratch_directory scratch;
  const struct row {
    const char* name;
    std::vector<std::string> writes;
    int column;
  } rows[] = {
      {"nothing written", {}, 0},
      {"three bytes", {"abc"}, 3},
      {"CR resets", {"abc\rde"}, 2},
      {"control bytes do not count", {"a\x01\n\tb"}, 2},
      {"CR LF ends at 0", {"abc", "\r\n"}, 0},
      {"across writes and the buffer edge", {std::string(600, 'x') + "\r", "yz"}, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    open_channel("O", 2, "column.dum");
    for (const auto& w : r.writes)
      write_channel_bytes(2, w);
    EXPECT_EQ(channel_column(2), r.column);
    EXPECT_EQ(channel_line_width(2), 255);
    close_channels({2});
  }
}

// A record-mode channel gives the byte at each position, reading through
// blocks, NUL and a cleared flag past the end, and sees a file that grew.
TEST(ChannelsTest, RecordMode) {
  scratch_directory scratch;
  const std::string& dir = scratch.dir.path;
  std::string bytes;
  for (int i = 0; i < 150000; ++i)
    bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
  write_file(dir, "URLTRAWL.inp", bytes);
  open_record_channel("urltrawl.inp", 1, 1);
  EXPECT_EQ(channel_length(1), 150000);
  EXPECT_EQ(end_of_channel(1), 0);
  std::size_t wrong = 0;
  for (std::size_t r = 1; r <= bytes.size(); ++r) {
    read_record(1, static_cast<std::int64_t>(r));
    if (record_buffer_byte() != static_cast<unsigned char>(bytes[r - 1])) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(end_of_channel(1), 0);
  // Backwards and across blocks.
  const std::int64_t probes[] = {150000, 65536, 65537, 1, 131072, 70000, 2};
  for (const std::int64_t r : probes) {
    SCOPED_TRACE(r);
    read_record(1, r);
    EXPECT_EQ(record_buffer_byte(), static_cast<unsigned char>(bytes[r - 1]));
  }
  read_record(1, 150001);
  EXPECT_EQ(record_buffer_byte(), 0);
  EXPECT_EQ(end_of_channel(1), -1);

  // The file grows: the record past the old end is read afresh.
  {
    std::ofstream grown(test_support::path_of(dir + "/URLTRAWL.inp"),
                        std::ios::binary | std::ios::app);
    ASSERT_TRUE(grown << 'Z');
  }
  read_record(1, 150001);
  EXPECT_EQ(record_buffer_byte(), 'Z');
  EXPECT_EQ(channel_length(1), 150001);

  // The bulk path: a short count clears the flag.
  close_channels({1});
  open_record_channel("URLTRAWL.INP", 1, 1);
  std::vector<char> dest(1000);
  EXPECT_EQ(read_record_block(1, 140000, dest), 1000u);
  EXPECT_EQ(std::string(dest.data(), 1000), bytes.substr(140000, 1000));
  EXPECT_EQ(end_of_channel(1), 0);
  EXPECT_EQ(read_record_block(1, 149500, dest), 501u);
  EXPECT_EQ(end_of_channel(1), -1);
  EXPECT_EQ(read_record_block(1, 200000, dest), 0u);
  close_channels({1});

  // Records longer than one byte: the record buffer gets the first byte.
  open_record_channel("urltrawl.inp", 1, 3);
  read_record(1, 2);
  EXPECT_EQ(record_buffer_byte(), static_cast<unsigned char>(bytes[3]));
  read_record(1, 50000);
  EXPECT_EQ(record_buffer_byte(), static_cast<unsigned char>(bytes[149997]));
  read_record(1, 50001);
  EXPECT_EQ(record_buffer_byte(), 'Z');
  read_record(1, 50002);
  EXPECT_EQ(record_buffer_byte(), 0);
  close_channels({1});
}

// A missing working copy is created empty; a sparse file past 4 GB has its
// whole length and its far records.
TEST(ChannelsTest, RecordModeMissingAndLargeFiles) {
  scratch_directory scratch;
  open_record_channel("URLTRAWL.inp", 1, 1);
  EXPECT_EQ(read_file(scratch.dir.path, "URLTRAWL.inp"), "");
  EXPECT_EQ(channel_length(1), 0);
  EXPECT_EQ(end_of_channel(1), 0);
  read_record(1, 1);
  EXPECT_EQ(record_buffer_byte(), 0);
  EXPECT_EQ(end_of_channel(1), -1);
  close_channels({1});

  const std::int64_t size = 5'000'000'000;
  {
    write_file(scratch.dir.path, "big.inp", "");
    std::error_code failed;
    std::filesystem::resize_file(test_support::path_of("big.inp"), size, failed);
    std::fstream big(test_support::path_of("big.inp"),
                     std::ios::binary | std::ios::in | std::ios::out);
    if (failed || !big.seekp(size - 1) || !(big << 'E') || !big.flush())
      GTEST_SKIP() << "the file system holds no sparse file of 5 GB";
  }
  open_record_channel("BIG.INP", 1, 1);
  EXPECT_EQ(channel_length(1), size);
  read_record(1, size);
  EXPECT_EQ(record_buffer_byte(), 'E');
  read_record(1, size - 1);
  EXPECT_EQ(record_buffer_byte(), 0);
  EXPECT_EQ(end_of_channel(1), 0);
  read_record(1, size + 1);
  EXPECT_EQ(end_of_channel(1), -1);
  close_channels({1});
}

// Names that differ only in letter case reach one file.
TEST(ChannelsTest, LetterCaseBlindNames) {
  scratch_directory scratch;
  open_channel("O", 2, "URLTRAWL.dum");
  write_channel_bytes(2, "www.a.de\r\n");
  close_channels({2});
  open_channel("I", 1, "urltrawl.dum");
  text line;
  select_input_channel(1);
  read_line(line);
  EXPECT_EQ(line.bytes(), "www.a.de");
  EXPECT_EQ(raised_by([] { delete_file("urltrawl.dum"); }), 55);
  close_channels({1});
  delete_file("urltrawl.dum");
  EXPECT_EQ(read_file(scratch.dir.path, "URLTRAWL.dum"), "<missing>");
  EXPECT_EQ(test_support::list_dir(scratch.dir.path), std::vector<std::string>{});
}

// delete_file: resolved names, wild cards in the last part (the dir command's rules), ordinary
// files only, hidden names not searched; a match open on a channel stops it and leaves the matches
// after it.
TEST(ChannelsTest, DeleteFile) {
  scratch_directory scratch;
  const std::string& dir = scratch.dir.path;
  const struct row {
    const char* name;
    std::vector<std::string> files;  // created before; a trailing "/" makes a directory
    std::function<void()> action;
    int expected;
    std::vector<std::string> left;
  } rows[] = {
      {"missing", {"a.txt"}, [] { delete_file("b.txt"); }, 53, {"a.txt"}},
      {"empty name", {"a.txt"}, [] { delete_file(""); }, 53, {"a.txt"}},
      {"exact", {"a.txt", "b.txt"}, [] { delete_file("a.txt"); }, 0, {"b.txt"}},
      {"other case", {"URLTRAWL.OUT"}, [] { delete_file("urltrawl.out"); }, 0, {}},
      {"wild cards", {"a.tmp", "B.TMP", "c.txt"}, [] { delete_file("*.tmp"); }, 0, {"c.txt"}},
      {"question mark", {"a1.tmp", "a22.tmp"}, [] { delete_file("A?.TMP"); }, 0, {"a22.tmp"}},
      {"star dot star", {"a", "b.c", ".hidden"}, [] { delete_file("*.*"); }, 0, {".hidden"}},
      {"star dot: the names without an extension",
       {"noext", "b.c"},
       [] { delete_file("*."); },
       0,
       {"b.c"}},
      {"a question mark before the dot may take nothing",
       {"a.tmp", "a1.tmp", "a12.tmp"},
       [] { delete_file("a?.tmp"); },
       0,
       {"a12.tmp"}},
      {"no match", {"a.txt"}, [] { delete_file("*.tmp"); }, 53, {"a.txt"}},
      {"directories are not files",
       {"d.tmp/", "e.tmp"},
       [] { delete_file("*.tmp"); },
       0,
       {"d.tmp"}},
      {"a directory by name", {"d.tmp/"}, [] { delete_file("D.TMP"); }, 53, {"d.tmp"}},
      {"hidden by wild card", {".h.tmp"}, [] { delete_file("*.tmp"); }, 53, {".h.tmp"}},
      {"hidden by name", {".h.tmp"}, [] { delete_file(".h.tmp"); }, 53, {".h.tmp"}},
      {"in a subdirectory",
       {"Sub/x.TMP", "Sub/y.tmp"},
       [] { delete_file("sub\\X.tmp"); },
       0,
       {"Sub"}},
      {"wild card in a directory", {"Sub/a.tmp"}, [] { delete_file("su?\\a.tmp"); }, 64, {"Sub"}},
      {"open on a channel",
       {"URLTRAWL.DUM"},
       [] {
         open_channel("O", 2, "urltrawl.dum");
         delete_file("Urltrawl.Dum");
       },
       55,
       {"urltrawl.dum"}},
      {"open match stops, later ones stay",
       {"a.tmp", "b.tmp", "c.tmp"},
       [] {
         open_channel("I", 1, "b.tmp");
         delete_file("*.TMP");
       },
       55,
       {"b.tmp", "c.tmp"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const auto& f : r.files) {
      if (f.back() == '/')
        std::filesystem::create_directory(test_support::path_of(dir + "/" + f));
      else
        write_file(dir, f, "x");
    }
    EXPECT_EQ(raised_by(r.action), r.expected);
    close_all_channels();
    EXPECT_EQ(test_support::list_dir(dir), r.left);
    // Out of the folder first: Windows removes no current directory.
    std::filesystem::current_path(test_support::path_of(dir).parent_path());
    std::filesystem::remove_all(test_support::path_of(dir));
    ASSERT_TRUE(std::filesystem::create_directory(test_support::path_of(dir)));
    std::filesystem::permissions(test_support::path_of(dir), std::filesystem::perms::owner_all);
    std::filesystem::current_path(test_support::path_of(dir));
  }
}

// A write-out that the system cuts short (the file size limit standing in for
// a full disk) closes the channel and raises 61; what was written before stays.
TEST(ChannelsTest, FullDiskOnWriteOut) {
#ifdef _WIN32
  GTEST_SKIP() << "needs an rlimit (file size) in a forked child";
#else
  scratch_directory scratch;
  const std::string& dir = scratch.dir.path;
  std::string bytes;
  for (int i = 0; i < 2000; ++i)
    bytes += static_cast<char>('a' + i % 26);
  write_file(dir, "full.dum", "old");
  const int status = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
    open_channel("O", 2, "full.dum");
    const int number = raised_by([&] { write_channel_bytes(2, bytes); });
    if (channel_is_open(2)) return 101;
    return number;
  });
  EXPECT_EQ(status, 61);
  EXPECT_EQ(read_file(dir, "full.dum"), bytes.substr(0, 1000));

  // Closing every channel: each is closed, the first failure raised after.
  const int close_status = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
    open_channel("O", 2, "two.dum");
    open_channel("O", 3, "three.dum");
    open_channel("I", 4, "full.dum");
    write_channel_bytes(2, bytes.substr(0, 300));
    write_channel_bytes(3, bytes.substr(0, 300));
    const int number = raised_by([] { close_all_channels(); });
    for (int channel = 1; channel <= 255; ++channel)
      if (channel_is_open(channel)) return 101;
    return number;
  });
  EXPECT_EQ(close_status, 61);
  EXPECT_EQ(read_file(dir, "two.dum"), bytes.substr(0, 100));
  EXPECT_EQ(read_file(dir, "three.dum"), bytes.substr(0, 100));
#endif
}

// Without a free file handle an open fails as the "any other failure" row says.
TEST(ChannelsTest, NoFreeFileHandle) {
#ifdef _WIN32
  GTEST_SKIP() << "needs an rlimit (descriptors) in a forked child";
#else
  scratch_directory scratch;
  write_file(scratch.dir.path, "there.txt", "x");
  const struct row {
    const char* name;
    std::function<void()> action;
    int expected;
  } rows[] = {
      {"input", [] { open_channel("I", 1, "there.txt"); }, 53},
      {"output", [] { open_channel("O", 1, "there.txt"); }, 67},
      {"record", [] { open_record_channel("there.txt", 1, 1); }, 75},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(in_child([&] {
                const rlimit limit{64, 64};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 100;
                while (::dup(0) >= 0) {
                }
                return raised_by(r.action);
              }),
              r.expected);
  }
#endif
}

// A FIFO named like a work file never holds an open up: input and record
// mode refuse it, output mode replaces it with a regular file.
TEST(ChannelsTest, FifoDoesNotHang) {
#ifdef _WIN32
  GTEST_SKIP() << "a FIFO (mkfifo), which Windows has not";
#else
  scratch_directory scratch;
  ASSERT_EQ(::mkfifo("URLTRAWL.dum", 0644), 0);
  EXPECT_EQ(in_child([] { return raised_by([] { open_channel("I", 1, "urltrawl.dum"); }); }), 75);
  EXPECT_EQ(in_child([] { return raised_by([] { open_record_channel("urltrawl.dum", 1, 1); }); }),
            75);
  EXPECT_EQ(in_child([] { return raised_by([] { open_channel("O", 2, "urltrawl.dum"); }); }), 0);
  struct stat status {};
  ASSERT_EQ(::lstat("urltrawl.dum", &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(test_support::list_dir(scratch.dir.path), std::vector<std::string>{"urltrawl.dum"});
#endif
}

// Refusals for lack of access, run as an unprivileged user (root passes
// every permission check): read-only files and a read-only directory.
TEST(ChannelsTest, AccessRefused) {
#ifdef _WIN32
  GTEST_SKIP()
      << "a file of another user (chown) and the modes of POSIX, read by nobody in a forked child";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "a file must belong to another user (chown): needs root";
  scratch_directory scratch;
  const std::string& dir = scratch.dir.path;
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  write_file(dir, "ReadOnly.txt", "read me\r\n");
  ASSERT_EQ(::chmod((dir + "/ReadOnly.txt").c_str(), 0444), 0);
  // The run reads only its own files: the read-only one belongs to nobody.
  ASSERT_EQ(::chown((dir + "/ReadOnly.txt").c_str(), nobody, nobody), 0);
  write_file(dir, "secret.txt", "no\r\n");
  ASSERT_EQ(::chmod((dir + "/secret.txt").c_str(), 0000), 0);
  write_file(dir, "Locked/inside.tmp", "x");
  write_file(dir, "Locked/other.tmp", "y");
  ASSERT_EQ(::chmod((dir + "/Locked/inside.tmp").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((dir + "/Locked/other.tmp").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((dir + "/Locked").c_str(), 0555), 0);

  const struct row {
    const char* name;
    std::function<int()> action;
    int expected;
  } rows[] = {
      {"output over a read-only file",
       [] { return raised_by([] { open_channel("O", 2, "readonly.txt"); }); }, 75},
      {"input of an unreadable file",
       [] { return raised_by([] { open_channel("I", 1, "SECRET.TXT"); }); }, 75},
      {"output in a read-only directory",
       [] { return raised_by([] { open_channel("O", 2, "locked\\new.dum"); }); }, 75},
      {"record: missing file in a read-only directory",
       [] { return raised_by([] { open_record_channel("locked\\new.inp", 1, 1); }); }, 75},
      {"record: a read-only file opens and reads",
       [] {
         open_record_channel("READONLY.TXT", 1, 1);
         read_record(1, 3);
         if (record_buffer_byte() != 'a') return 100;
         read_record(1, 10);
         return record_buffer_byte() == 0 && end_of_channel(1) == -1 ? 0 : 101;
       },
       0},
      {"record: an unreadable file",
       [] { return raised_by([] { open_record_channel("secret.txt", 1, 1); }); }, 75},
      {"delete in a read-only directory",
       [] { return raised_by([] { delete_file("LOCKED/Inside.tmp"); }); }, 75},
      {"delete by wild card in a read-only directory",
       [] { return raised_by([] { delete_file("locked/*.tmp"); }); }, 75},
      {"output over a file in a read-only directory: it cannot be replaced",
       [] { return raised_by([] { open_channel("O", 2, "locked/inside.tmp"); }); }, 75},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(as_unprivileged(dir, r.action), r.expected)
        << "201: the child could not become nobody; 202: nobody cannot reach " << dir;
  }
  EXPECT_EQ(read_file(dir, "Locked/inside.tmp"), "x");
  EXPECT_EQ(read_file(dir, "Locked/other.tmp"), "y");
  EXPECT_EQ(test_support::list_dir(dir + "/Locked"),
            (std::vector<std::string>{"inside.tmp", "other.tmp"}));
#endif
}

}  // namespace
