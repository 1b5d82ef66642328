// command_line_test.cpp (Windows) - the text after the program's name, as the run takes it.
#include "platform/win32/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "support/run_program.h"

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

// A character that code page 850 has no form for refuses the command line
// before anything is shown or touched: one German line, exit status 2.
TEST(CommandLineWindowsTest, ACharacterWithoutACodePage850FormIsRefused) {
  const test_support::temp_dir dir;
  test_support::write_file(dir.path, "page.htm", "www.example.com ");
  const auto result = test_support::run_urltrawl(dir.path, {"\xC5\x81*.htm"});  // U+0141
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.output, "");
  EXPECT_NE(result.errors.find("U+0141"), std::string::npos) << result.errors;
  EXPECT_EQ(test_support::list_dir(dir.path), std::vector<std::string>{"page.htm"});
}

// The UTF-16 command line reaches the run in code page 850: an umlaut is
// shown and matched as one.
TEST(CommandLineWindowsTest, AnUmlautIsTakenInCodePage850) {
  const test_support::temp_dir dir;
  test_support::write_file(dir.path, "gr\xC3\xBCn.htm", "www.example.com ");
  const auto result = test_support::run_urltrawl(dir.path, {"gr\xC3\xBCn.htm"});
  EXPECT_EQ(result.exit_status, 0) << result.output << result.errors;
  EXPECT_NE(result.output.find("Alle Dateien namens \"gr\x81n.htm\" werden untersucht."),
            std::string::npos)
      << result.output;
  EXPECT_EQ(test_support::read_file(dir.path, "starthtm.bat"), "start www.example.com\r\n");
}

}  // namespace
