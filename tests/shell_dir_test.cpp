// shell_dir_test.cpp - the dir listing: exact lines, what is listed, odd names, columns.
#include <signal.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "enumerate/listing.h"
#include "shell_fixture.h"

using namespace shell_test;

namespace {

const std::string umlaut_name = "\xC3\x84rger.htm";  // A-umlaut, "rger.htm" in UTF-8
const std::string invalid_name = "bad\xFF.htm";

#ifndef _WIN32
// A small tree with every kind of entry the listing must handle; all times
// are 22.12.2026 11:45 local time.
void make_tree() {
  write_file("index.htm", std::string(12345, 'x'));
  write_file("Some long name.html", std::string(1234567, 'y'));
  write_file("readme", "0123456789");
  write_file(".hidden.htm", "h");
  write_file("sub/deep.htm", "dd");
  write_file("sub/Inner/x.htm", "xxx");
  write_file(".git/inner.htm", "g");
  write_file("blank .htm ", "b");
  write_file("quo\"te.htm", "q");
  write_file("cr\rname.htm", "c");
  write_file(umlaut_name, "u");
  write_file(invalid_name, "i");
  write_file("verzeichnis von x.htm", "v");
  ::mkfifo("pipe.htm", 0644);
  ::symlink("index.htm", "link.htm");
  ::symlink("sub", "dirlink");
  ::symlink("nowhere", "broken.htm");
  for (const char* name : {"index.htm", "Some long name.html", "readme", ".hidden.htm",
                           "sub/deep.htm", "sub/Inner/x.htm", "sub/Inner", "sub", ".git/inner.htm",
                           ".git", "blank .htm ", "quo\"te.htm", "cr\rname.htm", "bad\xFF.htm",
                           "\xC3\x84rger.htm", "verzeichnis von x.htm", "pipe.htm", "link.htm"})
    set_local_time(name, 2026, 12, 22, 11, 45);
}

#endif
std::vector<std::string> lines_of(const std::string& listing) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = listing.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(listing.substr(start, end - start));
  EXPECT_EQ(start, listing.size()) << "the listing ends without CR LF";
  return lines;
}

#ifndef _WIN32
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c += 32;
  return text;
}

using listed = std::vector<std::pair<std::string, std::string>>;

// Returns the (directory, name) pairs that the run's parse of listing lines finds.
listed read_listing(const std::string& listing) {
  listed found;
  std::string directory;
  for (const std::string& line : lines_of(listing)) {
    // The parse reads the lower-cased line; its parts are taken from the line
    // as written, at the same place.
    const std::string lowered = lower(line);
    const enumerate::listing_entry entry = enumerate::parse_listing_line(lowered);
    const auto as_written = [&](std::string_view part) {
      return line.substr(static_cast<std::size_t>(part.data() - lowered.data()));
    };
    if (entry.directory) directory = as_written(*entry.directory);
    if (entry.file_name) found.emplace_back(directory, as_written(*entry.file_name));
  }
  return found;
}

#endif
// Whole listings, byte for byte.
TEST(ShellDirTest, ExactListings) {
#ifdef _WIN32
  GTEST_SKIP() << "the tree holds names that Windows refuses, a FIFO and links";
#else
  scratch_directory scratch;
  make_tree();
  struct row {
    const char* name;
    std::string command, expected;
  } rows[] = {
      {"a file line and the directory line", "dir index.htm >out.txt",
       "\r\n"
       " Verzeichnis von .\r\n"
       "\r\n"
       "INDEX    HTM        12.345  22.12.26  11:45 index.htm\r\n"
       "         1 Datei(en)         12.345 Bytes\r\n"},
      {"a long name gets a numbered alias", "dir some*.html >out.txt",
       "\r\n Verzeichnis von .\r\n\r\n"
       "SOMELO~1 HTM     1.234.567  22.12.26  11:45 Some long name.html\r\n"
       "         1 Datei(en)      1.234.567 Bytes\r\n"},
      {"a subdirectory line", "dir sub* >out.txt",
       "\r\n Verzeichnis von .\r\n\r\n"
       "SUB            <DIR>        22.12.26  11:45 sub\r\n"
       "         0 Datei(en)              0 Bytes\r\n"
       "         1 Verzeichnis(se)\r\n"},
      {"the directory as written, with backslashes", "dir ./sub/*.htm >out.txt",
       "\r\n Verzeichnis von .\\sub\r\n\r\n"
       "DEEP     HTM             2  22.12.26  11:45 deep.htm\r\n"
       "         1 Datei(en)              2 Bytes\r\n"},
      {"an umlaut in code page 850", "dir ?rger.htm >out.txt",
       "\r\n Verzeichnis von .\r\n\r\n"
       "_RGER~1  HTM             1  22.12.26  11:45 \x8Erger.htm\r\n"
       "         1 Datei(en)              1 Bytes\r\n"},
      {"nothing matched", "dir *.xyz >out.txt", "\r\nDatei nicht gefunden\r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    run(r.command);
    EXPECT_EQ(read_file("out.txt"), r.expected);
  }
#endif
}

// A size wider than its columns loses its separators; the columns hold.
TEST(ShellDirTest, WideSizeKeepsColumns) {
  scratch_directory scratch;
  write_file("big.bin", "");
  std::error_code failed;
  std::filesystem::resize_file(test_support::path_of("big.bin"), 12345678901LL, failed);
  if (failed) GTEST_SKIP() << "no room for a sparse file";
  set_local_time("big.bin", 2007, 6, 14, 9, 5);
  run("dir big.bin >out.txt");
  const std::vector<std::string> lines = lines_of(read_file("out.txt"));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[3], "BIG      BIN   12345678901  14.06.07  09:05 big.bin");
}

TEST(ShellDirTest, WhatIsListed) {
#ifdef _WIN32
  GTEST_SKIP() << "the tree holds names that Windows refuses, a FIFO and links";
#else
  scratch_directory scratch;
  make_tree();
  const listed top = {{".", "bad\xFF.htm"}, {".", "cr?name.htm"}, {".", "index.htm"},
                      {".", "link.htm"},    {".", "quo?te.htm"},  {".", "verzeichnis von?x.htm"},
                      {".", "\x8Erger.htm"}};
  listed with_hidden = top;
  with_hidden.insert(with_hidden.begin(), {".", ".hidden.htm"});
  // "blank .htm " ends with a blank, so *.htm does not match it; out.txt is the listing.
  listed all_names = top;
  all_names.insert(all_names.begin() + 1, {".", "blank .htm "});
  all_names.insert(all_names.begin() + 5, {".", "out.txt"});
  all_names.insert(all_names.begin() + 7, {{".", "readme"}, {".", "Some long name.html"}});
  listed walked = top;
  walked.push_back({"sub", "deep.htm"});
  walked.push_back({"sub\\Inner", "x.htm"});
  listed walked_hidden = with_hidden;
  walked_hidden.push_back({".git", "inner.htm"});
  walked_hidden.push_back({"sub", "deep.htm"});
  walked_hidden.push_back({"sub\\Inner", "x.htm"});

  struct row {
    const char* name;
    std::string command;
    listed expected;
  } rows[] = {
      {"regular files and links to them only", "dir *.htm >out.txt", top},
      {"/a adds hidden names", "dir *.htm /a >out.txt", with_hidden},
      {"*.* matches names without a dot", "dir *.* >out.txt", all_names},
      {"* is the same", "dir * >out.txt", all_names},
      {"no pattern lists the current directory", "dir >out.txt", all_names},
      {"/s walks real subdirectories, not hidden ones", "dir *.htm /S >out.txt", walked},
      {"/s /a walks hidden ones too", "dir /a *.htm /s >out.txt", walked_hidden},
      {"a pattern naming a directory lists it", "dir sub >out.txt", {{"sub", "deep.htm"}}},
      {"the directory part is found ignoring case",
       "dir SUB\\*.HTM >out.txt",
       {{"SUB", "deep.htm"}}},
      {"several patterns one after another",
       "dir index.htm sub\\deep.htm >out.txt",
       {{".", "index.htm"}, {"sub", "deep.htm"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    run(r.command);
    EXPECT_EQ(read_listing(read_file("out.txt")), r.expected);
  }
#endif
}

// Names that the copy command could not be given are reported, the others not.
TEST(ShellDirTest, ReportsNamesThatCannotBeCopied) {
#ifdef _WIN32
  GTEST_SKIP() << "the tree holds names that Windows refuses, a FIFO and links";
#else
  scratch_directory scratch;
  make_tree();
  const command_outcome outcome = run("dir *.htm >out.txt");
  EXPECT_EQ(outcome.status, 0);
  for (const char* name : {"quo?te.htm", "cr?name.htm", "verzeichnis von?x.htm"})
    EXPECT_NE(outcome.errors.find(name), std::string::npos) << name;
  EXPECT_EQ(outcome.errors.find("index.htm"), std::string::npos);
  EXPECT_EQ(outcome.errors.find("rger.htm"), std::string::npos);
#endif
}

// A folder whose name puts a ":" into column 41 of its directory line, at
// the line's end or inside it: the reader would take the line for a file
// line too, so the ":" is written as "?", and its files cannot be copied.
TEST(ShellDirTest, ColonInColumn41OfADirectoryLine) {
#ifdef _WIN32
  GTEST_SKIP() << "a name with \":\", which Windows refuses";
#else
  scratch_directory scratch;
  const std::string at_end = "abcdefghijklmnopqrstuvw:";  // " Verzeichnis von " is 17 bytes
  write_file(at_end + "/f.htm", "f");
  write_file(at_end + "x/g.htm", "g");
  const command_outcome outcome = run("dir /s *.htm >out.txt");
  EXPECT_EQ(outcome.status, 0);
  const std::string listing = read_file("out.txt");
  for (const std::string& line : lines_of(listing)) {
    if (line.rfind(" Verzeichnis von abc", 0) != 0) continue;
    ASSERT_GE(line.size(), 41u) << line;
    EXPECT_EQ(line[40], '?') << line;
  }
  EXPECT_NE(listing.find(" Verzeichnis von abcdefghijklmnopqrstuvw?\r\n"), std::string::npos);
  EXPECT_NE(listing.find(" Verzeichnis von abcdefghijklmnopqrstuvw?x\r\n"), std::string::npos);
  for (const char* name : {"abcdefghijklmnopqrstuvw:\\f.htm", "abcdefghijklmnopqrstuvw:x\\g.htm"})
    EXPECT_NE(outcome.errors.find(name), std::string::npos) << outcome.errors;
#endif
}

// Every line of a full listing is a directory line, a file line in its
// columns, a <DIR> line, or a line that neither test takes.
TEST(ShellDirTest, EveryLineKeepsItsColumns) {
#ifdef _WIN32
  GTEST_SKIP() << "the tree holds names that Windows refuses, a FIFO and links";
#else
  scratch_directory scratch;
  make_tree();
  run("dir /s /a >out.txt");
  const std::vector<std::string> lines = lines_of(read_file("out.txt"));
  int directory_lines = 0, file_lines = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const std::string lowered = lower(line);
    if (lowered.find("verzeichnis von ") != std::string::npos) {
      EXPECT_EQ(line.rfind(" Verzeichnis von ", 0), 0u);
      EXPECT_FALSE(line.size() >= 41 && line[40] == ':');
      ++directory_lines;
      continue;
    }
    if (line.size() < 41 || line[40] != ':') {
      EXPECT_EQ(line.find(':'), std::string::npos);
      continue;
    }
    ASSERT_GE(line.size(), 44u);
    const std::string columns_27_to_44 = line.substr(26, 18);
    for (std::size_t i = 0; i < columns_27_to_44.size(); ++i) {
      const char expected = std::string_view("  99.99.99  99:99 ")[i];
      const char got = columns_27_to_44[i];
      EXPECT_TRUE(expected == '9' ? (got >= '0' && got <= '9') : got == expected) << i + 27;
    }
    EXPECT_EQ(line.find_first_of("\r\n\""), std::string::npos);
    if (lowered.find("<dir>") == std::string::npos) ++file_lines;
  }
  EXPECT_EQ(directory_lines, 4);  // ., .git, sub, sub\Inner
  EXPECT_EQ(file_lines, 15);      // the fixture's 14 and out.txt
#endif
}

// What dir says and returns besides the listing: a pattern without a file,
// a drive letter, a listing that cannot be written (the file size limit).
TEST(ShellDirTest, Outcomes) {
#ifdef _WIN32
  GTEST_SKIP() << "the tree holds names that Windows refuses, a FIFO and links";
#else
  struct row {
    const char* name;
    std::string command;
    long size_limit;  // RLIMIT_FSIZE for the command, -1 for none
    int status;
    std::string message;  // part of standard error; empty when none is expected
  } rows[] = {
      {"every pattern matched a file", "dir index.htm sub >out.txt", -1, 0, ""},
      {"a pattern without a file", "dir index.htm *.xyz >out.txt", -1, 1,
       "Datei nicht gefunden: *.xyz"},
      {"a pattern that names folders only", "dir su* >out.txt", -1, 1, "Datei nicht gefunden: su*"},
      {"a drive letter", "dir c:\\pages\\*.htm >out.txt", -1, 1,
       "Laufwerksangaben wie \"c:\" gibt es hier nicht; den Ordner ohne Laufwerk angeben: "
       "\\pages\\*.htm\r\n"},
      {"a drive letter alone", "dir c: >out.txt", -1, 1,
       "Laufwerksangaben wie \"c:\" gibt es hier nicht\r\n"},
      {"a listing past the file size limit", "dir /s /a >out.txt", 1000, 61,
       "Fehler beim Schreiben der Verzeichnisliste"},
  };
  scratch_directory scratch;
  make_tree();
  ::signal(SIGXFSZ, SIG_IGN);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const command_outcome outcome = [&] {
      const file_size_limit limit(r.size_limit);
      return run(r.command);
    }();
    EXPECT_EQ(outcome.status, r.status);
    if (r.message.empty()) {
      EXPECT_EQ(outcome.errors, "");
    } else {
      EXPECT_NE(outcome.errors.find(r.message), std::string::npos) << outcome.errors;
    }
  }
#endif
}

// The date keeps its width for every year: the last two digits, also
// before 1900 and after 2099. Needs a file system that keeps such times
// (tmpfs); skipped where the times are clamped.
TEST(ShellDirTest, DateOfAnyYear) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a tmpfs (/dev/shm) that keeps any time";
#else
  struct row {
    int year;
    const char* date;
  } rows[] = {{1850, "04.03.50"}, {1899, "04.03.99"}, {2100, "04.03.00"}, {2345, "04.03.45"}};
  const std::string folder = "/dev/shm/shell_dir_dates." + std::to_string(::getpid());
  if (::mkdir(folder.c_str(), 0700) != 0) GTEST_SKIP() << "no /dev/shm";
  scratch_directory scratch;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.year);
    const std::string name = folder + "/y" + std::to_string(r.year) + ".htm";
    write_file(name, "x");
    set_local_time(name, r.year, 3, 4, 10, 0);
    struct stat status;
    ::stat(name.c_str(), &status);
    std::tm local{};
    ::localtime_r(&status.st_mtime, &local);
    if (local.tm_year + 1900 != r.year) {
      ::unlink(name.c_str());
      continue;  // the file system clamped the time
    }
    run("dir " + name + " >out.txt");
    const std::string line = "Y" + std::to_string(r.year) + "    HTM             1  " + r.date +
                             "  10:00 y" + std::to_string(r.year) + ".htm";
    const std::vector<std::string> lines = lines_of(read_file("out.txt"));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], line);
    ::unlink(name.c_str());
  }
  ::rmdir(folder.c_str());
#endif
}

// Names that the reader's lower-casing makes one: copy takes the listed
// files behind that name one after another, in listing order, each once.
TEST(ShellDirTest, NamesThatDifferOnlyInCase) {
#ifdef _WIN32
  GTEST_SKIP() << "names that differ in case only are one file on Windows";
#else
  scratch_directory scratch;
  write_file("A.htm", "upper");
  write_file("a.htm", "lower");
  write_file("Data/x.htm", "Data x");
  write_file("data/x.htm", "data x");
  write_file("\xC3\x84rger.htm", "utf-8");
  write_file("\x8Erger.htm", "cp850");
  run("dir *.htm /s >URLTRAWL.dir");
  const std::vector<std::pair<std::string, std::string>> copies = {
      {".\\a.htm", "upper"},        {".\\a.htm", "lower"},     {".\\\x8Erger.htm", "cp850"},
      {".\\\x8Erger.htm", "utf-8"}, {"data\\x.htm", "Data x"}, {"data\\x.htm", "data x"},
  };
  for (const auto& [source, content] : copies) {
    SCOPED_TRACE(source + " " + content);
    EXPECT_EQ(run("copy \"" + source + "\" URLTRAWL.inp >nul").status, 0);
    EXPECT_EQ(read_file("URLTRAWL.inp"), content);
  }
#endif
}

}  // namespace
