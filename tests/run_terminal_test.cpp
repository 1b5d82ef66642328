// run_terminal_test.cpp - the real program on a pseudo-terminal: the screen path and the break key.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "support/pty_program.h"
#include "support/run_program.h"

using namespace test_support;

namespace {

// Returns the screen bytes with the terminal's own CR before each LF taken out again.
std::string without_added_cr(std::string screen) {
  for (std::size_t at; (at = screen.find("\r\r\n")) != std::string::npos;)
    screen.erase(at, 1);
  return screen;
}

// The screen is cleared, the banner shown in UTF-8, a line longer than the
// screen wraps at its last column, and the scroll region and modes are put back.
TEST(RunTerminalTest, ScreenPath) {
  temp_dir dir;
  const std::string pattern(70, 'x');
  const auto result = run_on_pty(dir.path, {pattern + ".htm"}, 80, 25);
  EXPECT_EQ(result.exit_status, 1);  // the pattern matched no file
  const std::string screen = without_added_cr(result.screen);
  const auto scroll_region = screen.find("\x1b[1;24r");
  const auto cleared = screen.find("\x1b[2J");
  const auto title = screen.find("URLTRAWL - URLs aus Datei(en) als NetCaptor Gruppe anlegen.");
  ASSERT_NE(scroll_region, std::string::npos);
  ASSERT_NE(cleared, std::string::npos);
  ASSERT_NE(title, std::string::npos);
  EXPECT_LT(cleared, title);
  EXPECT_NE(screen.find("Freie Software f\xC3\xBCr die Kommandozeile"), std::string::npos);
  const std::string announcement = "Alle Dateien namens \"" + pattern + ".htm\" werden untersucht.";
  EXPECT_NE(screen.find(announcement.substr(0, 80) + "\r\n" + announcement.substr(80)),
            std::string::npos);
  const auto result_line = screen.find("Ergebnis 0  URLs, also 0 doppelte URLs ignoriert.");
  ASSERT_NE(result_line, std::string::npos);
  EXPECT_NE(screen.find("\x1b[r", result_line), std::string::npos);
  EXPECT_EQ(result.modes_after, result.modes_before);
}

// With NO_COLOR set the screen sets no colour, and is still cleared and drawn;
// without it the screen is light grey on black.
TEST(RunTerminalTest, NoColour) {
  const struct {
    const char* name;
    const char* no_color;  // nullptr: not in the environment
    bool coloured;
  } cases[] = {
      {"NO_COLOR set", "1", false}, {"NO_COLOR empty", "", true}, {"no NO_COLOR", nullptr, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir.path, "a.htm", "www.a1 \r\n");
    if (c.no_color)
      ::setenv("NO_COLOR", c.no_color, 1);
    else
      ::unsetenv("NO_COLOR");
    const auto result = run_on_pty(dir.path, {"a.htm"}, 80, 25);
    ::unsetenv("NO_COLOR");
    EXPECT_EQ(result.exit_status, 0);
    const std::string& screen = result.screen;
    EXPECT_EQ(screen.find("\x1b[0;37;40m") != std::string::npos, c.coloured);
    EXPECT_EQ(screen.find("\x1b[0m") != std::string::npos, c.coloured);
    EXPECT_NE(screen.find("\x1b[2J"), std::string::npos);
    EXPECT_NE(screen.find("Datei: a.htm* (1)"), std::string::npos);
  }
}

// Returns the screen's lines as the terminal shows them: escape sequences
// taken out, split at each line end, counted in characters (UTF-8).
std::vector<std::size_t> shown_line_widths(const std::string& screen) {
  std::vector<std::size_t> widths{0};
  for (std::size_t at = 0; at < screen.size(); ++at) {
    const auto byte = static_cast<unsigned char>(screen[at]);
    if (byte == 0x1b) {  // CSI: ESC [ parameters final-byte
      at += 2;
      while (at < screen.size() && (screen[at] < 0x40 || screen[at] > 0x7e))
        ++at;
    } else if (byte == '\n') {
      widths.push_back(0);
    } else if (byte >= 0x20 && (byte & 0xC0) != 0x80) {
      ++widths.back();
    }
  }
  return widths;
}

// Many stars on one line wrap at the terminal's own width, on a standard
// and on a wide terminal, and the counts stay readable after them.
TEST(RunTerminalTest, ManyStarsAtTwoWidths) {
  temp_dir dir;
  std::string page;
  for (int i = 0; i < 300; ++i)
    page += "http://example" + std::to_string(i % 200) + ".org/p ";
  write_file(dir.path, "many.htm", page);
  for (const int columns : {80, 132}) {
    SCOPED_TRACE(columns);
    const auto result = run_on_pty(dir.path, {"*.htm"}, columns, 25);
    EXPECT_EQ(result.exit_status, 0);
    const std::string screen = without_added_cr(result.screen);
    for (const std::size_t width : shown_line_widths(screen))
      EXPECT_LE(width, columns);
    // An item that does not fit the rest of the line starts the next one.
    const std::string count_line = columns == 80 ? "*\r\n (300)\r\n" : "* (300)\r\n";
    const std::string summary =
        columns == 80 ? "* 200 \r\n URLs, also 100 doppelte" : "* 200  URLs, also 100 doppelte";
    EXPECT_NE(screen.find(count_line), std::string::npos);
    EXPECT_NE(screen.find(summary), std::string::npos);
  }
}

// Ctrl+C during a long listing phase ends the run with "*Unterbrochen*" and
// exit status 130; the continue prompt takes a key; the dump file keeps every
// URL written before, whole; the terminal is put back.
TEST(RunTerminalTest, BreakDuringScan) {
  temp_dir dir;
  std::string page;
  while (page.size() < 2 * 1024)
    page += "<a href=\"http://www.example.org/page\">x</a>\r\n";
  for (int i = 0; i < 5000; ++i)
    write_file(dir.path, "pages/p" + std::to_string(i) + ".htm", page);
  bool prompt_answered = false;
  const auto result = run_on_pty(dir.path, {"pages/*.htm"}, 80, 25,
                                 [&](const std::string& screen, const auto& send) {
                                   if (screen.find("Fortsetzen") != std::string::npos) {
                                     send("x");
                                     prompt_answered = true;
                                     return true;
                                   }
                                   // Keep pressing Ctrl+C: a break while a built-in command runs
                                   // ends only that command.
                                   if (std::count(screen.begin(), screen.end(), '*') >= 40)
                                     send("\x03");
                                   return true;
                                 });
  EXPECT_EQ(result.exit_status, 130);
  EXPECT_TRUE(prompt_answered);
  const auto interrupted = result.screen.find("*Unterbrochen*");
  ASSERT_NE(interrupted, std::string::npos);
  EXPECT_NE(result.screen.find("Beliebige Taste zum Fortsetzen dr\xC3\xBC"
                               "cken",
                               interrupted),
            std::string::npos);
  EXPECT_NE(result.screen.find("\x1b[r", interrupted), std::string::npos);
  EXPECT_EQ(result.modes_after, result.modes_before);
  const std::string dump = read_file(dir.path, "URLTRAWL.dum");
  ASSERT_NE(dump, "<missing>");
  ASSERT_FALSE(dump.empty());
  std::string_view rest = dump;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    ASSERT_NE(end, std::string_view::npos) << "a dump line without its end";
    EXPECT_EQ(rest.substr(0, end), "http://www.example.org/page");
    rest.remove_prefix(end + 2);
  }
  EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"), "<missing>");
}

// Ctrl+C just after the scroll region and the colours first reach the
// terminal, as early as a key can come: the run ends with "*Unterbrochen*"
// and the prompt, and the terminal gets its scroll region back, never left
// behind by a run ended at its start.
TEST(RunTerminalTest, BreakAsTheScreenIsFirstSet) {
  if (under_address_sanitizer)
    GTEST_SKIP() << "a preloaded library would load before the sanitizer";
  temp_dir dir;
  write_file(dir.path, "a.htm", "www.a1 \r\n");
  const auto result = run_on_pty(dir.path, {"*.htm"}, 80, 25,
                                 [&](const std::string& screen, const auto& send) {
                                   if (screen.find("Fortsetzen") != std::string::npos) send("x");
                                   return true;
                                 },
                                 {{"LD_PRELOAD", URLTRAWL_FAIL_WRITES_LIBRARY},
                                  {"URLTRAWL_BREAK_AFTER_WRITE_OF", "\x1b[1;24r"}});
  EXPECT_EQ(result.exit_status, 130);
  const auto region = result.screen.find("\x1b[1;24r");
  ASSERT_NE(region, std::string::npos);
  const auto interrupted = result.screen.find("*Unterbrochen*", region);
  ASSERT_NE(interrupted, std::string::npos) << result.screen;
  EXPECT_NE(result.screen.find("\x1b[r", interrupted), std::string::npos);
  EXPECT_EQ(result.modes_after, result.modes_before);
  EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"), "<missing>");
}

// Ctrl+C while the run asks a terminal that never answers where an outside
// command left the cursor: the run ends with "*Unterbrochen*" and the prompt,
// and the terminal gets its modes back (echo and line input on).
TEST(RunTerminalTest, BreakDuringTheCursorQueryAfterACommand) {
  temp_dir dir;
  write_file(dir.path, "processor", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod((dir.path + "/processor").c_str(), 0755), 0);
  bool broke = false, prompt_answered = false;
  const auto result = run_on_pty(
      dir.path, {"*.htm"}, 80, 25,
      [&](const std::string& screen, const auto& send) {
        if (screen.find("Fortsetzen") != std::string::npos) {
          send("x");
          prompt_answered = true;
        } else if (!broke && screen.find("\x1b[6n") != std::string::npos) {
          send("\x03");
          broke = true;
        }
        return true;
      },
      {{"COMSPEC", dir.path + "/processor"}}, "", false);
  EXPECT_TRUE(broke);
  EXPECT_TRUE(prompt_answered);
  EXPECT_EQ(result.exit_status, 130);
  EXPECT_NE(result.screen.find("*Unterbrochen*"), std::string::npos);
  EXPECT_EQ(result.modes_after, result.modes_before);
}

// A terminal that takes no escape sequences (TERM=dumb, empty or unset) gets
// none, on a whole run, on a failed one with its report and key prompt, and
// with a line of the built-in processor on it: the screen is plain lines,
// wrapped at the terminal's width, in the terminal's character set.
TEST(RunTerminalTest, PlainTerminalGetsNoEscapeSequences) {
  const struct {
    const char* name;
    std::optional<std::string> term;
  } terms[] = {{"TERM=dumb", "dumb"}, {"TERM empty", ""}, {"no TERM", std::nullopt}};
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string shown;  // a piece of the screen
  } runs[] = {
      {"a whole run", {"*.htm"}, 0, "Datei: a.htm* (1)\r\n"},
      {"a line on standard error", {"f\xC3\xBCr*.htm"}, 1, "Datei nicht gefunden: f\xC3\xBCr*.htm"},
      {"a wrapped line",
       {std::string(40, 'x') + ".htm"},
       1,
       "\"" + std::string(39, 'x') + "\r\nx.htm\" werden untersucht."},
      {"a report and the key prompt", {"a<b"}, 64, "Beliebige Taste zum Fortsetzen dr\xC3\xBC"},
  };
  temp_dir dir;
  write_file(dir.path, "a.htm", "www.a1 \r\n");
  temp_dir output;  // for the runs with standard output redirected
  for (const auto& term : terms) {
    for (const auto& run : runs) {
      SCOPED_TRACE(std::string(term.name) + ", " + run.name);
      bool prompt_answered = false;
      const auto result =
          run_on_pty(dir.path, run.args, 60, 25,
                     [&](const std::string& screen, const auto& send) {
                       if (screen.find("Fortsetzen") == std::string::npos) return true;
                       send("x");  // again each round: a key typed before the prompt is dropped
                       prompt_answered = true;
                       return true;
                     },
                     {{"TERM", term.term}});
      EXPECT_EQ(result.exit_status, run.status);
      EXPECT_EQ(prompt_answered, run.status > 1);
      const std::string screen = without_added_cr(result.screen);
      EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
      EXPECT_NE(screen.find("URLTRAWL - URLs aus Datei(en) als NetCaptor Gruppe anlegen.\r\n"
                            "Freie Software f\xC3\xBCr die Kommandozeile"),
                std::string::npos)
          << screen;
      EXPECT_NE(screen.find(run.shown), std::string::npos) << screen;
      EXPECT_EQ(result.modes_after, result.modes_before);
    }
    // Output redirected: the clear that would go to the controlling terminal stays away too.
    SCOPED_TRACE(std::string(term.name) + ", output redirected");
    const auto result = run_on_pty(dir.path, {"*.htm"}, 60, 25, nullptr, {{"TERM", term.term}},
                                   output.path + "/stdout.txt");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.screen.find('\x1b'), std::string::npos) << result.screen;
  }
  // The same with a terminal that takes them: the clear reaches it.
  const auto result = run_on_pty(dir.path, {"*.htm"}, 60, 25, nullptr, {{"TERM", "xterm"}},
                                 output.path + "/stdout.txt");
  EXPECT_NE(result.screen.find("\x1b[2J"), std::string::npos) << result.screen;
}

}  // namespace
