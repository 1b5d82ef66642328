// run_locale_test.cpp - the program's own texts (the usage text, the lines on
// standard error) in the locale's character set, the run's console text in
// code page 850 whatever the locale.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "driver/usage.h"
#include "support/run_program.h"

using namespace test_support;

namespace {

struct locale_row {
  const char* name;
  std::map<std::string, std::string> env;
  bool utf8;  // the texts are expected in UTF-8, else in code page 850
};

const locale_row locale_rows[] = {
    {"LC_ALL=C.UTF-8", {{"LC_ALL", "C.UTF-8"}}, true},
    {"LANG=C.UTF-8", {{"LANG", "C.UTF-8"}}, true},
    {"LC_CTYPE=C.UTF-8", {{"LC_CTYPE", "C.UTF-8"}}, true},
    {"LC_ALL=C", {{"LC_ALL", "C"}}, false},
    {"LC_ALL=POSIX", {{"LC_ALL", "POSIX"}}, false},
    {"no locale", {}, false},
};

// The usage text through a pipe: UTF-8 under a UTF-8 locale, so that
// `urltrawl --help | grep Anführungszeichen` finds its line; code page 850
// otherwise.
TEST(RunLocaleTest, UsageTextInTheLocalesSet) {
  if (on_windows)
    GTEST_SKIP() << "the texts follow the locale of LC_ALL and LANG, which Windows has not";
  for (const auto& row : locale_rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    run_options options;
    options.env = row.env;
    if (row.env.empty()) options.env = {{"LC_ALL", ""}, {"LANG", ""}};
    const auto result = run_urltrawl(dir.path, {"--help"}, options);
    EXPECT_EQ(result.exit_status, 0);
    if (row.utf8) {
      EXPECT_NE(result.output.find("In Anf\xC3\xBChrungszeichen setzen"), std::string::npos);
      EXPECT_NE(result.output.find("aufl\xC3\xB6st"), std::string::npos);
      EXPECT_EQ(result.output.find('\x81'), std::string::npos);
    } else {
      EXPECT_EQ(result.output, std::string(driver::usage_text()));
    }
    EXPECT_TRUE(list_dir(dir.path).empty());
  }
}

// A line of the built-in processor on standard error follows the locale, the
// name in it too: an umlaut typed on the command line comes back as typed.
// The run's console text on standard output keeps its code page 850 bytes.
TEST(RunLocaleTest, DiagnosticLinesInTheLocalesSet) {
  if (on_windows)
    GTEST_SKIP() << "the texts follow the locale of LC_ALL and LANG, which Windows has not";
  for (const auto& row : locale_rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    write_file(dir.path, "a.htm", "www.a1 ");
    run_options options;
    options.env = row.env;
    if (row.env.empty()) options.env = {{"LC_ALL", ""}, {"LANG", ""}};
    const auto result = run_urltrawl(dir.path, {"f\xC3\xBCr*.htm"}, options);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.errors, row.utf8 ? "Datei nicht gefunden: f\xC3\xBCr*.htm\r\n"
                                      : "Datei nicht gefunden: f\x81r*.htm\r\n");
    EXPECT_EQ(result.output.rfind(banner(), 0), 0u) << result.output;
    EXPECT_NE(result.output.find("Alle Dateien namens \"f\x81r*.htm\""), std::string::npos);
  }
}

// A name the listing keeps as raw bytes (not UTF-8) shows on standard error
// as it shows on the screen: each byte as its code page 850 character, so the
// line is UTF-8 throughout under a UTF-8 locale. A copy message with an
// umlaut of its own shows it in the locale's set as well.
TEST(RunLocaleTest, RawNamesAndUmlautsInCopyMessages) {
  if (on_windows)
    GTEST_SKIP() << "the texts follow the locale of LC_ALL and LANG, which Windows has not";
  for (const auto& row : locale_rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    write_file(dir.path,
               "m\xFC"
               "ll\".htm",
               "www.m1 ");
    run_options options;
    options.env = row.env;
    if (row.env.empty()) options.env = {{"LC_ALL", ""}, {"LANG", ""}};
    const auto result = run_urltrawl(dir.path, {"*.htm"}, options);
    EXPECT_EQ(result.exit_status, 1);
    const std::string line =
        row.utf8 ? "\r\nDatei kann nicht kopiert werden: .\\m\xC2\xB3ll?.htm (der Name "
                   "enth\xC3\xA4lt unzul\xC3\xA4ssige Zeichen)\r\n"
                 : "\r\nDatei kann nicht kopiert werden: .\\m\xFCll?.htm (der Name "
                   "enth\x84lt unzul\x84ssige Zeichen)\r\n";
    EXPECT_TRUE(result.errors.ends_with(line)) << result.errors;
    EXPECT_EQ(result.errors.find(row.utf8 ? '\x84' : '\xC3'), std::string::npos);
  }
}

}  // namespace
