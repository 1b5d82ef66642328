// shell_copy_test.cpp - copy: spellings, failures that leave the destination empty, self-copy, dir
// round trip.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/work_file.h"
#include "shell_fixture.h"
#include "support/helper_signals.h"

using namespace shell_test;

namespace {

using files = std::vector<std::pair<std::string, std::string>>;

TEST(ShellCopyTest, CopiesAndMends) {
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 7 + i / 4099);
  struct row {
    const char* name;
    files before;
    std::string command;
    int status;
    files after;          // name and expected content
    std::string message;  // part of standard error; empty when none is expected
  } rows[] = {
      {"a plain copy",
       {{"a.txt", "hello"}},
       "copy \".\\a.txt\" URLTRAWL.inp >nul",
       0,
       {{"URLTRAWL.inp", "hello"}},
       ""},
      {"the content is replaced",
       {{"a.txt", "new"}, {"URLTRAWL.inp", "much older content"}},
       "copy \"a.txt\" URLTRAWL.inp >nul",
       0,
       {{"URLTRAWL.inp", "new"}},
       ""},
      {"the source found in another letter case",
       {{"Docs/Index.HTM", "page"}},
       "copy \".\\docs\\index.htm\" URLTRAWL.inp >nul",
       0,
       {{"URLTRAWL.inp", "page"}},
       ""},
#ifndef _WIN32
      // One file on Windows, whatever the letter case of its name.
      {"the destination replaces every spelling of its name",
       {{"a.txt", "new"}, {"URLTRAWL.inp", "old"}, {"UrlTrawl.INP", "older"}},
       "copy \"a.txt\" urltrawl.inp >nul",
       0,
       {{"urltrawl.inp", "new"}, {"URLTRAWL.inp", "<missing>"}, {"UrlTrawl.INP", "<missing>"}},
       ""},
#endif
      {"a source in code page 850",
       {{"\xC3\x84rger.htm", "umlaut"}},
       "copy \".\\\x8Erger.htm\" URLTRAWL.inp >nul",
       0,
       {{"URLTRAWL.inp", "umlaut"}},
       ""},
#ifdef _WIN32
      // The name is UTF-16; code page 850's 0xFF is its no-break space.
      {"a source name with code page 850's last byte",
       {{"bad\xC2\xA0.htm", "raw"}},
       "copy \".\\bad\xFF.htm\" URLTRAWL.inp >nul",
       0,
       {{"URLTRAWL.inp", "raw"}},
       ""},
#else
      {"a source name as raw bytes",
       {{"bad\xFF.htm", "raw"}},
       "copy \".\\bad\xFF.htm\" URLTRAWL.inp >nul",
       0,
       {{"URLTRAWL.inp", "raw"}},
       ""},
#endif
      {"a large file",
       {{"big.bin", large}},
       "copy \"big.bin\" URLTRAWL.inp >nul",
       0,
       {{"URLTRAWL.inp", large}},
       ""},
      {"a missing source leaves the destination empty",
       {{"URLTRAWL.inp", "old"}},
       "copy \".\\gone.htm\" URLTRAWL.inp >nul",
       1,
       {{"URLTRAWL.inp", ""}},
       "Datei kann nicht kopiert werden: .\\gone.htm (Datei nicht gefunden)"},
      {"a directory source leaves the destination empty",
       {{"sub/x.htm", "x"}, {"URLTRAWL.inp", "old"}},
       "copy \"sub\" URLTRAWL.inp >nul",
       1,
       {{"URLTRAWL.inp", ""}},
       "Datei kann nicht kopiert werden: sub (ist ein Verzeichnis)"},
      {"a missing source creates an empty destination",
       {},
       "copy \"gone\" URLTRAWL.inp >nul",
       1,
       {{"URLTRAWL.inp", ""}},
       "Datei nicht gefunden"},
#ifndef _WIN32
      // Windows keeps the name of a file deleted while it is open (the
      // source) until it is closed, so the copy cannot be created under it.
      {"a self-copy keeps the content",
       {{"URLTRAWL.inp", "keep me"}},
       "copy \".\\urltrawl.inp\" URLTRAWL.inp >nul",
       0,
       {{"URLTRAWL.inp", "keep me"}},
       ""},
#endif
      {"wrong number of arguments",
       {{"URLTRAWL.inp", "old"}},
       "copy \"a.txt\" >nul",
       1,
       {{"URLTRAWL.inp", "old"}},
       "Ung\x81ltige Anzahl"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scratch_directory scratch;
    for (const auto& [name, bytes] : r.before)
      write_file(name, bytes);
    const command_outcome outcome = run(r.command);
    EXPECT_EQ(outcome.status, r.status);
    for (const auto& [name, bytes] : r.after)
      EXPECT_EQ(read_file(name), bytes) << name;
    if (r.message.empty()) {
      EXPECT_EQ(outcome.errors, "");
    } else {
      EXPECT_NE(outcome.errors.find(r.message), std::string::npos) << outcome.errors;
    }
  }
}

// A FIFO as the source is refused at once instead of waiting for a writer.
TEST(ShellCopyTest, FifoSourceDoesNotWait) {
#ifdef _WIN32
  GTEST_SKIP() << "a FIFO (mkfifo), which Windows has not";
#else
  scratch_directory scratch;
  write_file("URLTRAWL.inp", "old");
  ASSERT_EQ(::mkfifo("pipe.htm", 0644), 0);
  const command_outcome outcome = run("copy \"pipe.htm\" URLTRAWL.inp >nul");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(read_file("URLTRAWL.inp"), "");
  EXPECT_NE(outcome.errors.find("keine normale Datei"), std::string::npos) << outcome.errors;
#endif
}

// Every file that a dir listing names is copied back with the copy command
// built the way the program builds it from the lower-cased listing.
TEST(ShellCopyTest, ListedFilesCopyBack) {
  scratch_directory scratch;
#ifdef _WIN32
  // Windows names end in no blank, hold no ">" and are UTF-16.
  const std::vector<std::string> names = {"Index.HTM",
                                          "\xC3\x84rger.htm",
                                          "bad\xC2\xA0.htm",
                                          "Sub Dir/Page.htm",
                                          "Sub Dir/Deeper/\xC3\xBC.htm",
                                          "a&b c.htm"};
#else
  const std::vector<std::string> names = {
      "Index.HTM",        "blank at end.htm ",           "\xC3\x84rger.htm", "bad\xFF.htm",
      "Sub Dir/Page.htm", "Sub Dir/Deeper/\xC3\xBC.htm", "a&b>c.htm"};
#endif
  for (const std::string& name : names)
    write_file(name, "content of " + name);
  run("dir *.htm* /s >URLTRAWL.dir");

  std::string listing = read_file("URLTRAWL.dir");
  std::vector<std::string> copied;
  std::string directory;
  for (std::size_t start = 0, end; (end = listing.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    std::string line = listing.substr(start, end - start);
    for (char& c : line)
      if (c >= 'A' && c <= 'Z') c += 32;
    if (const auto at = line.find("verzeichnis von "); at != std::string::npos)
      directory = line.substr(at + 16);
    if (line.size() < 41 || line[40] != ':' || line.find("<dir>") != std::string::npos) continue;
    const std::string file_name = line.substr(44);
    SCOPED_TRACE(directory + "\\" + file_name);
    EXPECT_EQ(run("copy \"" + directory + "\\" + file_name + "\" URLTRAWL.inp >nul").status, 0);
    copied.push_back(read_file("URLTRAWL.inp"));
  }
  std::vector<std::string> expected;
  for (const std::string& name : names)
    expected.push_back("content of " + name);
  std::sort(expected.begin(), expected.end());
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, expected);
}

// The working copy gets no more permission than its source, and at most
// the bytes its source held when the copy began (a pseudo-file of /proc says
// it is empty and reads without end).
TEST(ShellCopyTest, NoMoreThanTheSource) {
  if (test_support::on_windows) GTEST_SKIP() << "the modes of POSIX and a file of /proc";
  struct row {
    const char* name;
    std::string source;
    mode_t source_mode;  // 0 for a source that is not made here
    mode_t copy_mode;
    std::string content;
  } rows[] = {
      {"a private file stays private", "private.htm", 0600, 0600, "secret"},
      {"a read-only file's copy is its owner's to replace", "readonly.htm", 0444, 0644, "secret"},
      {"set-user-ID is not copied", "suid.htm", 04755, 0755, "secret"},
      {"an open file stays open to the umask", "open.htm", 0666, 0644, "secret"},
      {"a pseudo-file that says it is empty", "/proc/self/pagemap", 0, 0, ""},
  };
  const mode_t saved_umask = ::umask(022);
  // No listing came before: no folder of an earlier one keeps bits from the copies.
  runtime::forget_listed_folders();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scratch_directory scratch;
    write_file("URLTRAWL.inp", "old");
    if (r.source_mode != 0) {
      write_file(r.source, r.content);
      ::chmod(r.source.c_str(), r.source_mode);
    }
    const command_outcome outcome = run("copy \"" + r.source + "\" URLTRAWL.inp >nul");
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(read_file("URLTRAWL.inp"), r.content);
    struct stat copied;
    ASSERT_EQ(::stat("URLTRAWL.inp", &copied), 0);
    if (r.source_mode != 0) {
      EXPECT_EQ(copied.st_mode & 07777, r.copy_mode);
    }
  }
  ::umask(saved_umask);
}

// A read-only source (on Windows its attribute) gives a copy that its owner
// may write: the next copy replaces it. A read-only working copy would be
// one the run could neither replace nor remove.
TEST(ShellCopyTest, ReadOnlySourceGivesAReplaceableCopy) {
  namespace fs = std::filesystem;
  runtime::forget_listed_folders();
  scratch_directory scratch;
  write_file("readonly.htm", "first");
  write_file("next.htm", "second");
  const fs::path source = test_support::path_of("readonly.htm");
  fs::permissions(source, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  ASSERT_EQ(fs::status(source).permissions() & fs::perms::owner_write, fs::perms::none);
  const command_outcome first = run("copy \"readonly.htm\" URLTRAWL.inp >nul");
  EXPECT_EQ(first.status, 0) << first.errors;
  EXPECT_EQ(read_file("URLTRAWL.inp"), "first");
  EXPECT_NE(
      fs::status(test_support::path_of("URLTRAWL.inp")).permissions() & fs::perms::owner_write,
      fs::perms::none);
  const command_outcome second = run("copy \"next.htm\" URLTRAWL.inp >nul");
  EXPECT_EQ(second.status, 0) << second.errors;
  EXPECT_EQ(read_file("URLTRAWL.inp"), "second");
  fs::permissions(source, fs::perms::owner_write, fs::perm_options::add);
}

// The readers that read listed files ahead take no signal from their very
// start: a break reaches the run's thread. The readers are started and
// stopped again and again while a watcher signals each new thread at once;
// a reader that blocked the signals itself once it ran took one now and then.
TEST(ShellCopyTest, ReadersAheadTakeNoSignalFromTheirStart) {
  if (test_support::on_windows)
    GTEST_SKIP() << "signals to the helper threads, which Windows has not";
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: no helpers";
  scratch_directory scratch;
  for (int i = 0; i < 40; ++i)
    write_file("f" + std::to_string(i) + ".htm", std::string(100 + i, 'r'));
  ASSERT_EQ(run("dir *.htm >nul").status, 0);
  int helpers_seen = 0, taken_on_helpers = 0;
  for (int round = 0; round < 40; ++round) {
    const test_support::helper_signals seen = test_support::signal_helpers_during([] {
      shell::start_reading_ahead(8, 1 << 20, 1 << 20);
      shell::stop_reading_ahead();
    });
    helpers_seen += seen.helpers_seen;
    taken_on_helpers += seen.taken_on_helpers;
  }
  EXPECT_GT(helpers_seen, 0);
  EXPECT_EQ(taken_on_helpers, 0);
}

}  // namespace
