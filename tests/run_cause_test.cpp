// run_cause_test.cpp - a command too long for a COMSPEC program: the report on standard
// output, and a line on standard error that names the cause, through the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "support/run_program.h"

using namespace test_support;

namespace {

// The line names the length, the file or pattern, and for several pattern
// words (a shell that expanded an unquoted pattern) says to quote it; the
// report of error 5 stays as it was. The processor that COMSPEC names lists
// the long name for the copy.
TEST(RunCauseTest, TooLongCommandNamesItsCause) {
  if (on_windows) GTEST_SKIP() << "the outside command processor is a shell script";
  const std::string long_pattern(107, 'a');
  const std::string long_name = std::string(92, 'n') + ".htm";
  // What a shell makes of an unquoted *.htm: twelve names of 12 bytes.
  std::vector<std::string> expanded;
  std::string expanded_shown;
  for (int i = 1; i <= 12; ++i) {
    char word[16];
    std::snprintf(word, sizeof word, "p%07d.htm", i);
    expanded.push_back(word);
    expanded_shown += (i > 1 ? " " : "") + std::string(word);
  }
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> args;
    std::string cause;
  } rows[] = {
      {"pattern over 106 bytes",
       {},
       {long_pattern},
       "Befehl zu lang (125 statt h\x94"
       "chstens 124 Bytes) f\x81r die Dateiangabe \"" +
           long_pattern + "\"\r\n"},
      {"a switch is no pattern word",
       {},
       {long_pattern, "/s"},
       "Befehl zu lang (128 statt h\x94"
       "chstens 124 Bytes) f\x81r die Dateiangabe \"" +
           long_pattern + "\"\r\n"},
      {"folder and name over 98 bytes",
       {"sub/" + long_name},
       {"sub/*.htm"},
       "Befehl zu lang (125 statt h\x94"
       "chstens 124 Bytes) f\x81r die Datei \"sub\\" +
           long_name + "\"\r\n"},
      {"unquoted pattern expanded by the shell",
       {},
       expanded,
       "Befehl zu lang (173 statt h\x94"
       "chstens 124 Bytes) f\x81r die Dateiangabe \"" +
           expanded_shown +
           "\"; die Befehlszeile hatte 12 W\x94rter: die Dateiangabe in "
           "Anf\x81hrungszeichen setzen, etwa urltrawl '*.htm'\r\n"},
      {"control byte and long pattern shown shortened",
       {},
       {"\x1b" + std::string(199, 'b')},
       "Befehl zu lang (218 statt h\x94"
       "chstens 124 Bytes) f\x81r die Dateiangabe \"?" +
           std::string(159, 'b') + "...\"\r\n"},
  };
  char file_line[256];
  std::snprintf(file_line, sizeof file_line, "%-12s %13s  %-8s  %-5s %s\r\n", "NNNNNN~1 HTM", "7",
                "22.12.26", "11:45", long_name.c_str());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    for (const auto& file : row.files)
      write_file(dir.path, file, "www.x1 ");
    write_file(dir.path, "listing", std::string(" Verzeichnis von sub\r\n") + file_line);
    write_file(dir.path, "processor",
               "#!/bin/sh\n"
               "case \"$2\" in\n"
               "  dir*) cp listing URLTRAWL.dir ;;\n"
               "esac\n");
    ::chmod((dir.path + "/processor").c_str(), 0755);
    const auto result = run_urltrawl(dir.path, row.args, {{"COMSPEC", dir.path + "/processor"}});
    EXPECT_EQ(result.errors, row.cause);
    EXPECT_NE(result.output.find("\r\nUnzul\x84ssiger Funktionsaufruf in Zeile"),
              std::string::npos);
    EXPECT_EQ(result.exit_status, 5);
  }
}

}  // namespace
