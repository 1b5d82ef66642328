// listing_test.cpp - listing lines: the parse of one line, and the copy commands the lines cause.
#include "enumerate/listing.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <optional>

#include "runtime/channels.h"
#include "runtime/console.h"
#include "scan/url_scanner.h"
#include "support/run_program.h"
#include "support/scratch_directory.h"

using namespace runtime;
using namespace test_support;

namespace {

// Returns a file line: name from column 45, ":" in column 41.
std::string file_line(const std::string& name, const std::string& size = "123") {
  char line[64];
  std::snprintf(line, sizeof line, "%-12s %13s  %-8s  %-5s ", "X        TXT", size.c_str(),
                "22.12.26", "11:45");
  return line + name;
}

// Each row is one lower-cased listing line and what it holds: the directory
// after the first "verzeichnis von ", the name of a file line (":" in column
// 41, no "<dir>"), both, or neither.
TEST(ListingTest, ParseOneLine) {
  const std::optional<std::string> none;
  const struct {
    const char* name;
    std::string line;
    std::optional<std::string> directory, file_name;
  } rows[] = {
      {"file line", file_line("a.htm"), none, "a.htm"},
      {"directory line", " verzeichnis von c:\\", "c:\\", none},
      {"marker with nothing after", " verzeichnis von ", "", none},
      {"only the first marker counts", "verzeichnis von f verzeichnis von g", "f verzeichnis von g",
       none},
      {"both kinds", file_line("verzeichnis von e"), "e", "verzeichnis von e"},
      {"subfolder entry", file_line("sub", "<dir>"), none, none},
      {"<dir> in a file's name", file_line("x<dir>y.htm"), none, none},
      {"blanks at the end stay", file_line("a b  "), none, "a b  "},
      {"41 bytes: empty name", file_line("").substr(0, 41), none, ""},
      {"44 bytes: empty name", file_line("").substr(0, 44), none, ""},
      {"45 bytes: one byte", file_line("x"), none, "x"},
      {"line shorter than 41", "                                   12:00", none, none},
      {"colon one column early", " " + file_line("a.htm").substr(2), none, none},
      {"capitals are not lowered here", " Verzeichnis von d", none, none},
      {"empty line", "", none, none},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const enumerate::listing_entry entry = enumerate::parse_listing_line(row.line);
    // Each part is a view that runs to the end of the line.
    for (const auto& part : {entry.directory, entry.file_name}) {
      if (!part) continue;
      EXPECT_EQ(part->data() + part->size(), row.line.data() + row.line.size());
    }
    EXPECT_EQ(entry.directory ? std::optional<std::string>(*entry.directory) : none, row.directory);
    EXPECT_EQ(entry.file_name ? std::optional<std::string>(*entry.file_name) : none, row.file_name);
  }
}

// Each row is a sequence of listing lines as read (letter case as dir writes
// it); the copy commands they cause are recorded by a command processor
// named in COMSPEC.
#ifdef _WIN32
TEST(ListingTest, LinesToCopyCommands) {
  GTEST_SKIP() << "its command processor is a shell script that logs the commands";
}
#else
TEST(ListingTest, LinesToCopyCommands) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::string directory_after;
    std::string commands;
  } rows[] = {
      {"file line before any directory",
       {file_line("a.htm")},
       "",
       "copy \"\\a.htm\" URLTRAWL.inp >nul\n"},
      {"root directory, case folded",
       {" Verzeichnis von C:\\", file_line("Index.HTM")},
       "c:\\",
       "copy \"c:\\\\index.htm\" URLTRAWL.inp >nul\n"},
      {"subfolder entry skipped", {" Verzeichnis von .", file_line("sub", "<DIR>")}, ".", ""},
      {"blanks at the end stay",
       {" VERZEICHNIS VON d", file_line("a b  ")},
       "d",
       "copy \"d\\a b  \" URLTRAWL.inp >nul\n"},
      {"short line: empty name",
       {" Verzeichnis von d", file_line("").substr(0, 42)},
       "d",
       "copy \"d\\\" URLTRAWL.inp >nul\n"},
      {"directory marker inside a file line",
       {file_line("verzeichnis von e")},
       "e",
       "copy \"e\\verzeichnis von e\" URLTRAWL.inp >nul\n"},
      {"marker with nothing after", {" Verzeichnis von d", " Verzeichnis von "}, "", ""},
  };
  scratch_directory scratch;
  const std::string& dir = scratch.dir.path;
  const std::string log = dir + "/commands.log";
  write_file(dir, "processor", "#!/bin/sh\nprintf '%s\\n' \"$2\" >> \"" + log + "\"\n");
  ::chmod((dir + "/processor").c_str(), 0755);
  ::setenv("COMSPEC", (dir + "/processor").c_str(), 1);
  const text delimiter_set = scan::build_delimiter_set();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(log.c_str());
    text current_directory;
    count total_url_count = 0;
    open_channel("O", 2, "URLTRAWL.dum");
    for (const auto& line : row.lines)
      enumerate::handle_listing_line(line, current_directory, "\"", delimiter_set, total_url_count);
    close_all_channels();
    EXPECT_EQ(current_directory.bytes(), row.directory_after);
    const std::string commands = read_file(dir, "commands.log");
    EXPECT_EQ(commands == "<missing>" ? "" : commands, row.commands);
  }
  ::unsetenv("COMSPEC");
  // The "Datei:" lines went to the console; nothing of them may wait in its
  // buffer for a later test's process to inherit.
  console_flush();
}
#endif

}  // namespace
