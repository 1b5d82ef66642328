// run_hostile_test.cpp - whole runs over folders with names and entries that try to break a run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "support/run_program.h"

using namespace test_support;

namespace {

// Each file holds one URL of its own. Names a listing line can carry are
// scanned under their own name; names with bytes that would break the
// listing or the copy command are shown with "?" and not copied, and their
// working copy is empty, so nothing is counted twice.
TEST(RunHostileTest, OddNamesInOneFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "names that Windows refuses, bytes that are no UTF-8, a FIFO, a link and "
                  "an unreadable file of mode 0";
#else
  const struct {
    const char* name;
    std::string on_disk;
    std::string listed;
    int urls;
  } rows[] = {
      {"double quote", "q\"uote.htm", "q?uote.htm", 0},
      {"greater than", "a>b.htm", "a>b.htm", 1},
      {"less than", "a<b.htm", "a<b.htm", 1},
      {"pipe", "a|b.htm", "a|b.htm", 1},
      {"ampersand", "a&b.htm", "a&b.htm", 1},
      {"percent", "a%b.htm", "a%b.htm", 1},
      {"caret", "a^b.htm", "a^b.htm", 1},
      {"blanks at the end", "t.htm  ", "t.htm  ", 1},
      {"carriage return", "c\rr.htm", "c?r.htm", 0},
      {"line feed", "l\nf.htm", "l?f.htm", 0},
      {"ctrl-z", "z\x1Az.htm", "z?z.htm", 0},
      {"invalid UTF-8", "bad\xFF.htm", "bad\xFF.htm", 1},
      {"umlaut",
       "\xC3\x9C"
       "ber.htm",
       "\x9A"
       "ber.htm",
       1},
      {"upper case", "UP.HTM", "up.htm", 1},
      {"unreadable", "locked.htm", "locked.htm", 0},
  };
  temp_dir dir;
  ::chmod(dir.path.c_str(), 0777);
  int id = 0;
  for (const auto& row : rows)
    write_file(dir.path, "h/" + row.on_disk, "see www.u" + std::to_string(id++) + " here\r\n");
  ::chmod((dir.path + "/h/locked.htm").c_str(), 0);
  ::mkdir((dir.path + "/h/x.htm").c_str(), 0755);
  ::mkfifo((dir.path + "/h/y.htm").c_str(), 0644);
  ::symlink(".", (dir.path + "/h/loop").c_str());
  const auto before = list_dir(dir.path + "/h");

  run_options options;
  options.as_nobody = true;
  const auto result = run_urltrawl(dir.path, {"h/*", "/s"}, options);
  // The unreadable file could not be copied: the run is not whole.
  EXPECT_EQ(result.exit_status, 1) << result.output;

  std::string cgp = read_file(dir.path, "urltrawl.cgp");
  id = 0;
  int copied = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string url = "www.u" + std::to_string(id++);
    const std::string line =
        "Datei: " + row.listed + (row.urls ? "*" : "") + " (" + std::to_string(row.urls) + ")\r\n";
    EXPECT_NE(result.output.find(line), std::string::npos) << line;
    EXPECT_EQ(cgp.find(url + "=" + url + "\r\n") != std::string::npos, row.urls == 1);
    copied += row.urls;
  }
  EXPECT_NE(result.output.find("Insgesamt " + std::to_string(copied) + "  URls. "),
            std::string::npos);
  EXPECT_FALSE(result.errors.empty());
  EXPECT_EQ(list_dir(dir.path + "/h"), before);
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"URLTRAWL.dir", "URLTRAWL.inp", "h",
                                                          "starthtm.bat", "urltrawl.cgp"}));
#endif
}

// A file that the run's user may read only through the others' bits is
// copied and scanned, and its working copy is still read. Another user must
// own the file: as root the file is root's and the run is nobody's.
TEST(RunHostileTest, ReadableByOthersOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "the file must belong to another user: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "the file must belong to another user: needs root";
  temp_dir dir;
  ::chmod(dir.path.c_str(), 0777);
  write_file(dir.path, "h/others.htm", "see www.others here\r\n");
  ::chmod((dir.path + "/h/others.htm").c_str(), 0044);
  run_options options;
  options.as_nobody = true;
  const auto result = run_urltrawl(dir.path, {"h/*"}, options);
  EXPECT_EQ(result.exit_status, 0) << result.output << result.errors;
  EXPECT_NE(result.output.find("Datei: others.htm* (1)\r\n"), std::string::npos) << result.output;
  EXPECT_NE(read_file(dir.path, "urltrawl.cgp").find("www.others=www.others\r\n"),
            std::string::npos);
#endif
}

// A directory and name longer than 98 bytes, which made the copy command
// too long for the old processor, are copied and scanned by the built-in one.
TEST(RunHostileTest, NameLongerThanAnOldCopyCommand) {
  temp_dir dir;
  const std::string name = std::string(196, 'n') + ".htm";
  write_file(dir.path, name, "www.x1 ");
  const auto result = run_urltrawl(dir.path, {"*.htm"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.errors, "");
  EXPECT_NE(result.output.find("Datei: " + name + "\r\n* (1)\r\n"), std::string::npos);
  EXPECT_EQ(read_file(dir.path, "URLTRAWL.inp"), "www.x1 ");
  EXPECT_EQ(read_file(dir.path, "starthtm.bat"), "start www.x1\r\n");
}

}  // namespace
