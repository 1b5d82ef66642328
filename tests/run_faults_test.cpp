// run_faults_test.cpp - whole runs that meet faults: refused access, a full disk, missing work
// files, signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/run_program.h"

using namespace test_support;

namespace {

// Returns `count` distinct URLs of 11 bytes, each followed by a blank.
std::string page_of_urls(int count) {
  std::string page;
  for (int i = 0; i < count; ++i)
    page += "www.a" + std::to_string(100000 + i) + " ";
  return page;
}

// A group file of another user that cannot be replaced (a sticky folder)
// fails at its open with 75: the dump file stays, the start batch file keeps
// what it held.
TEST(RunFaultsTest, ReadOnlyGroupFile) {
#ifdef _WIN32
  GTEST_SKIP() << "the result files must belong to another user: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "the result files must belong to another user: needs root";
  temp_dir dir;
  ::chmod(dir.path.c_str(), 01777);
  write_file(dir.path, "a.htm", "www.x1 \r\n");
  write_file(dir.path, "urltrawl.cgp", "old\r\n");
  write_file(dir.path, "starthtm.bat", "old\r\n");
  ::chmod((dir.path + "/urltrawl.cgp").c_str(), 0444);
  run_options options;
  options.as_nobody = true;
  const auto result = run_urltrawl(dir.path, {"a.htm"}, options);
  EXPECT_EQ(reported_message(result.output), "Pfad-/Datei-Zugriffsfehler");
  EXPECT_EQ(result.exit_status, 75);
  EXPECT_EQ(read_file(dir.path, "URLTRAWL.dum"), "www.x1\r\n");
  EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"), "old\r\n");
  EXPECT_EQ(read_file(dir.path, "starthtm.bat"), "old\r\n");
  EXPECT_EQ(result.output.find("Ergebnis"), std::string::npos);
#endif
}

// A full disk (the file size limit) while the dump is written: 61, and the
// dump holds the URLs the disk took, in order. The page (62,400 bytes) and
// its working copy fit under the limit; its dump (67,600 bytes) does not.
TEST(RunFaultsTest, FullDiskDuringDump) {
  temp_dir dir;
  const std::string page = page_of_urls(5200);
  write_file(dir.path, "a.htm", page);
  run_options options;
  options.file_size_limit = 64 * 1024;
  if (const auto why = unsupported_here(options); !why.empty()) GTEST_SKIP() << why;
  const auto result = run_urltrawl(dir.path, {"a.htm"}, options);
  EXPECT_EQ(reported_message(result.output), "Diskette/Festplatte voll");
  EXPECT_EQ(result.exit_status, 61);
  const std::string dump = read_file(dir.path, "URLTRAWL.dum");
  std::string expected;
  for (int i = 0; i < 5200; ++i)
    expected += "www.a" + std::to_string(100000 + i) + "\r\n";
  EXPECT_GT(dump.size(), 0u);
  EXPECT_LE(dump.size(), 64u * 1024);
  EXPECT_EQ(dump, expected.substr(0, dump.size()));
}

// A full disk while the results are written: 61, the results hold what was
// written before, the dump file stays whole.
TEST(RunFaultsTest, FullDiskDuringResults) {
  temp_dir dir;
  write_file(dir.path, "a.htm", page_of_urls(3000));
  run_options options;
  options.file_size_limit = 48 * 1024;  // the dump (39,000 bytes) fits, the group file does not
  if (const auto why = unsupported_here(options); !why.empty()) GTEST_SKIP() << why;
  const auto result = run_urltrawl(dir.path, {"a.htm"}, options);
  EXPECT_EQ(reported_message(result.output), "Diskette/Festplatte voll");
  EXPECT_EQ(result.exit_status, 61);
  EXPECT_EQ(read_file(dir.path, "URLTRAWL.dum").size(), 3000u * 13);
  const std::string group = read_file(dir.path, "urltrawl.cgp");
  EXPECT_EQ(group.substr(0, 15), "[CaptorGroup]\r\n");
  EXPECT_EQ(group.substr(15, 28), "www.a100000=www.a100000\r\nwww");
}

// A page of the URLs `first` .. `first + count - 1`, each twice and some of
// them again under other schemes, some with bytes that the start lines
// escape. Pages of 20,000 of them give a sorted file of about 2 MB, whose
// lines are made ahead on threads.
std::string page_of_repeated_urls(int first, int count) {
  std::string page;
  for (int i = first; i < first + count; ++i) {
    const std::string rest = "www.example.org/a" + std::to_string(100000 + i) +
                             (i % 5 == 0 ? "?b=c&d=%20e" : "/index.html");
    page += "http://" + rest + " " + rest + " ";
    if (i % 3 == 0) page += "https://" + rest + " ";
    if (i % 2 == 0) page += "http://" + rest + " ";
  }
  return page;
}

// The lines of a large sorted file made ahead on other threads give the run
// that makes them all on its own thread (URLTRAWL_ONE_THREAD): the same
// console, results, work files and exit status, also where the file size
// limit fills the disk at a line of the group file or of the start batch
// file (61 at the same star).
TEST(RunFaultsTest, GroupLinesMadeAheadAsOnOneThread) {
  if (on_windows) GTEST_SKIP() << "needs an rlimit (file size), which Windows has not";
  temp_dir dir;
  for (int k = 0; k < 10; ++k)
    write_file(dir.path, "h/p" + std::to_string(k) + ".htm", page_of_repeated_urls(2000 * k, 2000));
  // The limits fall within the group file and the start batch file of a
  // whole run: the dump and the sorted file fit below the first of them.
  const auto whole = run_urltrawl(dir.path, {"h/*.htm"});
  ASSERT_EQ(whole.exit_status, 0);
  const long group_size = static_cast<long>(read_file(dir.path, "urltrawl.cgp").size());
  const long starts_size = static_cast<long>(read_file(dir.path, "starthtm.bat").size());
  ASSERT_GT(starts_size, 2000000);
  for (const long limit : {-1L, starts_size - 1, starts_size - 65536, group_size - 1,
                           group_size - 100000, group_size - 1000000}) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    run_options options;
    options.file_size_limit = limit;
    const auto threaded = run_urltrawl(dir.path, {"h/*.htm"}, options);
    const std::string group = read_file(dir.path, "urltrawl.cgp");
    const std::string starts = read_file(dir.path, "starthtm.bat");
    options.env["URLTRAWL_ONE_THREAD"] = "1";
    const auto single = run_urltrawl(dir.path, {"h/*.htm"}, options);
    EXPECT_EQ(threaded.exit_status, single.exit_status);
    EXPECT_EQ(threaded.exit_status, limit < 0 ? 0 : 61);
    EXPECT_EQ(threaded.output, single.output);
    EXPECT_EQ(group, read_file(dir.path, "urltrawl.cgp"));
    EXPECT_EQ(starts, read_file(dir.path, "starthtm.bat"));
    EXPECT_GT(group.size(), 15u);
  }
}

// A break during the group phase of a large sorted file leaves a star on
// the console for each entry line and start line written, and no more: a
// line taken as made ahead or by the quick step is written whole, and only
// the plain step, which checks for a break before each of its statements,
// may end after its star or its entry line.
TEST(RunFaultsTest, BreakWhileGroupLinesAreMadeAhead) {
  if (on_windows) GTEST_SKIP() << "sends the run a signal, which Windows has not";
  temp_dir dir;
  for (int k = 0; k < 10; ++k)
    write_file(dir.path, "h/p" + std::to_string(k) + ".htm", page_of_repeated_urls(2000 * k, 2000));
  for (int after_ms = 2; after_ms <= 400; after_ms += 3) {
    SCOPED_TRACE("break after " + std::to_string(after_ms) + " ms");
    run_options options;
    options.signal_number = SIGINT;
    options.signal_after_ms = after_ms;
    const auto result = run_urltrawl(dir.path, {"h/*.htm"}, options);
    if (result.exit_status == 0) break;  // the run was done before the break
    EXPECT_EQ(result.exit_status, 130);
    const std::size_t result_line = result.output.find("Ergebnis");
    if (result_line == std::string::npos) continue;  // a break before the group phase
    // The stars after "Ergebnis", up to the break's own line.
    const std::size_t break_line = result.output.find("*Unterbrochen*", result_line);
    ASSERT_NE(break_line, std::string::npos);
    std::size_t stars = 0;
    for (std::size_t at = result_line + 8; at < break_line; ++at)
      if (result.output[at] == '*') ++stars;
    const std::string group = read_file(dir.path, "urltrawl.cgp");
    const std::string starts = read_file(dir.path, "starthtm.bat");
    const auto lines = [](const std::string& bytes) {
      return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    };
    const std::size_t entries = lines(group) - 1;
    EXPECT_LE(entries, stars);
    EXPECT_GE(entries + 1, stars);
    EXPECT_LE(lines(starts), entries);
    EXPECT_GE(lines(starts) + 1, entries);
  }
}

// COMSPEC naming a missing program ends the run with 5 at the first command.
TEST(RunFaultsTest, MissingCommandProcessor) {
  temp_dir dir;
  const auto result = run_urltrawl(dir.path, {"*.htm"}, {{"COMSPEC", dir.path + "/nothing"}});
  EXPECT_EQ(reported_message(result.output), "Unzul\x84ssiger Funktionsaufruf");
  EXPECT_EQ(result.exit_status, 5);
  EXPECT_NE(result.output.find("werden untersucht.\r\n\r\nUnzul"), std::string::npos);
}

// A command processor that writes no listing: the open of the listing fails with 53.
TEST(RunFaultsTest, ListingNotCreated) {
  if (on_windows) GTEST_SKIP() << "the outside command processor is a shell script";
  temp_dir dir;
  write_file(dir.path, "processor", "#!/bin/sh\nexit 0\n");
  ::chmod((dir.path + "/processor").c_str(), 0755);
  const auto result = run_urltrawl(dir.path, {"*.htm"}, {{"COMSPEC", dir.path + "/processor"}});
  EXPECT_EQ(reported_message(result.output), "Datei nicht gefunden");
  EXPECT_EQ(result.exit_status, 53);
}

// A current folder that cannot be written ends the run with 53, as the open
// of a listing that could not be created would, before any command runs; the
// line on standard error says why and how to run from a writable folder.
TEST(RunFaultsTest, CurrentFolderNotWritable) {
  if (on_windows) GTEST_SKIP() << "runs as the user nobody in a folder of mode 555";
  for (const bool outside_processor : {false, true}) {
    SCOPED_TRACE(outside_processor ? "COMSPEC" : "built-in processor");
    temp_dir dir;
    write_file(dir.path, "a.htm", "www.x1 \r\n");
    write_file(dir.path, "processor", "#!/bin/sh\necho run >&2\n");
    ::chmod((dir.path + "/processor").c_str(), 0755);
    ::chmod(dir.path.c_str(), 0555);
    run_options options;
    options.as_nobody = true;
    if (outside_processor) options.env = {{"COMSPEC", dir.path + "/processor"}};
    const auto result = run_urltrawl(dir.path, {"a.htm"}, options);
    EXPECT_EQ(reported_message(result.output), "Datei nicht gefunden");
    EXPECT_EQ(result.exit_status, 53);
    EXPECT_EQ(result.errors,
              "Der aktuelle Ordner kann nicht beschrieben werden, URLTRAWL legt hier seine "
              "Arbeitsdateien und Ergebnisse an.\r\n"
              "Den Lauf in einem beschreibbaren Ordner starten, mit dem Pfad in der "
              "Dateiangabe, z. B.: cd ~ && urltrawl 'pages/*.htm'\r\n");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.htm", "processor"}));
    ::chmod(dir.path.c_str(), 0755);
  }
}

// SIGTERM in the middle of the listing phase: "*Unterbrochen*" last, exit 130,
// the dump holds whole lines only.
TEST(RunFaultsTest, TerminatedDuringScan) {
  temp_dir dir;
  const std::string page = page_of_urls(200);
  for (int i = 0; i < 3000; ++i)
    write_file(dir.path, "p/" + std::to_string(i) + ".htm", page);
  run_options options;
  options.signal_after = "Datei: ";
  options.signal_number = SIGTERM;
  if (const auto why = unsupported_here(options); !why.empty()) GTEST_SKIP() << why;
  const auto result = run_urltrawl(dir.path, {"p/*.htm"}, options);
  EXPECT_EQ(result.exit_status, 130);
  ASSERT_GE(result.output.size(), 14u);
  EXPECT_EQ(result.output.substr(result.output.size() - 14), "*Unterbrochen*");
  const std::string dump = read_file(dir.path, "URLTRAWL.dum");
  ASSERT_NE(dump, "<missing>");
  EXPECT_TRUE(dump.empty() || dump.ends_with("\r\n"));
  EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"), "<missing>");
}

// Standard output that cannot take the console's bytes (a full disk): the
// run ends with the write's error number, as at any other write-out, and
// never with 0. Where it ends: at the first write of the console, before the
// listing command; for the syntax line, at the run's end.
TEST(RunFaultsTest, ConsoleNotWritten) {
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"a run with files", {"*.htm"}},
      {"the syntax line", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path, "a.htm", "www.x1 \r\n");
    run_options options;
    options.stdout_path = "/dev/full";
    if (const auto why = unsupported_here(options); !why.empty()) GTEST_SKIP() << why;
    const auto result = run_urltrawl(dir.path, c.args, options);
    EXPECT_EQ(result.exit_status, 61);
    EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"), "<missing>");
  }
}

// A second run over the first run's work files and results gives the same results.
TEST(RunFaultsTest, SecondRunOverFirst) {
  temp_dir dir;
  write_file(dir.path, "a.htm", "www.x1 http://x2/ www.x1 \r\n");
  const auto first = run_urltrawl(dir.path, {"*.htm"});
  const std::string group = read_file(dir.path, "urltrawl.cgp");
  const auto second = run_urltrawl(dir.path, {"*.htm"});
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.output, first.output);
  EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"), group);
  // Every file, the work files and results of the first run included.
  const auto everything = run_urltrawl(dir.path, {"*"});
  EXPECT_EQ(everything.exit_status, 0);
  EXPECT_NE(everything.output.find("Datei: urltrawl.cgp"), std::string::npos);
}

}  // namespace

namespace {

// Long URLs. Every URL that meets a delimiter passes the group phase, up to
// the 32,767 bytes of a text, the longest ones next to each other, a key
// full of "=" (whose title is twice as long) too, and also beside the
// longest listing lines that an outside command processor can write (its
// last line a directory line of 32,767 bytes) and the longest pattern. A
// URL that meets no delimiter, or one byte longer than a text, ends the run
// with 5 in the middle of its file, after the URL before it was counted.
TEST(RunFaultsTest, LongUrls) {
  // The sorted lines of the longest page, each of 32,767 bytes but www.a;
  // the last two stand next to each other and are each their own key.
  const std::vector<std::string> longest = {"https://" + std::string(32759, 'k'), "www.a",
                                            "www." + std::string(32763, 'j'),
                                            "www." + std::string(32763, 'k')};
  const std::string longest_page =
      longest[2] + " " + longest[0] + " " + longest[1] + " " + longest[3] + " ";
  std::string longest_group = "[CaptorGroup]\r\n", longest_starts;
  for (const std::string& line : longest) {
    const std::string key = line.substr(line.find("://") == 5 ? 8 : 0);
    longest_group += key + "=" + key + "\r\n";
    longest_starts += "start " + line + "\r\n";
  }
  const std::string equals = "www." + std::string(32763, '=');
  std::string equals_title = "www.";
  for (int i = 0; i < 32763; ++i)
    equals_title += "--";
  const std::string long_directory_line = "Verzeichnis von " + std::string(32751, 'd');
  const struct {
    const char* name;
    std::string page;
    std::string listing_end;  // "" for the built-in dir; else the outside one's last line
    int exit_status;
    std::string message;
    std::string last_line;  // of the console
    std::string group;      // urltrawl.cgp after the run
    std::string starts;     // starthtm.bat after the run
    std::string dump;       // URLTRAWL.dum after the run
  } rows[] = {
      {"the longest, two in a row", longest_page, "", 0, "",
       "Ergebnis**** 4  URLs, also 0 doppelte URLs ignoriert.", longest_group, longest_starts,
       "<missing>"},
      {"a key full of \"=\"", "www.a " + equals + " ", "", 0, "",
       "Ergebnis** 2  URLs, also 0 doppelte URLs ignoriert.",
       "[CaptorGroup]\r\n" + equals_title + "=" + equals + "\r\nwww.a=www.a\r\n",
       "start " + equals + "\r\nstart www.a\r\n", "<missing>"},
      {"beside the longest listing lines", longest_page, long_directory_line, 0, "",
       "Ergebnis**** 4  URLs, also 0 doppelte URLs ignoriert.", longest_group, longest_starts,
       "<missing>"},
      {"one byte longer than a text", "www.first " + longest[3] + "k ", "", 5,
       "Unzul\x84ssiger Funktionsaufruf", "Datei: long.htm*", "<missing>", "<missing>",
       "www.first\r\n"},
      {"no delimiter at all", "www.first www." + std::string(40000, 'a'), "", 5,
       "Unzul\x84ssiger Funktionsaufruf", "Datei: long.htm*", "<missing>", "<missing>",
       "www.first\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    write_file(dir.path, "long.htm", row.page);
    std::map<std::string, std::string> env;
    std::string pattern = "long.htm";
    if (!row.listing_end.empty()) {
      // (The outside command processor is a shell script: not on Windows.)
      if (on_windows) continue;
      // The outside command processor lists long.htm and ends its listing
      // with the long line; the pattern is as long as the listing command allows.
      write_file(dir.path, "listing",
                 " Verzeichnis von .\r\nLONG     HTM           123  22.12.26  11:45 long.htm\r\n" +
                     row.listing_end + "\r\n");
      write_file(dir.path, "processor",
                 "#!/bin/sh\n"
                 "case \"$2\" in\n"
                 "  dir*) cp listing URLTRAWL.dir ;;\n"
                 "  copy*) cp long.htm URLTRAWL.inp ;;\n"
                 "  sort*) LC_ALL=C sort URLTRAWL.dum > urltrawl.out ;;\n"
                 "esac\n");
      ::chmod((dir.path + "/processor").c_str(), 0755);
      env["COMSPEC"] = dir.path + "/processor";
      pattern = std::string(102, 'x') + ".htm";
    }
    const auto result = run_urltrawl(dir.path, {pattern}, env);
    EXPECT_EQ(result.exit_status, row.exit_status);
    EXPECT_EQ(reported_message(result.output), row.message);
    EXPECT_NE(result.output.find("\r\n" + row.last_line + "\r\n"), std::string::npos);
    // Compared as a whole: a difference would print lines of 32 KiB and more.
    const std::string group = read_file(dir.path, "urltrawl.cgp");
    EXPECT_TRUE(group == row.group) << group.size() << " bytes, not " << row.group.size();
    const std::string starts = read_file(dir.path, "starthtm.bat");
    EXPECT_TRUE(starts == row.starts) << starts.size() << " bytes, not " << row.starts.size();
    EXPECT_EQ(read_file(dir.path, "URLTRAWL.dum"), row.dump);
  }
}

}  // namespace
