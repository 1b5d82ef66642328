// run_ends_test.cpp - whole runs that end early: breaks and signals during commands and hangs,
// closed standard descriptors, tight memory, a full disk.
#include <fcntl.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/statvfs.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/run_program.h"

using namespace test_support;

namespace {
#ifndef _WIN32

constexpr std::string_view interrupted = "*Unterbrochen*";
constexpr std::string_view report_tail =
    " in Zeile Keine Zeilennummer in Modul URLTRAWL an Adresse ";
constexpr int killed_by_guard = 128 + SIGKILL;

// Returns `count` distinct URLs of 11 bytes, each followed by a blank.
std::string page_of_urls(int count, int first = 100000) {
  std::string page;
  for (int i = 0; i < count; ++i)
    page += "www.a" + std::to_string(first + i) + " ";
  return page;
}

// Writes an executable shell script `name` into `dir`; returns its path.
std::string write_script(const std::string& dir, const std::string& name, const std::string& body) {
  write_file(dir, name, "#!/bin/sh\n" + body);
  const std::string path = dir + "/" + name;
  ::chmod(path.c_str(), 0755);
  return path;
}

std::size_t count_of(const std::string& haystack, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++count;
  return count;
}

// A run that a break or a signal ends while a command runs or while it
// hangs: "*Unterbrochen*" is its last output and its exit status 130 (or,
// where `status` says -1, any end but the guard's kill), and the output
// before it ends with `before`.
struct signal_case {
  const char* name;
  std::function<void(const std::string& dir, run_options& options)> setup;
  std::vector<std::string> args;
  int status;
  std::string before;  // the output right before "*Unterbrochen*"
};

#endif
TEST(RunEndsTest, SignalsEndTheRun) {
#ifdef _WIN32
  GTEST_SKIP() << "sends the run signals, which Windows has not";
#else
  std::vector<int> held;  // descriptors the test holds for a case, closed after it
  const signal_case cases[] = {
      {"break during the built-in sort: the run ends there, the dump stays",
       [](const std::string& dir, run_options& options) {
         for (int i = 0; i < 8; ++i)
           write_file(dir, "p" + std::to_string(i) + ".htm", page_of_urls(50000, 100000 * i));
         options.signal_after = "Insgesamt";
         options.signal_number = SIGINT;
       },
       {"p*.htm"},
       130,
       "\r\nInsgesamt 400000  URls. \r\n"},
      {"SIGTERM during the built-in copy: the console showed the file before the copy",
       [&](const std::string& dir, run_options& options) {
         write_file(dir, "big.htm", "");
         ASSERT_EQ(::truncate((dir + "/big.htm").c_str(), 128 << 20), 0);
         options.signal_after = "Datei: big.htm";
         options.signal_number = SIGTERM;
       },
       {"big.htm"},
       130,
       "Datei: big.htm"},
      {"a COMSPEC program ended by SIGINT is a break for the run",
       [](const std::string& dir, run_options& options) {
         options.env["COMSPEC"] = write_script(dir, "processor", "kill -INT $$\n");
       },
       {"*.htm"},
       130,
       "\x22*.htm\x22 werden untersucht.\r\n"},
      {"SIGTERM while a COMSPEC program hangs is passed on to it",
       [](const std::string& dir, run_options& options) {
         options.env["COMSPEC"] = write_script(dir, "processor", "exec sleep 600\n");
         options.signal_after = "werden untersucht.";
         options.signal_number = SIGTERM;
       },
       {"*.htm"},
       130,
       "\x22*.htm\x22 werden untersucht.\r\n"},
      {"SIGINT to the run alone while a COMSPEC program hangs",
       [](const std::string& dir, run_options& options) {
         options.env["COMSPEC"] = write_script(dir, "processor", "exec sleep 600\n");
         options.signal_after = "werden untersucht.";
         options.signal_number = SIGINT;
       },
       {"*.htm"},
       130,
       "\x22*.htm\x22 werden untersucht.\r\n"},
      {"SIGTERM while standard output is a full pipe",
       [](const std::string& dir, run_options& options) {
         write_file(dir, "a.htm", page_of_urls(100000));
         options.stdout_unread_pipe = true;
         options.signal_after_ms = 500;
         options.signal_number = SIGTERM;
       },
       {"a.htm"},
       130,
       ""},
      {"SIGINT while standard output is a pipe read late: the end still says so",
       [](const std::string& dir, run_options& options) {
         write_file(dir, "a.htm", page_of_urls(100000));
         options.stdout_read_late_ms = 300;
         options.signal_after_ms = 500;
         options.signal_number = SIGINT;
       },
       {"a.htm"},
       130,
       ""},
      {"SIGTERM while the listing is a FIFO that a silent writer holds",
       [&](const std::string& dir, run_options& options) {
         write_file(dir, "a.htm", "www.x1 \r\n");
         ::mkfifo((dir + "/URLTRAWL.dir").c_str(), 0666);
         // Held open for reading and writing by this test, which writes nothing.
         held.push_back(::open((dir + "/URLTRAWL.dir").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
         options.signal_after_ms = 500;
         options.signal_number = SIGTERM;
       },
       {"a.htm"},
       -1,
       ""},
  };
  for (const signal_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    run_options options;
    options.kill_after_ms = 10000;
    c.setup(dir.path, options);
    const run_result result = run_urltrawl(dir.path, c.args, options);
    for (const int fd : held)
      ::close(fd);
    held.clear();
    if (c.status == -1) {
      EXPECT_NE(result.exit_status, killed_by_guard);
      continue;
    }
    EXPECT_EQ(result.exit_status, c.status) << result.output.substr(0, 300);
    if (options.stdout_unread_pipe) continue;
    const std::string expected = c.before + std::string(interrupted);
    ASSERT_GE(result.output.size(), expected.size());
    EXPECT_EQ(result.output.substr(result.output.size() - expected.size()), expected);
    if (c.args[0] == "p*.htm") {
      EXPECT_TRUE(read_file(dir.path, "URLTRAWL.dum") != "<missing>");
      EXPECT_TRUE(read_file(dir.path, "urltrawl.cgp") == "<missing>") << "results were written";
    }
  }
#endif
}

// A standard descriptor that is closed at the start takes no file of the
// run: the results are whole, the console and the listing stay apart.
TEST(RunEndsTest, ClosedStandardDescriptors) {
#ifdef _WIN32
  GTEST_SKIP() << "starts the run with standard descriptors closed";
#else
  const struct {
    const char* name;
    int closed;
  } cases[] = {{"standard input", 0}, {"standard output", 1}, {"standard error", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path, "a.htm", "www.b2 www.a1 www.b2 \r\n");
    run_options options;
    options.closed = {c.closed};
    const run_result result = run_urltrawl(dir.path, {"a.htm"}, options);
    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"),
              "[CaptorGroup]\r\nwww.a1=www.a1\r\nwww.b2=www.b2\r\n");
    EXPECT_EQ(read_file(dir.path, "starthtm.bat"), "start www.a1\r\nstart www.b2\r\n");
    if (c.closed != 1) {
      EXPECT_NE(result.output.find("Datei: a.htm*** (3)\r\n"), std::string::npos);
    }
  }
#endif
}

// Under an address-space limit the run never dies by a signal: it ends
// normally, or with error 7 (the report, or the short start-up message where
// not even the report finds memory). Limits below what the loader needs end
// with the loader's own status 127.
TEST(RunEndsTest, TightMemory) {
#ifdef _WIN32
  GTEST_SKIP() << "needs an rlimit (address space), which Windows has not";
#else
  if (under_address_sanitizer)
    GTEST_SKIP() << "the address sanitizer needs more address space than these limits";
  temp_dir dir;
  for (int i = 0; i < 20; ++i)
    write_file(dir.path, "f" + std::to_string(i) + ".htm", page_of_urls(40, 1000 * i));
  for (long kib = 5 * 1024; kib <= 9 * 1024; kib += 32) {
    SCOPED_TRACE("limit " + std::to_string(kib) + " KiB");
    run_options options;
    options.address_space_limit = kib * 1024;
    const run_result result = run_urltrawl(dir.path, {"*.htm"}, options);
    EXPECT_LT(result.exit_status, 128) << result.errors;
    if (result.exit_status == 7) {
      EXPECT_NE(result.output.find("Speicherkapazit\x84t reicht nicht aus"), std::string::npos);
    }
  }
#endif
}

// A folder of 100,000 files is listed and scanned under 80 MiB of address
// space, as when the run's thread alone read the folder: threads that read
// its entries' status would keep stacks there that the run needs later.
TEST(RunEndsTest, LargeFolderUnderAnAddressSpaceLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "needs an rlimit (address space), which Windows has not";
#else
  if (under_address_sanitizer)
    GTEST_SKIP() << "the address sanitizer needs more address space than these limits";
  temp_dir dir;
  for (int i = 0; i < 100000; ++i)
    write_file(dir.path, "h/file-with-a-longer-name-" + std::to_string(100000 + i) + ".htm",
               "www.a" + std::to_string(i) + ".x ");
  run_options options;
  options.address_space_limit = 80L * 1024 * 1024;
  const run_result result = run_urltrawl(dir.path, {"h/*"}, options);
  EXPECT_EQ(result.exit_status, 0)
      << result.output.substr(result.output.size() > 400 ? result.output.size() - 400 : 0);
#endif
}

// A full disk is reported in the file whose URLs filled it: the next file is
// not begun. The dump of a.htm (1,120 bytes) does not fit under the limit,
// a.htm itself (960 bytes) does.
TEST(RunEndsTest, FullDiskReportedInItsFile) {
#ifdef _WIN32
  GTEST_SKIP() << "needs an rlimit (file size), which Windows has not";
#else
  temp_dir dir;
  std::string page;
  for (int i = 0; i < 160; ++i)
    page += "www.a ";
  write_file(dir.path, "a.htm", page);
  write_file(dir.path, "b.htm", "www.b \r\n");
  run_options options;
  options.file_size_limit = 1000;
  const run_result result = run_urltrawl(dir.path, {"?.htm"}, options);
  EXPECT_EQ(result.exit_status, 61);
  // The report follows the stars of a.htm, before its count and the next file.
  EXPECT_EQ(count_of(result.output, "*"), 160u);
  EXPECT_NE(result.output.find("*\r\nDiskette/Festplatte voll in Zeile"), std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find("(160)"), std::string::npos);
  EXPECT_EQ(result.output.find("Datei: b.htm"), std::string::npos);
#endif
}

// Among many small files, the one whose URLs take the dump past the size
// limit shows the report: 20 dump lines of 12 bytes a file, so the 4,000th
// byte of the dump belongs to f16.htm (the listing stays under the limit); no
// file before it shows a count for URLs that never reached the disk, and no
// file after it is begun.
TEST(RunEndsTest, FullDiskReportedInTheFileOfManySmallOnes) {
#ifdef _WIN32
  GTEST_SKIP() << "needs an rlimit (file size), which Windows has not";
#else
  temp_dir dir;
  for (int f = 10; f < 50; ++f) {
    std::string page;
    for (int i = 10; i < 30; ++i)
      page += "www.f" + std::to_string(f) + "-" + std::to_string(i) + " ";
    write_file(dir.path, "f" + std::to_string(f) + ".htm", page);
  }
  run_options options;
  options.file_size_limit = 4000;
  const run_result result = run_urltrawl(dir.path, {"f*.htm"}, options);
  EXPECT_EQ(result.exit_status, 61);
  const auto report = result.output.find("Diskette/Festplatte voll in Zeile");
  ASSERT_NE(report, std::string::npos) << result.output;
  EXPECT_EQ(result.output.rfind("Datei: ", report), result.output.find("Datei: f26.htm"))
      << result.output;
  const std::string stars(20, '*');
  EXPECT_NE(result.output.find("Datei: f25.htm" + stars + " (20)"), std::string::npos);
  EXPECT_EQ(result.output.find("Datei: f26.htm" + stars + " (20)"), std::string::npos);
  EXPECT_EQ(read_file(dir.path, "URLTRAWL.dum").size(), 4000u);
#endif
}

// A disk that fills up while both result files are written: one report,
// though the second result file cannot be written out at the end either.
// Needs a small file system of its own: a tmpfs mounted on the folder.
TEST(RunEndsTest, FullDiskOneReport) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a tmpfs mounted on the folder";
#else
  temp_dir dir;
  // a.htm, its working copy, the dump and the sorted file take 64 KiB each;
  // 16 KiB are left over for the result files, whose buffers hold 64 KiB.
  if (::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=272k") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  std::string page;
  for (int i = 0; i < 2000; ++i)
    page += "www.a" + std::to_string(1000000000 + i) + "xxxxxxxxxxxxxxx ";
  write_file(dir.path, "a.htm", page);
  const run_result result = run_urltrawl(dir.path, {"a.htm"});
  const std::string dump = read_file(dir.path, "URLTRAWL.dum");
  ::umount(dir.path.c_str());
  EXPECT_EQ(result.exit_status, 61);
  EXPECT_EQ(count_of(result.output, report_tail), 1u) << result.output;
  EXPECT_EQ(dump.size(), 2000u * 32);
#endif
}

// A disk with room for the pages and one working copy: each large copy
// takes the room of the copy it replaces, which the disk must have back by
// then, whether the listed files are read ahead or each is copied.
TEST(RunEndsTest, LargeCopiesOnADiskForOneOfThem) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a tmpfs mounted on the folder";
#else
  for (const bool copy_each : {false, true}) {
    SCOPED_TRACE(copy_each ? "every file copied" : "read ahead");
    temp_dir dir;
    // Three pages of 16 MiB and a little, the copy of one, the listing,
    // the dump and the results; less than a second copy beside them.
    if (::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=66m") != 0)
      GTEST_SKIP() << "no tmpfs can be mounted here";
    for (const char* name : {"a", "b", "c"})
      write_file(dir.path, std::string("h/") + name + ".htm",
                 std::string((16 << 20) + 4096, 'x') + " www." + name + ".de ");
    run_options options;
    if (copy_each) options.env["URLTRAWL_COPY_EVERY_FILE"] = "1";
    const run_result result = run_urltrawl(dir.path, {"h/*"}, options);
    const std::string group = read_file(dir.path, "urltrawl.cgp");
    ::umount(dir.path.c_str());
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
    for (const char* name : {"a", "b", "c"})
      EXPECT_NE(result.output.find(std::string("Datei: ") + name + ".htm* (1)"), std::string::npos)
          << name;
    EXPECT_EQ(group,
              "[CaptorGroup]\r\nwww.a.de=www.a.de\r\nwww.b.de=www.b.de\r\nwww.c.de=www.c.de\r\n");
  }
#endif
}

// A command that fills the disk: the URLs of the file it copied meet the
// full disk at that file's end, as the next file's line would show them
// written. The command takes the room within moments of the file before, so
// the run may not go by the room it saw then. Tried a few times, since how
// soon the command ends is the system's.
TEST(RunEndsTest, CopyThatFillsTheDiskFailsItsOwnFile) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a tmpfs mounted on the folder";
#else
  temp_dir scripts;
  std::string listing = "\r\n Verzeichnis von h\r\n\r\n";
  for (const char* name : {"a", "b", "c"}) {
    char line[128];
    std::snprintf(line, sizeof line, "%-12s %13s  %-8s  %-5s %s.htm\r\n",
                  (std::string(1, static_cast<char>(name[0] - 32)) + "        HTM").c_str(), "1",
                  "01.01.26", "10:00", name);
    listing += line;
  }
  write_file(scripts.path, "listing", listing);
  const std::string processor = write_script(scripts.path, "processor",
                                             "case \"$2\" in\n"
                                             "  dir*) cp \"$LISTING\" URLTRAWL.dir ;;\n"
                                             "  copy*a.htm*) cp h/a.htm URLTRAWL.inp ;;\n"
                                             "  copy*b.htm*) fallocate -l \"$HOG\" hog\n"
                                             "               cp h/b.htm URLTRAWL.inp ;;\n"
                                             "  copy*c.htm*) cp h/c.htm URLTRAWL.inp ;;\n"
                                             "esac\n");
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    temp_dir dir;
    if (::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=12m") != 0)
      GTEST_SKIP() << "no tmpfs can be mounted here";
    write_file(dir.path, "h/a.htm", page_of_urls(50, 100000));
    write_file(dir.path, "h/b.htm", page_of_urls(4000, 200000));  // 52,000 bytes of dump lines
    write_file(dir.path, "h/c.htm", page_of_urls(50, 300000));
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(dir.path.c_str(), &disk), 0);
    // The hog leaves room for the listing, the dump of a.htm and the copy
    // of b.htm, and 16 KiB more: not the dump lines of b.htm.
    const long free_bytes = static_cast<long>(disk.f_bavail * disk.f_frsize);
    const long hog = free_bytes - (4 + 4 + 48 + 16) * 1024;
    run_options options;
    options.env["COMSPEC"] = processor;
    options.env["LISTING"] = scripts.path + "/listing";
    options.env["HOG"] = std::to_string(hog);
    const run_result result = run_urltrawl(dir.path, {"h/*"}, options);
    ::umount(dir.path.c_str());
    ASSERT_EQ(result.exit_status, 61) << result.output;
    ASSERT_EQ(reported_message(result.output), "Diskette/Festplatte voll");
    ASSERT_EQ(result.output.find("Datei: c.htm"), std::string::npos) << result.output;
    ASSERT_NE(result.output.find("Datei: b.htm"), std::string::npos) << result.output;
  }
#endif
}
#ifndef _WIN32

// Runs urltrawl on "h/*" in `folder` under address-space limits from
// `lowest` to `highest` MiB in steps of 2 and expects the run, once a limit
// lets it end whole, to end whole under every larger one.
void expect_whole_above_the_first_whole_limit(const std::string& folder, long lowest, long highest,
                                              const run_options& base = {}) {
  bool whole_below = false;
  for (long mib = lowest; mib <= highest; mib += 2) {
    SCOPED_TRACE("limit " + std::to_string(mib) + " MiB");
    run_options options = base;
    options.address_space_limit = mib << 20;
    const run_result result = run_urltrawl(folder, {"h/*"}, options);
    if (whole_below) {
      EXPECT_EQ(result.exit_status, 0) << reported_message(result.output);
    }
    if (result.exit_status == 0) whole_below = true;
  }
  EXPECT_TRUE(whole_below);
}

#endif
// A long file, scanned in parts on many threads where memory is not
// limited, among short ones: under a limit of the address space, once a
// limit lets the run end whole, every larger one does too, whether the
// files are read ahead or each is copied. Threads' stacks, which the C
// library keeps after the threads end, once took the room of a larger limit.
TEST(RunEndsTest, LongFileUnderLargerAddressSpaceLimits) {
#ifdef _WIN32
  GTEST_SKIP() << "needs an rlimit (address space), which Windows has not";
#else
  if (under_address_sanitizer)
    GTEST_SKIP() << "the address sanitizer needs more address space than these limits";
  temp_dir dir;
  for (int i = 0; i < 50; ++i)
    write_file(dir.path, "h/f" + std::to_string(10 + i) + ".htm", page_of_urls(40, 1000 * i));
  std::string long_page;
  for (int i = 0; i < 9000; ++i)
    long_page += std::string((i * 7919) % 3000, 'x') + " http://www.e" + std::to_string(i) +
                 ".example/" + std::string((i * 31) % 200, 'y') + " ";
  write_file(dir.path, "h/long.htm", long_page);  // 14 MiB
  for (const bool copy_each : {false, true}) {
    SCOPED_TRACE(copy_each ? "every file copied" : "read ahead");
    run_options options;
    if (copy_each) options.env["URLTRAWL_COPY_EVERY_FILE"] = "1";
    expect_whole_above_the_first_whole_limit(dir.path, 10, 100, options);
  }
#endif
}

// A dump of about 96 MB is sorted in parts written aside and merged, each
// part no larger than a quarter of the room an address-space limit leaves
// at the sort: the run ends whole under limits from 40 MB on, where a sort
// that held the whole dump (about twice its size) ended it with 7 below
// about 250 MB, and parts of a fixed size below about 170 MB, or where the
// threads' stacks took their room (176 MB).
TEST(RunEndsTest, LargeDumpSortedWithinBoundedMemory) {
#ifdef _WIN32
  GTEST_SKIP() << "needs an rlimit (address space), which Windows has not";
#else
  if (under_address_sanitizer)
    GTEST_SKIP() << "the address sanitizer needs more address space than these limits";
  temp_dir dir;
  std::string page;
  page.reserve(std::size_t{6000000} * 18);
  std::uint64_t state = 1;
  char url[32];
  for (int i = 0; i < 6000000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::snprintf(url, sizeof url, "www.a%09u.de ", static_cast<unsigned>((state >> 33) % 1000000000));
    page += url;
  }
  write_file(dir.path, "h/a.htm", page);
  page = std::string();
  for (const long mib : {40L, 176L, 250L}) {
    SCOPED_TRACE("limit " + std::to_string(mib) + " MiB");
    run_options options;
    options.address_space_limit = mib << 20;
    const run_result result = run_urltrawl(dir.path, {"h/*"}, options);
    EXPECT_EQ(result.exit_status, 0) << reported_message(result.output);
    EXPECT_NE(result.output.find(" doppelte URLs ignoriert."), std::string::npos)
        << result.output.substr(result.output.size() > 300 ? result.output.size() - 300 : 0);
  }
#endif
}

// Many files, read ahead on threads where a limit of the address space
// leaves room for them: once a limit lets the run end whole, every larger
// one does too, with the results and console of the run without a limit
// and of the run on one thread.
TEST(RunEndsTest, ManyFilesUnderLargerAddressSpaceLimits) {
#ifdef _WIN32
  GTEST_SKIP() << "needs an rlimit (address space), which Windows has not";
#else
  if (under_address_sanitizer)
    GTEST_SKIP() << "the address sanitizer needs more address space than these limits";
  temp_dir dir;
  for (int i = 0; i < 600; ++i)
    write_file(dir.path, "h/f" + std::to_string(1000 + i) + ".htm", page_of_urls(60, 37 * i));
  const run_result free_run = run_urltrawl(dir.path, {"h/*"});
  ASSERT_EQ(free_run.exit_status, 0);
  const std::string group = read_file(dir.path, "urltrawl.cgp");
  const std::string starts = read_file(dir.path, "starthtm.bat");
  run_options one_thread;
  one_thread.env["URLTRAWL_ONE_THREAD"] = "1";
  const run_result alone = run_urltrawl(dir.path, {"h/*"}, one_thread);
  EXPECT_EQ(alone.exit_status, 0);
  EXPECT_EQ(alone.output, free_run.output);
  bool whole_below = false;
  for (long mib = 10; mib <= 160; mib += 3) {
    SCOPED_TRACE("limit " + std::to_string(mib) + " MiB");
    run_options options;
    options.address_space_limit = mib << 20;
    const run_result result = run_urltrawl(dir.path, {"h/*"}, options);
    if (whole_below) {
      EXPECT_EQ(result.exit_status, 0) << reported_message(result.output);
    }
    if (result.exit_status != 0) continue;
    whole_below = true;
    EXPECT_EQ(result.output, free_run.output);
    EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"), group);
    EXPECT_EQ(read_file(dir.path, "starthtm.bat"), starts);
  }
  EXPECT_TRUE(whole_below);
#endif
}

// A dump of many lines, sorted on many threads where memory is not limited:
// under a limit of the address space, once a limit lets the run end whole,
// every larger one does too.
TEST(RunEndsTest, LongSortUnderLargerAddressSpaceLimits) {
#ifdef _WIN32
  GTEST_SKIP() << "needs an rlimit (address space), which Windows has not";
#else
  if (under_address_sanitizer)
    GTEST_SKIP() << "the address sanitizer needs more address space than these limits";
  temp_dir dir;
  std::string page;
  for (int i = 0; i < 70000; ++i)
    page += "http://www.e" + std::to_string(i * 7919 % 70001) + ".example/some/path/p.html ";
  write_file(dir.path, "h/many.htm", page);  // a dump of about 3.5 MiB
  expect_whole_above_the_first_whole_limit(dir.path, 10, 100);
#endif
}

// Each copy that replaces a working copy of 1 MiB or more, with few
// descriptors to spare: the old copy is let go on another thread, and the new
// one is made once that thread has given its descriptor back. So every limit
// on descriptors ends the run as it ends the copies of small files, which
// are closed at once: whole where they are whole, with the same refusal
// where they are refused.
TEST(RunEndsTest, LargeCopiesReplacedWithFewDescriptors) {
#ifdef _WIN32
  GTEST_SKIP() << "needs an rlimit (descriptors), which Windows has not";
#else
  const auto run_with = [](std::size_t length, long limit) {
    temp_dir dir;
    write_file(dir.path, "h/a.htm", std::string(length, 'x') + " www.a.de ");
    write_file(dir.path, "h/b.htm", std::string(length, 'x') + " www.b.de ");
    write_file(dir.path, "h/c.htm", " www.c.de ");
    run_options options;
    options.descriptor_limit = limit;
    options.env["URLTRAWL_COPY_EVERY_FILE"] = "1";
    return run_urltrawl(dir.path, {"h/*"}, options);
  };
  for (long limit = 6; limit <= 16; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const run_result small = run_with(1000, limit);
    const run_result large = run_with(std::size_t{2} << 20, limit);
    EXPECT_EQ(large.exit_status, small.exit_status) << large.errors;
    EXPECT_EQ(large.errors, small.errors);
    if (limit == 16) {
      EXPECT_EQ(large.exit_status, 0) << large.errors;
    }
  }
#endif
}

// A second run in a folder where the first left large work files: each is
// replaced, and with few descriptors to spare the run ends as it ends where
// the files it replaces are small, whose descriptors are given back at once:
// the listing read, the same refusal at the same place otherwise.
TEST(RunEndsTest, LargeWorkFilesLeftWithFewDescriptors) {
#ifdef _WIN32
  GTEST_SKIP() << "needs an rlimit (descriptors), which Windows has not";
#else
  const auto run_with = [](std::size_t left_length, long limit, bool copy_each) {
    temp_dir dir;
    for (int i = 0; i < 6; ++i)
      write_file(dir.path, "h/f" + std::to_string(i) + ".htm", page_of_urls(5, 100 * i));
    write_file(dir.path, "h/sub/g.htm", page_of_urls(5, 900));
    for (const char* name : {"URLTRAWL.dir", "URLTRAWL.dum", "URLTRAWL.inp", "urltrawl.out",
                             "urltrawl.cgp", "starthtm.bat"})
      write_file(dir.path, name, std::string(left_length, 'x'));
    run_options options;
    options.descriptor_limit = limit;
    if (copy_each) options.env["URLTRAWL_COPY_EVERY_FILE"] = "1";
    return run_urltrawl(dir.path, {"h/*", "/s"}, options);
  };
  for (const bool copy_each : {false, true}) {
    SCOPED_TRACE(copy_each ? "every file copied" : "read ahead");
    for (long limit = 6; limit <= 14; ++limit) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      const run_result small = run_with(100, limit, copy_each);
      const run_result large = run_with((std::size_t{1} << 20) + 1, limit, copy_each);
      EXPECT_EQ(large.exit_status, small.exit_status) << large.errors;
      EXPECT_EQ(large.errors, small.errors);
      EXPECT_EQ(reported_message(large.output), reported_message(small.output));
    }
  }
#endif
}

// A page reached through the user's own link, with few descriptors to spare:
// the link is let go once its text is read, so every limit ends the run as
// it ends where the page lies in the listed folder itself.
TEST(RunEndsTest, LinkedPageWithFewDescriptors) {
#ifdef _WIN32
  GTEST_SKIP() << "needs an rlimit (descriptors), which Windows has not";
#else
  const auto run_with = [](bool linked, long limit) {
    temp_dir dir;
    write_file(dir.path, "h/a.htm", " www.a.de ");
    if (linked) {
      write_file(dir.path, "t/b.htm", " www.b.de www.c.de ");
      EXPECT_EQ(::symlink("../t/b.htm", (dir.path + "/h/b.htm").c_str()), 0);
    } else {
      write_file(dir.path, "h/b.htm", " www.b.de www.c.de ");
    }
    run_options options;
    options.descriptor_limit = limit;
    return run_urltrawl(dir.path, {"h/*.htm"}, options);
  };
  for (long limit = 6; limit <= 16; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const run_result plain = run_with(false, limit);
    const run_result linked = run_with(true, limit);
    EXPECT_EQ(linked.exit_status, plain.exit_status) << linked.errors;
    EXPECT_EQ(linked.errors, plain.errors);
    EXPECT_EQ(linked.output, plain.output);
    if (limit == 16) {
      EXPECT_EQ(linked.exit_status, 0) << linked.errors;
    }
  }
#endif
}

}  // namespace
