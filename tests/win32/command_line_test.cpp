// command_line_test.cpp (Windows) - the text after the program's name, as the run takes it.
#include "platform/win32/command_line.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"

namespace {

// The program's name ends at its closing quote, or at the first blank or
// tab; what follows is kept as it is, blanks, tabs and quotes included.
TEST(CommandLineWindowsTest, TheTextAfterTheProgramsName) {
  struct row {
    const wchar_t* line;
    const char16_t* after;
  };
  const row rows[] = {
      {L"urltrawl *.htm", u" *.htm"},
      {L"urltrawl.exe", u""},
      {L"", u""},
      {L"\"C:\\my tools\\urltrawl.exe\"  a  b.htm /s", u"  a  b.htm /s"},
      {L"\"C:\\x\"y z", u"y z"},
      {L"\"unclosed name *.htm", u""},
      {L"urltrawl\t--urls \"my pages\\*.htm\"", u"\t--urls \"my pages\\*.htm\""},
      {L"urltrawl gr\u00fcn.htm \u0141.htm", u" gr\u00fcn.htm \u0141.htm"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(r.line)));
    EXPECT_EQ(platform::win32::text_after_program_name(r.line), std::u16string(r.after));
  }
}

// Windows hands the command line over as one text.
TEST(CommandLineWindowsTest, TheCommandLineIsOneText) {
  std::u16string text = u"left over";
  EXPECT_TRUE(platform::command_line_text(text));
  EXPECT_NE(text, u"left over");
}

}  // namespace
