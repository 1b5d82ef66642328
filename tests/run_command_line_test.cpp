// run_command_line_test.cpp - the command line as a Linux user types it, through the real
// program: names the shell expanded, long names and paths, options, and the list of URLs.
#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/pty_program.h"
#include "support/run_program.h"

using namespace test_support;

namespace {

std::string announced(const std::string& pattern) {
  return "Alle Dateien namens \"" + pattern + "\" werden untersucht.\r\n";
}

// The results of an earlier run, which a refused command line must leave alone.
void write_earlier_results(const std::string& dir) {
  write_file(dir, "urltrawl.cgp", "[CaptorGroup]\r\nearlier=earlier\r\n");
  write_file(dir, "starthtm.bat", "start earlier\r\n");
}

void expect_earlier_results_alone(const std::string& dir) {
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"starthtm.bat", "urltrawl.cgp"}));
  EXPECT_EQ(read_file(dir, "urltrawl.cgp"), "[CaptorGroup]\r\nearlier=earlier\r\n");
  EXPECT_EQ(read_file(dir, "starthtm.bat"), "start earlier\r\n");
}

// Command texts far longer than the old processor's 124 bytes run whole with
// the built-in one: a pattern that the shell expanded into 300 names (each
// listed in turn), a name of 200 bytes, a path of over 300 bytes under /s
// and a pattern whose folder is 150 bytes long.
TEST(RunCommandLineTest, LongCommandTextsRunWhole) {
  std::vector<std::string> names;
  for (int i = 1; i <= 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%03d.htm", i);
    names.push_back(name);
  }
  const std::string long_name = std::string(196, 'n') + ".htm";
  const std::string deep_folder = std::string(100, 'a') + "/" + std::string(100, 'b');
  const std::string long_folder(150, 'f');
  const struct {
    const char* name;
    std::vector<std::string> files;  // each holds "www.<its place>.de "
    std::vector<std::string> args;
    std::string shown_name;  // a name the console shows, in its "Datei: " line
  } rows[] = {
      {"300 names expanded by the shell", names, names, "p300.htm"},
      {"a name of 200 bytes", {long_name}, {"*.htm"}, long_name},
      {"a path of over 300 bytes under /s",
       {"top.htm", deep_folder + "/" + long_name},
       {"*.htm", "/s"},
       long_name},
      {"a pattern of 156 bytes", {long_folder + "/x.htm"}, {long_folder + "/*.htm"}, "x.htm"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    std::string expected_starts;
    std::vector<std::string> starts;
    for (std::size_t i = 0; i < row.files.size(); ++i) {
      const std::string url = "www.u" + std::to_string(1000 + i) + ".de";
      write_file(dir.path, row.files[i], url + " ");
      starts.push_back("start " + url + "\r\n");
    }
    std::sort(starts.begin(), starts.end());
    for (const auto& line : starts)
      expected_starts += line;
    const auto result = run_urltrawl(dir.path, row.args);
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.exit_status, 0);
    std::string joined;
    for (const auto& arg : row.args)
      joined += (joined.empty() ? "" : " ") + arg;
    const std::string start = banner() + announced(joined);
    EXPECT_EQ(result.output.substr(0, start.size()), start);
    EXPECT_NE(result.output.find("Datei: " + row.shown_name), std::string::npos);
    EXPECT_NE(result.output.find("Insgesamt " + std::to_string(row.files.size()) + "  URls. "),
              std::string::npos);
    EXPECT_EQ(read_file(dir.path, "starthtm.bat"), expected_starts);
  }
}

// The 300 names are listed in the order given, each once.
TEST(RunCommandLineTest, ExpandedNamesAreListedInTurn) {
  temp_dir dir;
  std::vector<std::string> args;
  std::string expected_files;
  for (int i = 300; i >= 1; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%03d.htm", i);
    write_file(dir.path, name, "www.x" + std::to_string(i) + ".de ");
    args.push_back(name);
    expected_files += "Datei: " + std::string(name) + "* (1)\r\n";
  }
  const auto result = run_urltrawl(dir.path, args);
  EXPECT_EQ(result.exit_status, 0);
  const auto first = result.output.find("Datei: ");
  const auto end = result.output.find("\r\n\r\nInsgesamt");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(result.output.substr(first, end + 2 - first), expected_files);
}

// The text store holds the longest pattern beside the longest texts that
// the built-in processor's run can hold with it: a directory of over 32,600
// bytes (below /s) and two URLs of 32,767 bytes that follow one another in
// the sorted file. Its listing ends with short lines, unlike an outside
// processor's, which may end with a directory line of 32,767 bytes but
// takes a pattern of 106 bytes at most.
TEST(RunCommandLineTest, LongestPatternBesideTheLongestTexts) {
#ifdef _WIN32
  GTEST_SKIP() << "the folders are made with mkdirat and openat; Windows's long paths need a case "
                  "of their own";
#else
  temp_dir dir;
  int folder = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  for (int depth = 0; depth < 130; ++depth) {
    char name[8];
    std::snprintf(name, sizeof name, "d%03d", depth);
    const std::string part = name + std::string(246, 'x');
    ASSERT_EQ(::mkdirat(folder, part.c_str(), 0755), 0);
    const int inner = ::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(folder);
    folder = inner;
    ASSERT_GE(folder, 0);
  }
  const std::string first = "www." + std::string(32763, 'a');
  const std::string second = "www." + std::string(32762, 'a') + "b";
  const int page = ::openat(folder, "deep.htm", O_WRONLY | O_CREAT, 0644);
  ::close(folder);
  ASSERT_GE(page, 0);
  const std::string bytes = second + " " + first + " ";
  ASSERT_EQ(::write(page, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(page);
  // "*.htm", 128 names of 253 bytes and one of 205 that match nothing, "/s".
  std::vector<std::string> args{"*.htm"};
  for (int i = 0; i < 129; ++i)
    args.push_back(std::string(i < 128 ? 246 : 198, 'z') + std::to_string(1000 + i) + ".zz");
  args.push_back("/s");
  std::size_t length = 0;
  for (const auto& arg : args)
    length += arg.size() + 1;
  ASSERT_EQ(length - 1, std::size_t{32726});
  const auto result = run_urltrawl(dir.path, args);
  EXPECT_EQ(result.exit_status, 1);  // the names match nothing
  EXPECT_EQ(reported_message(result.output), "");
  EXPECT_NE(result.output.find("Datei: deep.htm** (2)\r\n"), std::string::npos);
  EXPECT_EQ(read_file(dir.path, "starthtm.bat"), "start " + first + "\r\nstart " + second + "\r\n");
#endif
}

// A command line longer than the run's texts can take is refused before the
// banner, with a line that says to quote the pattern, and touches nothing;
// one byte less runs.
TEST(RunCommandLineTest, CommandLineTooLongIsRefusedBeforeTheBanner) {
  if (on_windows)
    GTEST_SKIP() << "Windows starts no program with a command line over 32,767 characters";
  const std::size_t longest = 32767 - 41;
  std::vector<std::string> many_words;
  for (int i = 0; i < 4000; ++i)
    many_words.push_back("w" + std::to_string(10000 + i) + ".htm");  // 10 bytes and a blank
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::size_t length;
  } rows[] = {
      {"one word one byte too long", {std::string(longest + 1, 'a')}, longest + 1},
      {"4000 words of an expanded pattern", many_words, 4000 * 11 - 1},
      {"after --urls", {"--urls", std::string(longest + 1, 'a')}, longest + 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    write_earlier_results(dir.path);
    const auto result = run_urltrawl(dir.path, row.args);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, "urltrawl: die Befehlszeile ist zu lang (" +
                                 std::to_string(row.length) +
                                 " statt h\x94"
                                 "chstens 32726 Bytes): die Dateiangabe in Anf\x81hrungszeichen "
                                 "setzen, etwa urltrawl '*.htm', damit urltrawl die Namen selbst "
                                 "sucht\r\n");
    EXPECT_EQ(result.exit_status, 2);
    expect_earlier_results_alone(dir.path);
  }
  temp_dir dir;
  const std::string pattern(longest, 'a');
  const auto result = run_urltrawl(dir.path, {pattern});
  const std::string start = banner() + announced(pattern);
  EXPECT_TRUE(result.output.starts_with(start));
  EXPECT_EQ(result.exit_status, 1);  // it matched no file
}

const std::string usage_line =
    "Aufruf: urltrawl [--urls] [--] DATEIANGABE [/s] [/a]   Hilfe: urltrawl --help\r\n";

// A first word that begins with "-" and is none of the options ends the
// program before anything is shown or touched: a line that names it, the
// usage line, exit status 2.
TEST(RunCommandLineTest, WordsThatAreNoOptionAreRefused) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string first_line;
  } rows[] = {
      {"-V", {"-V", "*.htm"}, "urltrawl: unbekannte Option \"-V\"\r\n"},
      {"--hilfe", {"--hilfe"}, "urltrawl: unbekannte Option \"--hilfe\"\r\n"},
      {"--HELP", {"--HELP"}, "urltrawl: unbekannte Option \"--HELP\"\r\n"},
      {"-H", {"-H"}, "urltrawl: unbekannte Option \"-H\"\r\n"},
      {"a lone dash", {"-"}, "urltrawl: unbekannte Option \"-\"\r\n"},
      {"--help x", {"--help", "x"}, "urltrawl: --help steht nur allein auf der Befehlszeile\r\n"},
      {"--version /s",
       {"--version", "/s"},
       "urltrawl: --version steht nur allein auf der Befehlszeile\r\n"},
      {"-h after --urls",
       {"--urls", "-h"},
       "urltrawl: -h steht nur allein auf der Befehlszeile\r\n"},
      {"an unknown word after --urls",
       {"--urls", "-x.htm"},
       "urltrawl: unbekannte Option \"-x.htm\"\r\n"},
      {"a control byte and a long word shown shortened",
       {"-\x1b" + std::string(70, 'z')},
       "urltrawl: unbekannte Option \"-?" + std::string(58, 'z') + "...\"\r\n"},
      {"a UTF-8 word in code page 850",
       {"--gr\xC3\xB6\xC3\x9F"
        "e"},
       "urltrawl: unbekannte Option \"--gr\x94\xE1"
       "e\"\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    write_earlier_results(dir.path);
    write_file(dir.path, "-x.htm", "www.x1 ");
    const auto result = run_urltrawl(dir.path, row.args);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, row.first_line + usage_line);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(read_file(dir.path, "starthtm.bat"), "start earlier\r\n");
    EXPECT_EQ(list_dir(dir.path),
              (std::vector<std::string>{"-x.htm", "starthtm.bat", "urltrawl.cgp"}));
  }
}

// "--" ends the options: what follows is the pattern, a word that begins
// with "-" or names an option included; "--" alone is a blank pattern.
TEST(RunCommandLineTest, DoubleDashEndsTheOptions) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string after_banner;
    std::string starts;  // the start batch file; "<missing>" when none is written
    int exit_status;
  } rows[] = {
      {"--", {"--"}, "\r\nSyntax: URLTRAWL Dateiname\r\n", "<missing>", 0},
      {"-- -x.htm", {"--", "-x.htm"}, announced("-x.htm"), "start www.x1\r\n", 0},
      {"-- --help", {"--", "--help"}, announced("--help"), "start www.h1\r\n", 0},
      {"--urls -- -x.htm", {"--urls", "--", "-x.htm"}, announced("-x.htm"), "start www.x1\r\n", 0},
      {"a dash word after the pattern", {"-x.htm", "x"}, "", "<missing>", 2},
      {"a dash word as a later pattern word",
       {"--", "-x.htm", "-y.htm"},
       announced("-x.htm -y.htm"),
       "start www.x1\r\n",
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    write_file(dir.path, "-x.htm", "www.x1 ");
    write_file(dir.path, "--help", "www.h1 ");
    const auto result = run_urltrawl(dir.path, row.args);
    EXPECT_EQ(result.exit_status, row.exit_status);
    // With --urls the console is on standard error.
    const std::string& console = row.args.front() == "--urls" ? result.errors : result.output;
    if (row.exit_status == 2) {
      EXPECT_EQ(console, "");
    } else {
      EXPECT_TRUE(console.starts_with(banner() + row.after_banner));
    }
    EXPECT_EQ(read_file(dir.path, "starthtm.bat"), row.starts);
  }
}

// Returns the URLs that `starts` (a start batch file) names, each as it
// stands after "start " with the batch escaping undone, one per LF line.
std::string urls_of_start_lines(const std::string& starts) {
  std::string urls;
  for (std::size_t at = 0; at < starts.size();) {
    const std::size_t end = starts.find("\r\n", at);
    std::string line = starts.substr(at + 6, end - at - 6);
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '^' || (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%'))
        line.erase(i, 1);
    }
    urls += line + "\n";
    at = end + 2;
  }
  return urls;
}

// Files whose URLs hold & % ^ | and "=", and a list longer than one block of
// standard output.
struct url_case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::string urls;  // the list expected on standard output; empty: not spelled out
};

std::vector<url_case> url_cases() {
  std::string many;
  for (int i = 0; i < 5000; ++i)
    many += "http://h" + std::to_string(i) + ".example/p?q=" + std::to_string(i) + "&r=%7C|^ ";
  return {
      {"signs of the batch file and of the group file",
       {{"a.htm",
         "http://x1/a?b=c&d=e www.x2/p%20q ftp://x3/r^s|t https://x1/a?b=c&d=e "
         "http://x1/a?b=c&d=e www.x2/p%20q "},
        {"b.htm", "see www.b.de/x==y&z=%25 or HTTP://Upper.de/ "}},
       "ftp://x3/r^s|t\n"
       "http://Upper.de/\n"
       "http://x1/a?b=c&d=e\n"
       "www.b.de/x==y&z=%25\n"
       "www.x2/p%20q\n"},
      {"5000 URLs, more than one block", {{"many.htm", many}}, ""},
      {"no URL", {{"a.htm", "nothing here"}}, ""},
  };
}

// --urls: the run goes on as ever and writes its files; its console text
// goes to standard error, and standard output gets the distinct URLs, one
// per LF line, each as its start line names it, unescaped, in the order of
// the result files. The exit status is the run's.
TEST(RunCommandLineTest, UrlListOnStandardOutput) {
  for (const auto& row : url_cases()) {
    SCOPED_TRACE(row.name);
    temp_dir plain_dir, listed_dir;
    for (const auto& [name, bytes] : row.files) {
      write_file(plain_dir.path, name, bytes);
      write_file(listed_dir.path, name, bytes);
    }
    const auto plain = run_urltrawl(plain_dir.path, {"*.htm"});
    const auto listed = run_urltrawl(listed_dir.path, {"--urls", "*.htm"});
    EXPECT_EQ(listed.exit_status, plain.exit_status);
    EXPECT_EQ(listed.exit_status, 0);
    EXPECT_EQ(listed.errors, plain.output + plain.errors);
    const std::string starts = read_file(listed_dir.path, "starthtm.bat");
    EXPECT_EQ(starts, read_file(plain_dir.path, "starthtm.bat"));
    EXPECT_EQ(read_file(listed_dir.path, "urltrawl.cgp"),
              read_file(plain_dir.path, "urltrawl.cgp"));
    EXPECT_EQ(listed.output, urls_of_start_lines(starts));
    if (!row.urls.empty()) {
      EXPECT_EQ(listed.output, row.urls);
    }
  }
}

// A standard output that nobody reads (a closed pipe) loses the list alone:
// the run makes its results and ends as it would without --urls. One that
// refuses the bytes (a full disk) ends the run with 61 where the list's
// write failed: the result files hold the lines written before it.
TEST(RunCommandLineTest, UrlListThatCannotBeWritten) {
  const struct {
    const char* name;
    bool closed_pipe;
    std::string stdout_path;
    int exit_status;
  } rows[] = {
      {"closed pipe", true, "", 0},
      {"full disk", false, "/dev/full", 61},
  };
  for (const auto& row : rows) {
    // Windows has no full device: the closed pipe only.
    if (on_windows && !row.stdout_path.empty()) continue;
    for (const auto& urls : url_cases()) {
      SCOPED_TRACE(std::string(row.name) + ", " + urls.name);
      temp_dir plain_dir, listed_dir;
      for (const auto& [name, bytes] : urls.files) {
        write_file(plain_dir.path, name, bytes);
        write_file(listed_dir.path, name, bytes);
      }
      const auto plain = run_urltrawl(plain_dir.path, {"*.htm"});
      run_options options;
      options.stdout_closed_pipe = row.closed_pipe;
      options.stdout_path = row.stdout_path;
      options.kill_after_ms = 60000;
      const auto listed = run_urltrawl(listed_dir.path, {"--urls", "*.htm"}, options);
      const bool nothing_to_write = read_file(plain_dir.path, "starthtm.bat").empty();
      EXPECT_EQ(listed.exit_status, nothing_to_write ? 0 : row.exit_status);
      const std::string starts = read_file(listed_dir.path, "starthtm.bat");
      const std::string plain_starts = read_file(plain_dir.path, "starthtm.bat");
      if (listed.exit_status == 0) {
        EXPECT_EQ(starts, plain_starts);
        EXPECT_EQ(read_file(listed_dir.path, "urltrawl.cgp"),
                  read_file(plain_dir.path, "urltrawl.cgp"));
        EXPECT_EQ(listed.errors, plain.output + plain.errors);
        EXPECT_EQ(list_dir(listed_dir.path), list_dir(plain_dir.path));
      } else {
        EXPECT_EQ(reported_message(listed.errors), "Diskette/Festplatte voll");
        EXPECT_FALSE(starts.empty());
        EXPECT_EQ(plain_starts.substr(0, starts.size()), starts);
      }
    }
  }
}

#ifndef _WIN32
// What a run with --urls left on a terminal that is its standard error,
// and in the file that is its standard output.
struct terminal_run {
  std::string screen, list;
  int exit_status = -1;
};

terminal_run run_with_list_beside_terminal(const std::string& dir) {
  const temp_dir list_folder;
  const std::string list_path = list_folder.path + "/list";
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 25;
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) return {};
  if (child == 0) {
    const int list = ::open(list_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (list < 0 || ::dup2(list, 1) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(120);
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("TERM", "xterm", 1);
    ::unsetenv("COMSPEC");
    ::unsetenv("LC_ALL");
    ::execl(URLTRAWL_BINARY, URLTRAWL_BINARY, "--urls", "*.htm", static_cast<char*>(nullptr));
    ::_exit(121);
  }
  terminal_run result;
  std::size_t answered = 0;
  for (int quiet_rounds = 0; quiet_rounds < 300;) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) {
      ++quiet_rounds;
      continue;
    }
    char bytes[65536];
    const ssize_t got = ::read(master, bytes, sizeof bytes);
    if (got <= 0) break;  // EIO: the run closed the terminal
    result.screen.append(bytes, static_cast<std::size_t>(got));
    for (std::size_t at; (at = result.screen.find("\x1b[6n", answered)) != std::string::npos;) {
      answered = at + 4;
      (void)!::write(master, "\x1b[1;1R", 6);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(master);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.list = read_file(list_folder.path, "list");
  return result;
}

#endif
// With --urls, a standard error that is a terminal gets the screen (cleared,
// drawn, in the terminal's character set) while the list goes to standard
// output; where standard output is that terminal too, the list stands below
// the result line.
TEST(RunCommandLineTest, UrlListBesideTheScreen) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a pseudo terminal";
#else
  temp_dir dir;
  write_file(dir.path, "a.htm", "www.a.de http://b.de/x?y=1&z=%41 ");
  const terminal_run beside = run_with_list_beside_terminal(dir.path);
  EXPECT_EQ(beside.exit_status, 0);
  EXPECT_EQ(beside.list, "http://b.de/x?y=1&z=%41\nwww.a.de\n");
  EXPECT_NE(beside.screen.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(beside.screen.find("Freie Software f\xC3\xBCr die Kommandozeile"), std::string::npos);
  EXPECT_NE(beside.screen.find("Ergebnis** 2  URLs, also 0 doppelte URLs ignoriert."),
            std::string::npos);
  EXPECT_EQ(beside.screen.find("www.a.de\r"), std::string::npos);

  const pty_result on_it = run_on_pty(dir.path, {"--urls", "*.htm"}, 80, 25);
  EXPECT_EQ(on_it.exit_status, 0);
  EXPECT_NE(on_it.screen.find("ignoriert.\r\r\nhttp://b.de/x?y=1&z=%41\r\nwww.a.de\r\n"),
            std::string::npos);
#endif
}

}  // namespace
