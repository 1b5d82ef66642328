// run_whole_test.cpp - whole runs of the real program in a temporary folder, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/run_program.h"

using namespace test_support;

namespace {

// Three lines, the first two ended by CR LF, the last without a line end.
const std::string sample =
    "See WWW.Alpha.Example/Start, (http://beta.example:81/) or\r\n"
    "ftp://gamma.example/pub/http://delta.example!\r\n"
    "www.end";

std::string announced(const std::string& pattern) {
  return "Alle Dateien namens \"" + pattern + "\" werden untersucht.\r\n";
}

// The worked example through the built-in command processor: the console
// line, the total and result lines, the two results, and the work files left.
TEST(RunWholeTest, WorkedExample) {
  temp_dir dir;
  write_file(dir.path, "sample.txt", sample);
  const auto result = run_urltrawl(dir.path, {"sample.txt"});
  EXPECT_EQ(result.output, banner() + announced("sample.txt") +
                               "Datei: sample.txt**** (4)\r\n"
                               "\r\n"
                               "Insgesamt 4  URls. \r\n"
                               "Ergebnis**** 4  URLs, also 0 doppelte URLs ignoriert.\r\n");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"),
            "[CaptorGroup]\r\n"
            "gamma.example/pub/http=gamma.example/pub/http\r\n"
            "beta.example=beta.example\r\n"
            "delta.example=delta.example\r\n"
            "www.Alpha.Example/Start=www.Alpha.Example/Start\r\n");
  EXPECT_EQ(read_file(dir.path, "starthtm.bat"),
            "start ftp://gamma.example/pub/http\r\n"
            "start http://beta.example\r\n"
            "start http://delta.example\r\n"
            "start www.Alpha.Example/Start\r\n");
  EXPECT_EQ(read_file(dir.path, "URLTRAWL.inp"), sample);
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{"URLTRAWL.dir", "URLTRAWL.inp", "sample.txt", "starthtm.bat",
                                      "urltrawl.cgp"}));
}

// A command processor named by COMSPEC receives "/C" and each command text and
// may write the listing itself; the dump it is asked to sort holds the
// worked example's four URLs in the order found.
TEST(RunWholeTest, OutsideCommandProcessor) {
  if (on_windows) GTEST_SKIP() << "the outside command processor is a shell script";
  temp_dir dir;
  write_file(dir.path, "sample.txt", sample);
  char file_line[128];
  std::snprintf(file_line, sizeof file_line, "%-12s %13s  %-8s  %-5s %s\r\n", "SAMPLE   TXT", "123",
                "22.12.26", "11:45", "Sample.txt");
  write_file(dir.path, "listing", std::string(" Verzeichnis von .\r\n") + file_line);
  write_file(dir.path, "processor",
             "#!/bin/sh\n"
             "printf '%s|%s\\n' \"$1\" \"$2\" >> commands.log\n"
             "case \"$2\" in\n"
             "  dir*) cp listing URLTRAWL.dir ;;\n"
             "  copy*) cp sample.txt URLTRAWL.inp ;;\n"
             "  sort*) cp URLTRAWL.dum dump.seen; LC_ALL=C sort URLTRAWL.dum > urltrawl.out ;;\n"
             "esac\n");
  ::chmod((dir.path + "/processor").c_str(), 0755);
  const auto result = run_urltrawl(dir.path, {"*.TXT"}, {{"COMSPEC", dir.path + "/processor"}});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read_file(dir.path, "commands.log"),
            "/C|dir *.txt >URLTRAWL.dir\n"
            "/C|copy \".\\sample.txt\" URLTRAWL.inp >nul\n"
            "/C|sort <urltrawl.dum >urltrawl.out\n");
  EXPECT_EQ(read_file(dir.path, "dump.seen"),
            "www.Alpha.Example/Start\r\n"
            "http://beta.example\r\n"
            "ftp://gamma.example/pub/http\r\n"
            "http://delta.example\r\n");
  EXPECT_NE(result.output.find("Datei: sample.txt**** (4)\r\n"), std::string::npos);
}

// Nothing matches: no "Datei:" line, a zero total, results written empty, exit status 1.
TEST(RunWholeTest, NothingMatches) {
  temp_dir dir;
  const auto result = run_urltrawl(dir.path, {"*.htm"});
  EXPECT_EQ(result.output, banner() + announced("*.htm") +
                               "\r\n"
                               "Insgesamt 0  URls. \r\n"
                               "Ergebnis 0  URLs, also 0 doppelte URLs ignoriert.\r\n");
  EXPECT_EQ(result.exit_status, 1);  // a run that found no file is not whole
  EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"), "[CaptorGroup]\r\n");
  EXPECT_EQ(read_file(dir.path, "starthtm.bat"), "");
  EXPECT_EQ(read_file(dir.path, "URLTRAWL.inp"), "<missing>");
}

// A dump left by an earlier run is listed, and its copy is the dump as this
// run has written it so far: the URLs of every file before it, though the
// disk has room enough for them to wait in the dump's buffer.
TEST(RunWholeTest, CopyOfTheDumpHoldsTheUrlsFoundBeforeIt) {
  temp_dir dir;
  write_file(dir.path, "a.htm", "www.a.de www.b.de ");
  write_file(dir.path, "URLTRAWL.dum", "stale\r\n");
  const auto result = run_urltrawl(dir.path, {"*"});
  EXPECT_EQ(result.output, banner() + announced("*") +
                               "Datei: a.htm** (2)\r\n"
                               "Datei: urltrawl.dir (0)\r\n"
                               "Datei: urltrawl.dum** (2)\r\n"
                               "\r\n"
                               "Insgesamt 4  URls. \r\n"
                               "Ergebnis** 2  URLs, also 2 doppelte URLs ignoriert.\r\n");
  EXPECT_EQ(result.exit_status, 0);
}

// Duplicates across files and schemes; a key with "=" and a start line that
// needs escaping; subfolders with /s.
TEST(RunWholeTest, FolderWithSubfolders) {
  temp_dir dir;
  write_file(dir.path, "site/a.htm", "<a href=\"http://x1/p?a=1&b=2\">x</a> www.x2\r\n");
  write_file(dir.path, "site/b.htm", "http://x1/p?a=1&b=2 https://x1/p?a=1&b=2\r\n");
  write_file(dir.path, "site/sub/c.htm", "ftp://x3/%20y\r\n");
  write_file(dir.path, "site/sub/skip.txt", "www.not-listed\r\n");
  const auto result = run_urltrawl(dir.path, {"site/*.htm", "/s"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.output, banner() + announced("site/*.htm /s") +
                               "Datei: a.htm** (2)\r\n"
                               "Datei: b.htm** (2)\r\n"
                               "Datei: c.htm* (1)\r\n"
                               "\r\n"
                               "Insgesamt 5  URls. \r\n"
                               "Ergebnis*** 3  URLs, also 2 doppelte URLs ignoriert.\r\n");
  EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"),
            "[CaptorGroup]\r\n"
            "x3/%20y=x3/%20y\r\n"
            "x1/p?a--1&b--2=x1/p?a=1&b=2\r\n"
            "www.x2=www.x2\r\n");
  EXPECT_EQ(read_file(dir.path, "starthtm.bat"),
            "start ftp://x3/%%20y\r\n"
            "start http://x1/p?a=1^&b=2\r\n"
            "start www.x2\r\n");
}

// An argument longer than 106 bytes makes the listing command too long for
// a COMSPEC program: the report follows the announcement and the run exits
// with its number, the program not started.
TEST(RunWholeTest, ArgumentTooLong) {
  if (on_windows) GTEST_SKIP() << "the outside command processor is a shell script";
  temp_dir dir, processor;
  write_file(processor.path, "processor", "#!/bin/sh\n");
  ::chmod((processor.path + "/processor").c_str(), 0755);
  const std::string pattern(107, 'a');
  const auto result =
      run_urltrawl(dir.path, {pattern}, {{"COMSPEC", processor.path + "/processor"}});
  const std::string expected_start = banner() + announced(pattern) +
                                     "\r\nUnzul\x84ssiger Funktionsaufruf in Zeile Keine "
                                     "Zeilennummer in Modul URLTRAWL an Adresse ";
  ASSERT_EQ(result.output.substr(0, expected_start.size()), expected_start);
  const std::string location = result.output.substr(expected_start.size());
  EXPECT_EQ(location.size(), 11u) << location;
  EXPECT_EQ(location[4], ':');
  EXPECT_EQ(location.substr(9), "\r\n");
  EXPECT_EQ(result.exit_status, 5);
  EXPECT_TRUE(list_dir(dir.path).empty());
}

}  // namespace
