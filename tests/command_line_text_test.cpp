// command_line_text_test.cpp - a command line handed over as one text (Windows): options and pattern.
#include <gtest/gtest.h>

#include <string>

#include "driver/usage.h"

namespace {

using driver::usage_request;

// The leading words are the options; the pattern is the rest of the text as
// it was typed, its blanks, tabs and quotes kept, no words joined again.
TEST(CommandLineTextTest, OptionsFromTheLeadingWordsAndThePatternAsTyped) {
  struct row {
    const char* line;
    usage_request request;
    bool url_list;
    const char* pattern;
  };
  const row rows[] = {
      {"", usage_request::none, false, ""},
      {"   ", usage_request::none, false, "   "},
      {" \t", usage_request::none, false, " \t"},
      {" *.htm", usage_request::none, false, " *.htm"},
      {" a  b.htm /s", usage_request::none, false, " a  b.htm /s"},
      {" \"my pages\\*.htm\"  /a", usage_request::none, false, " \"my pages\\*.htm\"  /a"},
      {" --urls  pages\\*.htm\t/s", usage_request::none, true, "pages\\*.htm\t/s"},
      {"\t--urls\t*.htm", usage_request::none, true, "*.htm"},
      {" -- -x.htm", usage_request::none, false, "-x.htm"},
      {" --urls -- --urls", usage_request::none, true, "--urls"},
      {" /s *.htm", usage_request::none, false, " /s *.htm"},
      {" --help", usage_request::help, false, ""},
      {" /? ", usage_request::help, false, ""},
      {" -h", usage_request::help, false, ""},
      {" --version", usage_request::version, false, ""},
      {" --help *.htm", usage_request::refused, false, ""},
      {" -x *.htm", usage_request::refused, false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("line [") + r.line + "]");
    std::string pattern = "left over";
    const driver::command_line_request read = driver::read_command_line_text(r.line, pattern);
    EXPECT_EQ(read.request, r.request);
    EXPECT_EQ(read.url_list, r.url_list);
    if (r.request == usage_request::none) {
      EXPECT_EQ(pattern, r.pattern);
    }
  }
}

// A character that code page 850 has no form for is named in the refusal.
TEST(CommandLineTextTest, UnmappableCharacterIsNamed) {
  const std::string line = driver::unmappable_refusal(u'\u0141');
  EXPECT_NE(line.find("U+0141"), std::string::npos) << line;
  EXPECT_EQ(line.substr(0, 10), "urltrawl: ");
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
}

}  // namespace
