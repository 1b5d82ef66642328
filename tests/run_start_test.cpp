// run_start_test.cpp - the start of a run through the real program: banner, syntax line,
// announcement.
#include <gtest/gtest.h>

#include "support/run_program.h"

using namespace test_support;

namespace {

// A blank argument prints the banner, an empty line and the syntax line,
// touches no file and exits 0.
TEST(RunStartTest, BlankArgumentGivesSyntaxLine) {
  const struct {
    const char* name;
    std::vector<std::string> args;
  } rows[] = {
      {"no argument", {}},
      {"blanks only", {"   "}},
      {"empty word", {""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    const auto result = run_urltrawl(dir.path, row.args);
    EXPECT_EQ(result.output, banner() + "\r\nSyntax: URLTRAWL Dateiname\r\n");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(list_dir(dir.path).empty());
  }
}

// The announcement shows the argument lower-cased between double quotes;
// a word holding a blank or tab is put in quotes of its own, and a lone tab is
// not blank.
TEST(RunStartTest, AnnouncementLine) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string announced;
  } rows[] = {
      {"upper case", {"*.HTM"}, "\"*.htm\""},
      {"two words", {"a.TXT", "/S"}, "\"a.txt /s\""},
      {"tab", {"\t"}, "\"\t\""},
      {"word with tab", {"a\tb"}, "\"\"a\tb\"\""},
      {"word with blank", {"my docs/*.htm"}, "\"\"my docs/*.htm\"\""},
      {"umlaut taken as code page 850", {"\xC3\x84rger.txt"}, "\"\x8Erger.txt\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    const auto result = run_urltrawl(dir.path, row.args);
    const std::string announcement =
        "Alle Dateien namens " + row.announced + " werden untersucht.\r\n";
    EXPECT_EQ(result.output.substr(0, banner().size() + announcement.size()),
              banner() + announcement);
  }
}

}  // namespace
