// listing_test.cpp - listing lines through handle_listing_line: directory lines, file lines, the
// rest.
#include "enumerate/listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/channels.h"
#include "runtime/console.h"
#include "scan/url_scanner.h"
#include "support/run_program.h"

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

// Each row is a sequence of listing lines; the copy commands they cause are
// recorded by a command processor named in COMSPEC.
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
      {"<dir> in a file's name", {file_line("x<DIR>y.htm")}, "", ""},
      {"blanks at the end stay",
       {" VERZEICHNIS VON d", file_line("a b  ")},
       "d",
       "copy \"d\\a b  \" URLTRAWL.inp >nul\n"},
      {"short line: empty name",
       {" Verzeichnis von d", file_line("").substr(0, 42)},
       "d",
       "copy \"d\\\" URLTRAWL.inp >nul\n"},
      {"line shorter than 41", {"                                   12:00"}, "", ""},
      {"directory marker inside a file line",
       {file_line("verzeichnis von e")},
       "e",
       "copy \"e\\verzeichnis von e\" URLTRAWL.inp >nul\n"},
      {"only the first marker counts",
       {"Verzeichnis von f verzeichnis von g"},
       "f verzeichnis von g",
       ""},
      {"marker with nothing after", {" Verzeichnis von d", " Verzeichnis von "}, "", ""},
  };
  temp_dir dir;
  const std::string log = dir.path + "/commands.log";
  write_file(dir.path, "processor", "#!/bin/sh\nprintf '%s\\n' \"$2\" >> \"" + log + "\"\n");
  ::chmod((dir.path + "/processor").c_str(), 0755);
  char* previous_directory = ::get_current_dir_name();
  ASSERT_EQ(::chdir(dir.path.c_str()), 0);
  ::setenv("COMSPEC", (dir.path + "/processor").c_str(), 1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(log.c_str());
    driver::run_state state;
    state.quote_char = "\"";
    state.delimiter_set = scan::build_delimiter_set();
    open_channel("O", 2, "URLTRAWL.dum");
    for (const auto& line : row.lines)
      enumerate::handle_listing_line(line, state);
    close_all_channels();
    EXPECT_EQ(state.current_directory.bytes(), row.directory_after);
    const std::string commands = read_file(dir.path, "commands.log");
    EXPECT_EQ(commands == "<missing>" ? "" : commands, row.commands);
  }
  ::unsetenv("COMSPEC");
  // The "Datei:" lines went to the console; nothing of them may wait in its
  // buffer for a later test's process to inherit.
  console_flush();
  ASSERT_EQ(::chdir(previous_directory), 0);
  std::free(previous_directory);
}

}  // namespace
