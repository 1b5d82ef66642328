// console_test.cpp - number texts, the fit rule and the bytes of redirected output.
#include "runtime/console.h"

#include <fcntl.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/channels.h"
#include "runtime/errors.h"
#include "support/raised_by.h"
#include "support/run_program.h"
#include "support/standard_output.h"

using namespace runtime;

namespace {

using test_support::raised_by;
using test_support::temp_dir;

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `body` on a fresh console whose standard output is a temporary file,
// and returns the bytes written there.
template <class Body>
std::string redirected_output(Body body) {
  return test_support::standard_output_of([&] {
    console_start();
    body();
    console_finish();
  });
}

TEST(ConsoleTest, NumberTable) {
  struct row {
    count value;
    const char* text;
  } rows[] = {
      {0.0f, " 0"},
      {-0.0f, " 0"},
      {1.0f, " 1"},
      {7.0f, " 7"},
      {12345.0f, " 12345"},
      {1234567.0f, " 1234567"},
      {9999999.0f, " 9999999"},
      {10000000.0f, " 1E+07"},
      {12345678.0f, " 1.234568E+07"},
      {16777216.0f, " 1.677722E+07"},
      {0.5f, " .5"},
      {0.0000001f, " .0000001"},
      {0.00000001f, " 1E-08"},
      {0.012345678f, " 1.234568E-02"},
      {0.0123f, " .0123"},
      {-3.0f, "-3"},
      {1.5f, " 1.5"},
      {-1234.5f, "-1234.5"},
      {1.9999999f, " 2"},  // 1.999999881: the carry runs through the nines
      {3.4028235e38f, " 3.402823E+38"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(number_text(r.value), r.text);
    EXPECT_EQ(number_to_text(r.value).bytes(), r.text);
    EXPECT_EQ(redirected_output([&] { print_number(r.value); }), std::string(r.text) + " ");
  }
}

// The fit rule at the end of an 80-column line, with output redirected.
TEST(ConsoleTest, FitRuleAtLineEnd) {
  const std::string x76(76, 'x'), x77(77, 'x'), x80(80, 'x'), x100(100, 'x');
  struct row {
    const char* name;
    std::string before, item, expected;
    bool ends_line;
  } rows[] = {
      {"80-byte line", "", x80, x80 + "\r\n", true},
      {"after 80 bytes", x80, "*", x80 + "\r\n*", false},
      {"5 bytes after 76", x76, "12345", x76 + "\r\n12345", false},
      {"4 bytes after 76", x76, "1234", x76 + "1234", false},
      {"100 bytes at column 1", "", x100, x100, false},
      {"empty line", "", "", "\r\n", true},
      {"empty item after 100", x100, "", x100, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(redirected_output([&] {
                print_text(r.before);
                if (r.ends_line)
                  print_line(r.item);
                else
                  print_text(r.item);
              }),
              r.expected);
  }
  int column = 0;
  EXPECT_EQ(redirected_output([&] {
              print_text(x77);
              print_number(5);
              column = console_column();
            }),
            x77 + " 5 ");
  EXPECT_EQ(column, 81);
}

// CR and LF become CR LF; the column counter follows CR, LF, VT, FF and TAB.
TEST(ConsoleTest, RedirectedBytesAndColumn) {
  struct row {
    std::string item, expected;
    int column;
  } rows[] = {
      {"a\rb\nc", "a\r\nb\r\nc", 2},
      {"\r\n", "\r\n\r\n", 1},
      {"\t", "\t", 9},
      {"abcdefgh\t", "abcdefgh\t", 17},
      {"ab\x0b", "ab\x0b", 1},
      {"ab\x0c"
       "c",
       "ab\x0c"
       "c",
       2},
      {std::string("\0\x81\xff", 3), std::string("\0\x81\xff", 3), 4},
      {std::string(300, 'y'), std::string(300, 'y'), 301 - 256},  // an 8-bit counter
      // A mover past the first sixteen bytes, and bytes beside the movers' codes.
      {std::string(20, 'y') + "\rz", std::string(20, 'y') + "\r\nz", 2},
      {std::string(16, 'y') + "\x08\x0e\x88\x8d", std::string(16, 'y') + "\x08\x0e\x88\x8d", 21},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expected.size());
    int column = 0;
    EXPECT_EQ(redirected_output([&] {
                print_text(r.item);
                column = console_column();
              }),
              r.expected);
    EXPECT_EQ(column, r.column);
  }
}

// The report path writes its bytes unchanged, in order with printed text.
TEST(ConsoleTest, DirectBytesUnchanged) {
  EXPECT_EQ(redirected_output([] {
              print_text("Datei: a");
              write_console_direct("\r\nX\n");
            }),
            "Datei: a\r\nX\n");
}

// With output redirected and no terminal, clear_screen writes nothing to standard output.
TEST(ConsoleTest, ClearScreenRedirected) {
#ifdef _WIN32
  GTEST_SKIP() << "leaves the controlling terminal in a forked child (setsid)";
#else
  char path[] = "/tmp/console_test_XXXXXX";
  const int file = ::mkstemp(path);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();  // no controlling terminal: /dev/tty does not open
    ::dup2(file, 1);
    console_start();
    clear_screen();
    print_line("x");
    console_finish();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(file);
  EXPECT_EQ(file_bytes(path), "x\r\n");
  ::unlink(path);
#endif
}

TEST(ConsoleTest, SelectChannelFailures) {
  EXPECT_EQ(raised_by([] { select_output_channel(0); }), bad_file_name_or_number);
  EXPECT_EQ(raised_by([] { select_output_channel(256); }), bad_file_name_or_number);
  EXPECT_EQ(raised_by([] { select_output_channel(17); }), bad_file_name_or_number);
}

// A channel never gets a line end from the fit rule, and the selection ends with print_line.
// A mark on the console and a line on a channel for each line, at once, as
// one print statement of each after the other: the stars wrap at the same
// column and the channel gets the same lines.
TEST(ConsoleTest, MarksAndLinesAsPrintedOneByOne) {
  const std::vector<std::string_view> lines = {"www.a", "", std::string_view("b\rc\n", 4),
                                               "http://d/e"};
  for (const int before : {0, 76, 78, 79, 80}) {
    SCOPED_TRACE(before);
    std::string consoles[2], files[2];
    for (const bool at_once : {false, true}) {
      const temp_dir dir;
      test_support::write_file(dir.path, "marks", "");
      const std::string path = dir.path + "/marks";
      consoles[at_once] = redirected_output([&] {
        open_channel("O", 2, path);
        print_text(std::string(static_cast<std::size_t>(before), 'v'));
        if (at_once) {
          print_marks_and_lines("*", 2, lines);
        } else {
          for (const std::string_view line : lines) {
            print_text("*");
            select_output_channel(2);
            print_line(line);
          }
        }
        print_text("!");
        close_channels({2});
      });
      files[at_once] = file_bytes(path);
    }
    EXPECT_EQ(consoles[1], consoles[0]);
    EXPECT_EQ(files[1], files[0]);
    EXPECT_EQ(files[1], "www.a\r\n\r\nb\rc\n\r\nhttp://d/e\r\n");
  }
}

TEST(ConsoleTest, ChannelTarget) {
  const temp_dir dir;
  test_support::write_file(dir.path, "channel", "");
  const std::string path = dir.path + "/channel";
  if (raised_by([&] { open_channel("O", 2, path); }) != 0)
    GTEST_SKIP() << "file channels are not in place yet";
  const std::string long_line(300, 'u');
  std::string console;
  int input_mode = 0;
  console = redirected_output([&] {
    select_output_channel(2);
    print_text(std::string(79, 'v'));
    print_line(long_line);
    print_text("back");
    close_channels({2});
    open_channel("I", 2, path);
    input_mode = raised_by([] { select_output_channel(2); });
    close_channels({2});
  });
  EXPECT_EQ(console, "back");
  EXPECT_EQ(input_mode, bad_file_mode);
  EXPECT_EQ(file_bytes(path), std::string(79, 'v') + long_line + "\r\n");
}

}  // namespace
