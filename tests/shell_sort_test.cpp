// shell_sort_test.cpp - sort: byte order, line ends, empty input, duplicates, long lines.
#ifndef _WIN32
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/marks.h"
#include "runtime/system.h"
#include "runtime/termination.h"
#include "shell/commands.h"
#include "shell_fixture.h"
#include "support/helper_signals.h"

using namespace shell_test;

namespace {

// Compares two outputs by their first difference: a report of megabytes of
// lines would take more memory than the test may have.
void expect_same_bytes(const std::string& actual, const std::string& expected) {
  const auto differ = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const std::size_t at = static_cast<std::size_t>(differ.first - actual.begin());
  EXPECT_TRUE(actual == expected) << "sizes " << actual.size() << " and " << expected.size()
                                  << ", first difference at byte " << at << ": "
                                  << testing::PrintToString(actual.substr(at, 40)) << " against "
                                  << testing::PrintToString(expected.substr(at, 40));
}

// Holds sort's bytes of a part for its scope (0 leaves the default), then
// puts the default back.
struct sort_parts_of {
  explicit sort_parts_of(std::size_t bytes) {
    if (bytes) shell::set_sort_run_bytes(bytes);
  }
  ~sort_parts_of() { shell::set_sort_run_bytes(std::size_t{64} << 20); }
  sort_parts_of(const sort_parts_of&) = delete;
  sort_parts_of& operator=(const sort_parts_of&) = delete;
};

// The sizes of a part that the sorts below are run with: the default, where
// these inputs are sorted whole in memory, and parts of a few bytes (a part
// for nearly every line, a line longer than a part, a part that ends between
// CR and LF) and of 64 KiB (many runs, merged in more than one pass).
constexpr std::size_t part_sizes[] = {0, 1, 7, 64 << 10};

TEST(ShellSortTest, OrdersLines) {
  const std::string long_line(9 << 20, 'm');  // past the length an index entry holds itself
  // An input of two pieces whose nominal border falls between a CR and its LF.
  std::string many_same_lines;
  for (int i = 0; i < 1 << 18; ++i)
    many_same_lines += "aaaaaaaaaaaaaa\r\n";
  const std::string piece_border_in_line_end = std::string(32, 'b') + "\r\n" + many_same_lines;
  struct row {
    const char* name;
    std::string input, expected;
  } rows[] = {
      {"byte value, capitals first", "b\r\na\r\nB\r\n", "B\r\na\r\nb\r\n"},
      {"a shorter prefix first", "ab\r\na\r\n", "a\r\nab\r\n"},
      {"LF, CR and CR LF all end lines", "c\rb\na\r\n", "a\r\nb\r\nc\r\n"},
      {"CR CR and LF CR are two ends each", "a\r\rb\n\rc", "\r\n\r\na\r\nb\r\nc\r\n"},
      {"a last line without an end", "b\na", "a\r\nb\r\n"},
      {"empty input", "", ""},
      {"empty lines first", "x\n\n\n", "\r\n\r\nx\r\n"},
      {"duplicates next to one another",
       "http://x1\r\nwww.x2\r\nhttp://x1\r\nftp://x3\r\nwww.x2\r\n",
       "ftp://x3\r\nhttp://x1\r\nhttp://x1\r\nwww.x2\r\nwww.x2\r\n"},
      {"bytes above 0x7F after ASCII", "\x84\r\nz\r\n", "z\r\n\x84\r\n"},
      {"NUL inside a line", std::string("a\0b\na\n", 6), std::string("a\r\na\0b\r\n", 8)},
      {"a very long line", "z\n" + long_line + "\na\n", "a\r\n" + long_line + "\r\nz\r\n"},
      {"a piece border between CR and LF", piece_border_in_line_end,
       many_same_lines + std::string(32, 'b') + "\r\n"},
  };
  for (const std::size_t part : part_sizes) {
    const sort_parts_of parts(part);
    for (const auto& r : rows) {
      // Parts of a few bytes only for the short inputs: a file each.
      if (part != 0 && part < 1024 && r.input.size() > 4096) continue;
      SCOPED_TRACE(std::string(r.name) + ", parts of " + std::to_string(part) + " bytes");
      scratch_directory scratch;
      write_file("urltrawl.dum", r.input);
      const command_outcome outcome = run("sort <urltrawl.dum >urltrawl.out");
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.errors, "");
      expect_same_bytes(read_file("urltrawl.out"), r.expected);
      // The runs leave nothing behind in the folder.
      EXPECT_EQ(test_support::list_dir("."), (std::vector<std::string>{"urltrawl.dum", "urltrawl.out"}));
    }
  }
}

// The lines of `input` as sort takes them: each ended by CR LF, LF or CR,
// the last one also by the end of the input.
std::vector<std::string> lines_of(const std::string& input) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < input.size()) {
    const std::size_t end = std::min(input.find('\r', at), input.find('\n', at));
    if (end == std::string::npos) {
      lines.push_back(input.substr(at));
      break;
    }
    lines.push_back(input.substr(at, end - at));
    at = end + (input.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return lines;
}

// Many lines come out as a plain sort of the same lines gives them: enough
// that they are indexed and sorted on other threads too, also when most of
// them are one line, which then fills one of the ranges the lines are cut
// into alone, and with every kind of line end and empty lines, where the
// input is cut into pieces at line beginnings.
TEST(ShellSortTest, AgreesWithPlainSortOnManyLines) {
  std::mt19937 random(7);
  const auto random_line = [&random] {
    std::string line = "http://";
    for (int k = static_cast<int>(random() % 12); k >= 0; --k)
      line += random() % 16 ? static_cast<char>('a' + random() % 4) : '\0';
    return line;
  };
  const char* const all_ends[] = {"\n", "\r\n", "\r", "\n\r", "\r\r"};
  struct row {
    const char* name;
    int count;
    int one_line_in;   // every so many lines are the same line
    int kinds_of_end;  // the first so many of all_ends
  } rows[] = {{"random short lines", 400000, 0, 2},
              {"mostly one line", 200000, 50, 2},
              {"every kind of line end", 400000, 0, 5},
              // A range of more bytes than one thread puts together is written line by line.
              {"one line filling a range of 18 MB", 1100000, 1000, 2}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string input;
    for (int i = 0; i < r.count; ++i) {
      input += r.one_line_in && i % r.one_line_in != 0 ? "http://www.same/" : random_line();
      input += all_ends[random() % r.kinds_of_end];
    }
    std::vector<std::string> lines = lines_of(input);
    std::sort(lines.begin(), lines.end());
    std::string expected;
    for (const std::string& line : lines)
      expected += line + "\r\n";
    // Whole in memory; in parts sorted on threads and merged in one pass;
    // in more parts than one merge takes.
    for (const std::size_t part : {std::size_t{0}, std::size_t{1} << 20, std::size_t{40000}}) {
      SCOPED_TRACE("parts of " + std::to_string(part) + " bytes");
      const sort_parts_of parts(part);
      scratch_directory scratch;
      write_file("urltrawl.dum", input);
      EXPECT_EQ(run("sort <urltrawl.dum >urltrawl.out").status, 0);
      expect_same_bytes(read_file("urltrawl.out"), expected);
    }
  }
}

// The threads a sort starts take no signal: a break reaches the run's
// thread. Inputs of a size sorted in large parts on threads, and of one
// sorted by ranges; each sorted until the watcher saw a helper.
TEST(ShellSortTest, ThreadsOfASortTakeNoSignal) {
  if (test_support::on_windows)
    GTEST_SKIP() << "signals to the helper threads, which Windows has not";
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: no helpers";
  for (const int count : {60000, 300000}) {
    SCOPED_TRACE(std::to_string(count) + " lines");
    scratch_directory scratch;
    std::string input;
    for (int i = 0; i < count; ++i)
      input += "http://www.x" + std::to_string(i * 7919LL % 300007) + "/p\r\n";
    write_file("urltrawl.dum", input);
    test_support::helper_signals seen;
    for (int attempt = 0; attempt < 50 && seen.helpers_seen == 0; ++attempt) {
      seen = test_support::signal_helpers_during(
          [] { EXPECT_EQ(run("sort <urltrawl.dum >urltrawl.out").status, 0); });
    }
    EXPECT_GT(seen.helpers_seen, 0);
    EXPECT_EQ(seen.taken_on_helpers, 0);
  }
}

// A break while many lines are sorted on threads and written range by
// range ends the sort with its message, at whatever step it arrives, and
// leaves lines of the sorted output from its beginning, whole, or none.
TEST(ShellSortTest, BreakWhileManyLinesAreSorted) {
  std::string input, sorted;
  std::vector<std::string> lines;
  for (int i = 0; i < 300000; ++i)
    lines.push_back("http://www.x" + std::to_string(i * 7919LL % 300007) + "/p");
  for (const std::string& line : lines)
    input += line + "\r\n";
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines)
    sorted += line + "\r\n";
  runtime::install_break_handlers();
  // Whole in memory, and in parts written aside and merged.
  for (const std::size_t part : {std::size_t{0}, std::size_t{256} << 10})
  for (const int after_us : {0, 500, 1000, 2000, 4000, 8000, 16000}) {
    SCOPED_TRACE("break after " + std::to_string(after_us) + " microseconds, parts of " +
                 std::to_string(part) + " bytes");
    const sort_parts_of parts(part);
    scratch_directory scratch;
    write_file("urltrawl.dum", input);
    std::thread breaker([after_us] {
      std::this_thread::sleep_for(std::chrono::microseconds(after_us));
#ifdef _WIN32
      // What the console control handler does for Ctrl+C
      // (tests/win32/marks_test.cpp sends it a real one).
      platform::break_mark.store(1);
#else
      ::kill(::getpid(), SIGINT);
#endif
    });
    const command_outcome outcome = run("sort <urltrawl.dum >urltrawl.out");
    breaker.join();
    const std::string output = read_file("urltrawl.out");
    if (outcome.status == 0) {
      expect_same_bytes(output, sorted);
    } else {
      EXPECT_EQ(outcome.status, 1);
      EXPECT_NE(outcome.errors.find("Abbruch des Befehls sort"), std::string::npos)
          << outcome.errors;
      EXPECT_TRUE(output.empty() || output.ends_with("\r\n"));
      expect_same_bytes(output, sorted.substr(0, output.size()));
    }
    runtime::clear_marks();
  }
}

// A sort that fails returns the error number that ends the run: a write
// past the file size limit (a full disk), an input that is not the run's own
// regular file (a link, a FIFO: refused at once), a parameter it does not take.
TEST(ShellSortTest, Failures) {
  struct row {
    const char* name;
    std::string command;
    void (*make_input)();
    long size_limit;  // RLIMIT_FSIZE for the command, -1 for none
    int status;
    std::string message;
    std::size_t part = 0;  // sort's bytes of a part, 0 for the default
  } rows[] = {
      {"the output past the file size limit", "sort <urltrawl.dum >urltrawl.out",
       [] { write_file("urltrawl.dum", std::string(3000, 'x') + "\r\n" + std::string(3000, 'y')); },
       4096, 61, "Fehler beim Schreiben der Ausgabe von sort"},
      {"a large output past the file size limit", "sort <urltrawl.dum >urltrawl.out",
       [] {
         std::string lines;
         for (int i = 0; i < 400000; ++i)
           lines += "http://www.x" + std::to_string(i) + "\r\n";
         write_file("urltrawl.dum", lines);
       },
       3 << 20, 61, "Fehler beim Schreiben der Ausgabe von sort"},
      {"a part written aside past the file size limit", "sort <urltrawl.dum >urltrawl.out",
       [] {
         std::string lines;
         for (int i = 0; i < 400000; ++i)
           lines += "http://www.x" + std::to_string(i) + "\r\n";
         write_file("urltrawl.dum", lines);
       },
       1 << 20, 61, "Fehler beim Schreiben einer Zwischendatei von sort", std::size_t{2} << 20},
      {"the merged output past the file size limit", "sort <urltrawl.dum >urltrawl.out",
       [] {
         std::string lines;
         for (int i = 0; i < 400000; ++i)
           lines += "http://www.x" + std::to_string(i) + "\r\n";
         write_file("urltrawl.dum", lines);
       },
       3 << 20, 61, "Fehler beim Schreiben der Ausgabe von sort", std::size_t{1} << 20},
      {"an input that is a link", "sort <urltrawl.dum >urltrawl.out",
       [] {
         write_file("other.txt", "b\r\na\r\n");
#ifndef _WIN32
         (void)!::symlink("other.txt", "urltrawl.dum");
#endif
       },
       -1, 75, "Eingabedatei kann nicht gelesen werden: urltrawl.dum"},
      {"an input that is a FIFO", "sort <urltrawl.dum >urltrawl.out",
       [] {
#ifndef _WIN32
         (void)!::mkfifo("urltrawl.dum", 0600);
#endif
       },
       -1, 75,
       "Eingabedatei kann nicht gelesen werden: urltrawl.dum"},
      {"a parameter", "sort /r <urltrawl.dum >urltrawl.out",
       [] { write_file("urltrawl.dum", "a\r\n"); }, -1, 5,
       "Ung\x81ltiger Parameter f\x81r sort: /r"},
  };
#ifndef _WIN32
  ::signal(SIGXFSZ, SIG_IGN);
#endif
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Windows has no file size limit, and the link and the FIFO (75) are POSIX's.
    if (test_support::on_windows && (r.size_limit >= 0 || r.status == 75)) continue;
    const sort_parts_of parts(r.part);
    scratch_directory scratch;
    r.make_input();
    const command_outcome outcome = [&] {
      const file_size_limit limit(r.size_limit);
      return run(r.command);
    }();
    EXPECT_EQ(outcome.status, r.status);
    EXPECT_NE(outcome.errors.find(r.message), std::string::npos) << outcome.errors;
  }
}

// A disk that fills while the parts of a large input are written aside:
// the sort ends with 61 and its message, and the parts written so far take
// no room afterwards, nor any name in the folder. Needs a small file system
// of its own: a tmpfs mounted on a folder of the scratch directory.
TEST(ShellSortTest, DiskFullWhilePartsAreWrittenAside) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a tmpfs mounted on a folder";
#else
  scratch_directory scratch;
  ASSERT_EQ(::mkdir("disk", 0700), 0);
  if (::mount("tmpfs", "disk", "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_EQ(::chdir("disk"), 0);
  std::string lines;
  for (int i = 0; i < 150000; ++i)
    lines += "http://www.x" + std::to_string(i * 7919LL % 150001) + "\r\n";  // about 3 MB
  write_file("urltrawl.dum", lines);
  struct statvfs before {};
  ASSERT_EQ(::statvfs(".", &before), 0);
  command_outcome outcome;
  {
    const sort_parts_of parts(256 << 10);
    outcome = run("sort <urltrawl.dum >urltrawl.out");
  }
  struct statvfs after {};
  ASSERT_EQ(::statvfs(".", &after), 0);
  const std::vector<std::string> names = test_support::list_dir(".");
  ASSERT_EQ(::chdir(".."), 0);
  ::umount("disk");
  EXPECT_EQ(outcome.status, 61);
  EXPECT_NE(outcome.errors.find("Fehler beim Schreiben einer Zwischendatei von sort"), std::string::npos)
      << outcome.errors;
  EXPECT_EQ(names, (std::vector<std::string>{"urltrawl.dum", "urltrawl.out"}));
  EXPECT_EQ(after.f_bfree, before.f_bfree);
#endif
}

// An input of many more parts than one merge takes needs no more
// descriptors than one merge: with 70 descriptors to spare, 150 parts are
// sorted (they were all open at once, and the 71st part failed).
TEST(ShellSortTest, ManyPartsWithFewDescriptors) {
#ifdef _WIN32
  GTEST_SKIP() << "needs an rlimit (descriptors), which Windows has not";
#else
  scratch_directory scratch;
  std::string input, expected;
  std::vector<std::string> lines;
  for (int i = 0; i < 400000; ++i)
    lines.push_back("http://www.x" + std::to_string(i * 7919LL % 400009));
  for (const std::string& line : lines)
    input += line + "\n";
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines)
    expected += line + "\r\n";
  write_file("urltrawl.dum", input);
  int open_now = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++open_now;
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  command_outcome outcome;
  {
    const sort_parts_of parts(40000);
    rlimit few = saved;
    few.rlim_cur = static_cast<rlim_t>(open_now + 70);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    outcome = run("sort <urltrawl.dum >urltrawl.out");
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  expect_same_bytes(read_file("urltrawl.out"), expected);
#endif
}

// The parts written aside are files of the sort's own: without a name in
// the folder, readable and writable by their owner alone.
TEST(ShellSortTest, PartsWrittenAsideHaveNoNameAndNoOtherReader) {
#ifdef _WIN32
  GTEST_SKIP() << "a file without a name and the modes of POSIX; Windows's scratch files need a "
                  "case of their own";
#else
  scratch_directory scratch;
  int error = 0;
  const runtime::owned_fd part = runtime::create_scratch_file(error);
  ASSERT_TRUE(part) << error;
  struct stat status {};
  ASSERT_EQ(::fstat(part.get(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07077, 0u);
  EXPECT_EQ(status.st_nlink, 0u);
  EXPECT_TRUE(test_support::list_dir(".").empty());
#endif
}

}  // namespace
