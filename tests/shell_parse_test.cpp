// shell_parse_test.cpp - command texts split into words and redirections, hostile ones included.
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#ifdef _WIN32
#include "platform/marks.h"
#endif
#include "runtime/system.h"
#include "runtime/termination.h"
#include "shell/shell.h"
#include "shell_fixture.h"

using namespace shell_test;

namespace {

TEST(ShellParseTest, WordsAndRedirections) {
  using words = std::vector<std::string>;
  using maybe_name = std::optional<std::string>;
  struct row {
    const char* name;
    std::string text;
    words expected_words;
    // An initializer of {} leaves the optional empty, meaning no redirection in that direction.
    // For "dir >\"\"" the expected output is therefore no name at all, not an empty one, and the
    // sign stays behind as the word ">".
    maybe_name input, output;
  } rows[] = {
      {"the listing command", "dir *.htm >URLTRAWL.dir", {"dir", "*.htm"}, {}, "URLTRAWL.dir"},
      {"an earlier output stays text",
       "dir *.htm >x >URLTRAWL.dir",
       {"dir", "*.htm", ">x"},
       {},
       "URLTRAWL.dir"},
      {"the sort command",
       "sort <urltrawl.dum >urltrawl.out",
       {"sort"},
       "urltrawl.dum",
       "urltrawl.out"},
      {"blanks after the signs", "sort  <  a.txt >\tb.txt ", {"sort"}, "a.txt", "b.txt"},
      {"the copy command, signs in quotes",
       "copy \"docs\\a>b&c <d.htm\" URLTRAWL.inp >nul",
       {"copy", "docs\\a>b&c <d.htm", "URLTRAWL.inp"},
       {},
       "nul"},
      {"a quoted sign is text", "dir \">x\" \"<y\"", {"dir", ">x", "<y"}, {}, {}},
      {"a sign inside a word is text", "dir a>b c<d", {"dir", "a>b", "c<d"}, {}, {}},
      {"two signs are text", "dir >>x <<y", {"dir", ">>x", "<<y"}, {}, {}},
      {"a lone sign takes no name that begins with a sign",
       "copy a b > >>x",
       {"copy", "a", "b", ">", ">>x"},
       {},
       {}},
      {"pipe and ampersand are text", "dir | del & x", {"dir", "|", "del", "&", "x"}, {}, {}},
      {"the last input wins", "sort <a <b", {"sort", "<a"}, "b", {}},
      {"a sign alone at the end", "dir >", {"dir", ">"}, {}, {}},
      {"a sign before a sign word", "dir > >x", {"dir", ">"}, {}, "x"},
      {"an empty quoted name", "dir >\"\"", {"dir", ">"}, {}, {}},
      {"a quoted name", "dir >\"my file\"", {"dir"}, {}, "my file"},
      {"quotes join a word", "copy my\" \"file x", {"copy", "my file", "x"}, {}, {}},
      {"an unclosed quote runs to the end", "copy \"a b >c", {"copy", "a b >c"}, {}, {}},
      {"redirection first", ">out dir x", {"dir", "x"}, {}, "out"},
      {"empty text", "   ", {}, {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // All three parts are compared for each row, so a sign that is wrongly taken shows up twice:
    // as a name that should be empty and as a word that is lost.
    const shell::parsed_command parsed = shell::parse_command_line(r.text);
    EXPECT_EQ(parsed.words, r.expected_words);
    EXPECT_EQ(parsed.input, r.input);
    EXPECT_EQ(parsed.output, r.output);
  }
}

// The run's own copy command known by its shape: every text taken so gives
// the source that the full parse gives, and every other shape is left to it.
TEST(ShellParseTest, OwnCopyCommandAsTheParseSplitsIt) {
  using maybe_source = std::optional<std::string>;
  struct row {
    const char* name;
    std::string text;
    // Here "" and {} are different answers: "" is a recognized command whose source is empty, {} a
    // text whose shape is refused. The row "too short" has a single quote character, which would
    // have to serve as both the opening and the closing one, so it is refused.
    maybe_source source;
  } rows[] = {
      {"a plain source", "copy \".\\a.htm\" URLTRAWL.inp >nul", ".\\a.htm"},
      {"blanks, tabs and signs in the source", "copy \"d\\a b\t>c <d |&.htm\" URLTRAWL.inp >nul",
       "d\\a b\t>c <d |&.htm"},
      {"an empty source", "copy \"\" URLTRAWL.inp >nul", ""},
      {"code page 850 bytes", "copy \"d\\\x81\x84.htm\" URLTRAWL.inp >nul", "d\\\x81\x84.htm"},
      {"a quote in the source", "copy \"d\\q\"uote.htm\" URLTRAWL.inp >nul", {}},
      {"the command in capitals", "COPY \"a.htm\" URLTRAWL.inp >nul", {}},
      {"another destination", "copy \"a.htm\" x.inp >nul", {}},
      {"another output", "copy \"a.htm\" URLTRAWL.inp >nul2", {}},
      {"a blank at the end", "copy \"a.htm\" URLTRAWL.inp >nul ", {}},
      {"a second redirection", "copy \"a.htm\" URLTRAWL.inp >x >nul", {}},
      {"too short", "copy \" URLTRAWL.inp >nul", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::optional<std::string_view> source = shell::own_copy_source(r.text);
    // The view is copied into an optional string so that both sides have the same type and a
    // refusal stays distinct from an empty source.
    EXPECT_EQ(source ? maybe_source(std::string(*source)) : maybe_source(), r.source);
    // A refused text ends its row here. What the full parse makes of it is not compared, since
    // only accepted texts promise agreement.
    if (!source) continue;
    const shell::parsed_command parsed = shell::parse_command_line(r.text);
    // Exactly three words must come out, however many blanks or signs the source holds: the tab,
    // ">c" and "<d" of the second row stand inside quotes and stay in one word.
    EXPECT_EQ(parsed.words,
              (std::vector<std::string>{"copy", std::string(*source), "URLTRAWL.inp"}));
    EXPECT_FALSE(parsed.input);
    EXPECT_EQ(parsed.output, std::optional<std::string>("nul"));
  }
}

// The whole name has to match, with case ignored: "nUl" is the device, but "nul.txt", "nu" and the
// empty name are not.
TEST(ShellParseTest, NullDevice) {
  struct row {
    const char* name;
    bool expected;
  } rows[] = {{"nul", true}, {"NUL", true}, {"nUl", true},  {"nul.txt", false},
              {"nu", false}, {"", false},   {"null", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(shell::is_null_device(r.name), r.expected);
  }
}

// The redirections as they act on files: only the names the program put
// last are opened, and a failing one stops the command.
TEST(ShellParseTest, RedirectionsOnFiles) {
  struct row {
    const char* name;
    std::string command;
    int status;
    // Names looked up after the command has run. For del, a.htm is listed as present to show that
    // the unknown command removed nothing.
    std::vector<std::string> present, absent;
    std::string message;  // part of standard error
  } rows[] = {
      {"an earlier output is not created",
       "dir *.htm >x >URLTRAWL.dir",
       1,
       {"URLTRAWL.dir"},
       {"x"},
       "Datei nicht gefunden: >x"},
      {"the null device in any case", "dir *.htm >NuL", 0, {}, {"NuL", "nul"}, ""},
      {"dir opens no input",
       "dir *.htm <missing.txt >out.txt",
       0,
       {"out.txt"},
       {"missing.txt"},
       ""},
      {"a missing input stops sort",
       "sort <missing.txt >out.txt",
       53,
       {},
       {"out.txt"},
       "Eingabedatei kann nicht gelesen werden: missing.txt"},
      {"an output in a missing folder",
       "dir >nofolder/out.txt",
       1,
       {},
       {"nofolder"},
       "Ausgabedatei kann nicht angelegt werden: nofolder/out.txt"},
      {"an unknown command does nothing",
       "del *.htm >y",
       1,
       {"a.htm"},
       {"y"},
       "Befehl oder Dateiname nicht gefunden: del"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new directory for each row keeps an out.txt made by one row from deciding the checks of
    // the next.
    scratch_directory scratch;
    // This one file gives the pattern *.htm a match, so the dir rows that expect status 0 have
    // something to list.
    write_file("a.htm", "www.x\r\n");
    const command_outcome outcome = run(r.command);
    EXPECT_EQ(outcome.status, r.status);
    for (const auto& name : r.present)
      EXPECT_TRUE(exists(name)) << name;
    for (const auto& name : r.absent)
      EXPECT_FALSE(exists(name)) << name;
    // Searching for an empty message succeeds at position 0 whatever was written, so rows without
    // a message need the exact comparison that follows.
    EXPECT_NE(outcome.errors.find(r.message), std::string::npos) << outcome.errors;
    if (r.message.empty()) {
      EXPECT_EQ(outcome.errors, "");
    }
  }
}

// Standard input and output are the same files after a redirected command.
TEST(ShellParseTest, StandardFilesComeBack) {
  scratch_directory scratch;
  // The lines end in a bare line feed and are out of order, so the final check sees both the
  // sorting and the carriage returns that sort adds: "b\na\n" becomes "a\r\nb\r\n".
  write_file("in.txt", "b\na\n");
  platform::file_status before_in, before_out, after_in, after_out;
  // Only Windows may skip here. Elsewhere a descriptor without a status fails the assertions
  // below.
  if (test_support::on_windows &&
      (platform::status_of(0, before_in) != 0 || platform::status_of(1, before_out) != 0))
    GTEST_SKIP() << "no standard input or output here (wine run without them)";
  ASSERT_EQ(platform::status_of(0, before_in), 0);
  ASSERT_EQ(platform::status_of(1, before_out), 0);
  EXPECT_EQ(run("sort <in.txt >out.txt").status, 0);
  ASSERT_EQ(platform::status_of(0, after_in), 0);
  ASSERT_EQ(platform::status_of(1, after_out), 0);
  // Identities taken before and after the command are compared, so a descriptor still pointing at
  // in.txt or out.txt would be noticed even though the command returned 0.
  EXPECT_EQ(before_in.identity, after_in.identity);
  EXPECT_EQ(before_out.identity, after_out.identity);
  EXPECT_EQ(read_file("out.txt"), "a\r\nb\r\n");
}

// A break that arrives while a command runs ends that command with a
// message; the mark stays, so that the run ends at its next statement check.
TEST(ShellCommandTest, BreakEndsTheCommand) {
  struct row {
    const char* name;
    // An empty output means that out.txt exists with no bytes, because read_file returns
    // "<missing>" for a file it cannot open.
    std::string command, output, message;
  } rows[] = {
      {"sort", "sort <in.txt >out.txt", "", "Abbruch des Befehls sort"},
      {"dir", "dir >out.txt", "", "Abbruch des Befehls dir"},
  };
  // This must come before the first raise: with the default action, SIGINT would end the whole
  // test process.
  runtime::install_break_handlers();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scratch_directory scratch;
    write_file("in.txt", "b\na\n");
#ifdef _WIN32
    // What the console control handler does for Ctrl+C
    // (tests/win32/marks_test.cpp sends it a real one).
    platform::break_mark.store(1);
#else
    ::raise(SIGINT);
#endif
    // The mark is already set when the command starts, so the outcome does not depend on timing.
    const command_outcome outcome = run(r.command);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(read_file("out.txt"), r.output);
    EXPECT_NE(outcome.errors.find(r.message), std::string::npos) << outcome.errors;
    // The mark stays for the run to end on; cleared here for the next row.
    EXPECT_TRUE(runtime::any_mark());
    runtime::clear_marks();
  }
}

}  // namespace
