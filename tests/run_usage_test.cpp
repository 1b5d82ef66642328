// run_usage_test.cpp - --help, -h, /? and --version through the real program, and the
// command lines that only look like them.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "driver/usage.h"
#include "driver/version.h"
#include "support/pty_program.h"
#include "support/run_program.h"

using namespace test_support;

namespace {

// The results of an earlier run, which a usage request must leave alone.
void write_earlier_results(const std::string& dir) {
  write_file(dir, "urltrawl.cgp", "[CaptorGroup]\r\nearlier=earlier\r\n");
  write_file(dir, "starthtm.bat", "start earlier\r\n");
}

// Exactly one of the usage words prints its text on standard output, nothing
// else (no banner, no screen), touches no file and exits 0.
TEST(RunUsageTest, UsageWordsPrintAndTouchNothing) {
  const struct {
    const char* name;
    std::string word;
    std::string expected;
  } rows[] = {
      {"--help", "--help", std::string(driver::usage_text())},
      {"-h", "-h", std::string(driver::usage_text())},
      {"/?", "/?", std::string(driver::usage_text())},
      {"--version", "--version", "urltrawl " + std::string(driver::program_version) + "\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    write_earlier_results(dir.path);
    const auto result = run_urltrawl(dir.path, {row.word});
    EXPECT_EQ(result.output, row.expected);
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"starthtm.bat", "urltrawl.cgp"}));
    EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"), "[CaptorGroup]\r\nearlier=earlier\r\n");
    EXPECT_EQ(read_file(dir.path, "starthtm.bat"), "start earlier\r\n");
  }
}

// On a terminal the usage text is shown in the terminal's character set and
// the screen is left as it was: no clearing, no colours, no scroll region.
TEST(RunUsageTest, UsageOnATerminalLeavesTheScreenAlone) {
  if (on_windows) GTEST_SKIP() << "needs a pseudo terminal";
  temp_dir dir;
  const auto result = run_on_pty(dir.path, {"--help"}, 80, 25);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE(result.screen.find("Aufruf: urltrawl DATEIANGABE"), std::string::npos);
  EXPECT_NE(result.screen.find("Anf\xC3\xBChrungszeichen"), std::string::npos);
  EXPECT_EQ(result.screen.find('\x1b'), std::string::npos);
  EXPECT_TRUE(list_dir(dir.path).empty());
}

// A usage text that cannot be written all ends with the write's error
// number, never 0, and still touches no file.
TEST(RunUsageTest, UnwrittenUsageTextIsAnError) {
  temp_dir dir;
  write_earlier_results(dir.path);
  run_options options;
  options.file_size_limit = 100;
  if (const auto why = unsupported_here(options); !why.empty()) GTEST_SKIP() << why;
  const auto result = run_urltrawl(dir.path, {"--help"}, options);
  EXPECT_EQ(result.exit_status, 61);
  EXPECT_EQ(result.output, std::string(driver::usage_text().substr(0, 100)));
  EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"starthtm.bat", "urltrawl.cgp"}));
  EXPECT_EQ(read_file(dir.path, "starthtm.bat"), "start earlier\r\n");
}

// The usage text says what a first user needs: the call, quoting, the
// switches, the files, the exit statuses and the manual page.
TEST(RunUsageTest, UsageTextNamesWhatAUserNeeds) {
  const std::string usage(driver::usage_text());
  for (const char* needed :
       {"Aufruf: urltrawl DATEIANGABE [/s] [/a]", "'*.htm'", "/s", "/a", "urltrawl.cgp",
        "starthtm.bat", "URLTRAWL.dir", "URLTRAWL.inp", "Exit-Status", "130", "man urltrawl",
        "--urls '*.htm' | xargs", "urltrawl -- -x.htm", "2 die Befehlszeile wurde abgewiesen"}) {
    SCOPED_TRACE(needed);
    EXPECT_NE(usage.find(needed), std::string::npos);
  }
}

// "/?" among other words or with a blank, and a usage word after "--", is a
// file pattern; a word that begins with "-" is one only after "--" or
// after the first pattern word.
TEST(RunUsageTest, OtherCommandLinesArePatterns) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string announced;
  } rows[] = {
      {"help after --", {"--", "--help", "*.htm"}, "--help *.htm"},
      {"upper case after --", {"--", "--HELP"}, "--help"},
      {"version and a switch after --", {"--", "--version", "/s"}, "--version /s"},
      {"slash help and a pattern", {"/?", "*.htm"}, "/? *.htm"},
      {"help after a pattern", {"*.htm", "-h"}, "*.htm -h"},
      {"leading blank", {" /?"}, "\" /?\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    write_earlier_results(dir.path);
    const auto result = run_urltrawl(dir.path, row.args);
    const std::string start =
        banner() + "Alle Dateien namens \"" + row.announced + "\" werden untersucht.\r\n";
    EXPECT_EQ(result.output.substr(0, start.size()), start);
    EXPECT_EQ(read_file(dir.path, "starthtm.bat"), "");
  }
}

// The version that the program shows is the one of project() in CMakeLists.txt,
// in the banner as in --version.
TEST(RunUsageTest, VersionComesFromTheProject) {
  std::ifstream lists(std::string(URLTRAWL_SOURCE_DIR) + "/CMakeLists.txt");
  std::stringstream text;
  text << lists.rdbuf();
  std::smatch found;
  const std::string lists_text = text.str();
  ASSERT_TRUE(
      std::regex_search(lists_text, found, std::regex(R"(project\(urltrawl VERSION ([0-9.]+))")));
  EXPECT_EQ(std::string(driver::program_version), found[1].str());
  EXPECT_NE(banner().find("Version " + found[1].str() + " vom"), std::string::npos);
}

}  // namespace
