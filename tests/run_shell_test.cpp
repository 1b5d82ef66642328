// run_shell_test.cpp - whole runs through the built-in command processor: wild cards, names that
// differ only in case, what a run that was not whole says, and the faults of dir and copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "support/pty_program.h"
#include "support/run_program.h"

using namespace test_support;

namespace {

// Returns the "Datei: " lines of a run's console output, each with its CR LF.
std::string progress_lines(const std::string& output) {
  std::string lines;
  for (std::size_t at = 0; (at = output.find("Datei: ", at)) != std::string::npos;) {
    const std::size_t end = output.find("\r\n", at);
    if (end == std::string::npos) break;
    lines += output.substr(at, end + 2 - at);
    at = end + 2;
  }
  return lines;
}

// Runs with the files given and compares the progress lines, the exit
// status, standard error and the URLs of the group file.
TEST(RunShellTest, PatternsAndNames) {
  struct row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> arguments;
    std::string progress;  // the "Datei: " lines
    int exit_status;
    std::string message;               // part of standard error; empty when none is expected
    std::vector<std::string> results;  // URLs the group file must hold
    bool as_nobody = false;
    // Names or words that mean something else on Windows (drive letters,
    // names that differ in case only, bytes that are no UTF-8, quotes).
    bool posix_only = false;
  } rows[] = {
      {"*. takes the names without an extension",
       {{"noext", "www.n1 "}, {"a.htm", "www.a1 "}},
       {"*."},
       "Datei: noext* (1)\r\n",
       0,
       "",
       {"www.n1"}},
      {"noext.* takes noext too",
       {{"noext", "www.n1 "}, {"noext.txt", "www.n2 "}, {"noextra", "www.n3 "}},
       {"noext.*"},
       "Datei: noext* (1)\r\nDatei: noext.txt* (1)\r\n",
       0,
       "",
       {"www.n1", "www.n2"}},
      {"a ? before the dot may take nothing",
       {{"a.htm", "www.a1 "}, {"ab.htm", "www.a2 "}, {"abc.htm", "www.a3 "}},
       {"a?.htm"},
       "Datei: a.htm* (1)\r\nDatei: ab.htm* (1)\r\n",
       0,
       "",
       {"www.a1", "www.a2"}},
      {"a drive letter is refused with a word",
       {{"a.htm", "www.a1 "}},
       {"c:\\pages\\*.htm"},
       "",
       1,
       "Laufwerksangaben wie \"c:\" gibt es hier nicht; den Ordner ohne Laufwerk angeben: "
       "\\pages\\*.htm\r\n",
       {},
       false,
       true},
      {"a pattern without a file says so and is not whole",
       {{"a.htm", "www.a1 "}},
       {"*.xyz"},
       "",
       1,
       "Datei nicht gefunden: *.xyz",
       {}},
      {"two names that differ only in case, each once",
       {{"A.htm", "www.upper "}, {"a.htm", "www.lower "}},
       {"*.htm"},
       "Datei: a.htm* (1)\r\nDatei: a.htm* (1)\r\n",
       0,
       "",
       {"www.upper", "www.lower"},
       false,
       true},
      {"two folders that differ only in case, each once",
       {{"Data/x.htm", "www.d1 "}, {"data/x.htm", "www.d2 "}},
       {"*.htm", "/s"},
       "Datei: x.htm* (1)\r\nDatei: x.htm* (1)\r\n",
       0,
       "",
       {"www.d1", "www.d2"},
       false,
       true},
      {"a UTF-8 and a code page 850 spelling of one name, each once",
       {{"\xC3\x84rger.htm", "www.utf8 "},
        {"\x8E"
         "rger.htm",
         "www.cp850 "}},
       {"*.htm"},
       "Datei: \x8Erger.htm* (1)\r\nDatei: \x8Erger.htm* (1)\r\n",
       0,
       "",
       {"www.utf8", "www.cp850"},
       false,
       true},
      {"a name the listing cannot carry is not taken for one it can",
       {{"q\"uote.htm", "www.q1 "}, {"q?uote.htm", "www.q2 "}},
       {"*.htm"},
       "Datei: q?uote.htm (0)\r\nDatei: q?uote.htm* (1)\r\n",
       1,
       "Datei kann nicht kopiert werden: .\\q?uote.htm (der Name enth\x84lt unzul\x84ssige "
       "Zeichen)",
       {"www.q2"},
       false,
       true},
      {"a file that cannot be copied makes the run not whole",
       {{"a.htm", "www.a1 "}, {"locked.htm", "www.l1 "}},
       {"*.htm"},
       "Datei: a.htm* (1)\r\nDatei: locked.htm (0)\r\n",
       1,
       "Datei kann nicht kopiert werden: .\\locked.htm (Zugriff verweigert)",
       {"www.a1"},
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Windows takes the rows that mean the same there.
    if (on_windows && (r.posix_only || r.as_nobody)) continue;
    temp_dir dir;
    ::chmod(dir.path.c_str(), 0777);
    for (const auto& [name, bytes] : r.files)
      write_file(dir.path, name, bytes);
    ::chmod((dir.path + "/locked.htm").c_str(), 0);
    run_options options;
    options.as_nobody = r.as_nobody;
    const run_result result = run_urltrawl(dir.path, r.arguments, options);
    EXPECT_EQ(progress_lines(result.output), r.progress) << result.output;
    EXPECT_EQ(result.exit_status, r.exit_status);
    if (r.message.empty()) {
      EXPECT_EQ(result.errors, "");
    } else {
      EXPECT_NE(result.errors.find(r.message), std::string::npos) << result.errors;
    }
    const std::string cgp = read_file(dir.path, "urltrawl.cgp");
    for (const std::string& url : r.results)
      EXPECT_NE(cgp.find("=" + url + "\r\n"), std::string::npos) << url << "\n" << cgp;
  }
}

// The console's bytes never land in a command's output: a message of dir
// while it writes the listing (a name it cannot carry) leaves the banner on
// standard output and out of the listing.
TEST(RunShellTest, ConsoleStaysOutOfTheListing) {
  if (on_windows) GTEST_SKIP() << "a name with a line feed, which Windows refuses";
  temp_dir dir;
  write_file(dir.path, "l\nf.htm", "www.x1 ");
  write_file(dir.path, "a.htm", "www.a1 ");
  const run_result result = run_urltrawl(dir.path, {"*.htm"});
  EXPECT_EQ(result.output.rfind(banner(), 0), 0u) << result.output;
  EXPECT_NE(result.errors.find("l?f.htm"), std::string::npos) << result.errors;
  const std::string listing = read_file(dir.path, "URLTRAWL.dir");
  EXPECT_EQ(listing.find("URLTRAWL - URLs"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("Alle Dateien"), std::string::npos) << listing;
}

// On a terminal too: the clear-screen sequence and the banner reach the
// screen, not the listing, when dir says something while it writes.
TEST(RunShellTest, ScreenStaysOutOfTheListing) {
  if (on_windows) GTEST_SKIP() << "needs a pseudo terminal";
  temp_dir dir;
  write_file(dir.path, "l\nf.htm", "www.x1 ");
  const pty_result result = run_on_pty(dir.path, {"*.htm"}, 80, 25);
  const std::size_t cleared = result.screen.find("\x1b[2J");
  ASSERT_NE(cleared, std::string::npos);
  EXPECT_LT(cleared, result.screen.find("URLTRAWL - URLs"));
  const std::string listing = read_file(dir.path, "URLTRAWL.dir");
  EXPECT_EQ(listing.find('\x1b'), std::string::npos) << listing;
  EXPECT_EQ(listing.rfind("\r\n Verzeichnis von .\r\n", 0), 0u) << listing;
}

// A listing that cannot be written (the file size limit) ends the run with
// 61 after dir, before any file is scanned.
TEST(RunShellTest, ListingThatCannotBeWritten) {
  temp_dir dir;
  for (int i = 0; i < 1500; ++i)
    write_file(dir.path, "f" + std::to_string(10000 + i) + ".htm", "www.x ");
  run_options options;
  options.file_size_limit = 64 * 1024;
  if (const auto why = unsupported_here(options); !why.empty()) GTEST_SKIP() << why;
  const run_result result = run_urltrawl(dir.path, {"*.htm"}, options);
  EXPECT_EQ(result.exit_status, 61) << result.output;
  EXPECT_EQ(progress_lines(result.output), "");
  EXPECT_NE(result.errors.find("Fehler beim Schreiben der Verzeichnisliste"), std::string::npos);
}

// The working copy gets no more permission than its source: a private page
// leaves a private copy.
TEST(RunShellTest, PrivateSourcePrivateCopy) {
  if (on_windows) GTEST_SKIP() << "the modes of POSIX (0600)";
  temp_dir dir;
  write_file(dir.path, "private.htm", "www.secret ");
  ::chmod((dir.path + "/private.htm").c_str(), 0600);
  const run_result result = run_urltrawl(dir.path, {"private.htm"});
  EXPECT_EQ(result.exit_status, 0);
  struct stat copy;
  ASSERT_EQ(::stat((dir.path + "/URLTRAWL.inp").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mode & 077, 0u);
}

// A pseudo-file that says it is empty and reads without end is copied as
// the size it says: nothing, without a word. The file size limit only keeps
// a run that fails this from filling the disk.
TEST(RunShellTest, PseudoFileTakesItsSize) {
  temp_dir dir;
  run_options options;
  options.file_size_limit = 1 << 20;
  if (const auto why = unsupported_here(options); !why.empty()) GTEST_SKIP() << why;
  const run_result result = run_urltrawl(dir.path, {"/proc/self/pagemap"}, options);
  EXPECT_EQ(progress_lines(result.output), "Datei: pagemap (0)\r\n");
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read_file(dir.path, "URLTRAWL.inp"), "");
}

// A sparse page keeps its holes in the working copy: the copy holds the
// same bytes and length, but takes no more disk than its source, so that a
// page of a few KiB that says it is huge cannot fill the disk.
TEST(RunShellTest, SparseSourceSparseCopy) {
#ifdef _WIN32
  GTEST_SKIP() << "the holes are made with pwrite and counted in st_blocks";
#else
  constexpr off_t mib = off_t{1} << 20;
  const struct {
    const char* name;
    std::vector<std::pair<off_t, std::string>> pieces;  // bytes written at offsets
    off_t length;
    const char* progress;
  } cases[] = {
      {"a hole before the URL", {{64 * mib, "www.end "}}, 64 * mib + 8, "Datei: s.htm* (1)\r\n"},
      {"data, a hole, data",
       {{0, "www.a "}, {40 * mib, "www.b "}},
       40 * mib + 6,
       "Datei: s.htm** (2)\r\n"},
      {"a hole at the end", {{0, "www.a "}}, 64 * mib, "Datei: s.htm* (1)\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string page = dir.path + "/s.htm";
    const int fd = ::open(page.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (const auto& [offset, bytes] : c.pieces)
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset),
                static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::ftruncate(fd, c.length), 0);
    ::close(fd);
    struct stat source;
    ASSERT_EQ(::stat(page.c_str(), &source), 0);
    if (source.st_blocks * 512 >= 8 * mib) GTEST_SKIP() << "the file system keeps no holes";

    const run_result result = run_urltrawl(dir.path, {"s.htm"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(progress_lines(result.output), c.progress);
    struct stat copy;
    ASSERT_EQ(::stat((dir.path + "/URLTRAWL.inp").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_size, c.length);
    EXPECT_LE(copy.st_blocks * 512, 8 * mib);
    const int copy_fd = ::open((dir.path + "/URLTRAWL.inp").c_str(), O_RDONLY);
    for (const auto& [offset, bytes] : c.pieces) {
      std::string got(bytes.size(), '\0');
      EXPECT_EQ(::pread(copy_fd, got.data(), got.size(), offset), static_cast<ssize_t>(got.size()));
      EXPECT_EQ(got, bytes);
    }
    ::close(copy_fd);
  }
#endif
}

#ifndef _WIN32
// Makes a chain of `depth` folders "d/d/d/..." in `dir`, deeper than any
// path can name, by walking down with relative names.
void make_chain(const std::string& dir, int depth) {
  const int back = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  for (int i = 0; i < depth; ++i)
    ASSERT_TRUE(::mkdir("d", 0755) == 0 && ::chdir("d") == 0) << i;
  ASSERT_EQ(::fchdir(back), 0);
  ::close(back);
}

// Removes the chain again from the bottom up, which temp_dir cannot do for
// paths that long.
void remove_chain(const std::string& dir) {
  const int back = ::open(".", O_RDONLY | O_DIRECTORY);
  if (::chdir(dir.c_str()) != 0) return;
  int depth = 0;
  while (::chdir("d") == 0)
    ++depth;
  for (; depth > 0; --depth)
    if (::chdir("..") != 0 || ::rmdir("d") != 0) break;
  (void)!::fchdir(back);
  ::close(back);
}

#endif
// dir /s over a tree deeper than a recursion could go ends with a listing.
TEST(RunShellTest, DeepTree) {
#ifdef _WIN32
  GTEST_SKIP()
      << "the folder chain is made with fchdir; Windows's long paths need a case of their own";
#else
  temp_dir dir;
  write_file(dir.path, "a.htm", "www.top ");
  make_chain(dir.path, 12000);
  const run_result result = run_urltrawl(dir.path, {"*.htm", "/s"});
  remove_chain(dir.path);
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(progress_lines(result.output), "Datei: a.htm* (1)\r\n");
#endif
}

// dir /s over many small folders, whose next folders the walk opens ahead,
// lists the same with few descriptors left as with many: then none is
// opened ahead, and the walk's own are never short.
TEST(RunShellTest, WideTreeWithFewDescriptors) {
  if (on_windows) GTEST_SKIP() << "needs an rlimit (descriptors), which Windows has not";
  temp_dir dir;
  for (int i = 0; i < 40; ++i)
    for (int k = 0; k < 2; ++k)
      write_file(dir.path, "d" + std::to_string(i) + "/f" + std::to_string(k) + ".htm",
                 "www.d" + std::to_string(i) + "-" + std::to_string(k) + ".de ");
  run_result runs[2];
  std::string listings[2];
  for (int few = 0; few < 2; ++few) {
    run_options options;
    if (few) options.descriptor_limit = 20;
    runs[few] = run_urltrawl(dir.path, {"*.htm", "/s"}, options);
    listings[few] = read_file(dir.path, "URLTRAWL.dir");
  }
  EXPECT_EQ(runs[1].exit_status, runs[0].exit_status);
  EXPECT_EQ(runs[1].errors, runs[0].errors);
  EXPECT_EQ(runs[1].output, runs[0].output);
  EXPECT_EQ(listings[1], listings[0]);
  EXPECT_EQ(listings[0].find("Verzeichnis kann nicht"), std::string::npos);
  EXPECT_NE(listings[0].find(" Verzeichnis von d39\r\n"), std::string::npos) << listings[0];
}

// A file dated before 1900 keeps the listing's columns and is scanned.
// Needs a file system that keeps such times (tmpfs under /dev/shm).
TEST(RunShellTest, FileFromBefore1900) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a tmpfs (/dev/shm) and utimensat";
#else
  const std::string pages = "/dev/shm/urltrawl-old-pages." + std::to_string(::getpid());
  if (::mkdir(pages.c_str(), 0755) != 0) GTEST_SKIP() << "no /dev/shm";
  write_file(pages, "old.htm", "www.old ");
  std::tm local{};
  local.tm_year = 1850 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 4;
  local.tm_hour = 10;
  local.tm_isdst = -1;
  const timespec times[2] = {{std::mktime(&local), 0}, {std::mktime(&local), 0}};
  ::utimensat(AT_FDCWD, (pages + "/old.htm").c_str(), times, 0);
  temp_dir dir;
  const run_result result = run_urltrawl(dir.path, {pages + "/*.htm"});
  ::unlink((pages + "/old.htm").c_str());
  ::rmdir(pages.c_str());
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(progress_lines(result.output), "Datei: old.htm* (1)\r\n");
#endif
}

// A small sort takes memory in the measure of its input: a run of two URLs
// is whole under an address-space limit of 9 MiB (it needs about 7; its sort
// once took a buffer of 4 MiB for any input and ended such a run with 7).
TEST(RunShellTest, SmallSortSmallMemory) {
  if (under_address_sanitizer)
    GTEST_SKIP() << "the address sanitizer needs more address space than these limits";
  temp_dir dir;
  write_file(dir.path, "a.htm", "www.b2 www.a1 ");
  run_options options;
  options.address_space_limit = 9L << 20;
  if (const auto why = unsupported_here(options); !why.empty()) GTEST_SKIP() << why;
  const run_result result = run_urltrawl(dir.path, {"a.htm"}, options);
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(read_file(dir.path, "starthtm.bat"), "start www.a1\r\nstart www.b2\r\n");
}

// A sort that runs short of memory ends the run with 7 after its report,
// never as a run that merely was not whole (1) and never by a signal. The
// limits reach from where the sort cannot hold its input to where it can.
TEST(RunShellTest, SortShortOfMemory) {
  if (under_address_sanitizer)
    GTEST_SKIP() << "the address sanitizer needs more address space than these limits";
  temp_dir dir;
  std::string page;
  for (int i = 0; i < 200000; ++i)
    page += "www.a" + std::to_string(1000000 + (i * 7919) % 1000000) + " ";
  write_file(dir.path, "a.htm", page);
  for (long kib = 12 * 1024; kib <= 18 * 1024; kib += 256) {
    SCOPED_TRACE("limit " + std::to_string(kib) + " KiB");
    run_options options;
    options.address_space_limit = kib * 1024;
    if (const auto why = unsupported_here(options); !why.empty()) GTEST_SKIP() << why;
    const run_result result = run_urltrawl(dir.path, {"a.htm"}, options);
    EXPECT_TRUE(result.exit_status == 0 || result.exit_status == 7) << result.exit_status;
    if (result.exit_status == 7) {
      EXPECT_NE(result.output.find("Speicherkapazit\x84t reicht nicht aus"), std::string::npos);
    }
  }
}

}  // namespace
