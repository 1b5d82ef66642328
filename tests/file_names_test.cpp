// file_names_test.cpp - the letter-case-blind resolver and the absolute form of paths.
#include "runtime/file_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/scratch_directory.h"

using namespace runtime;
using test_support::write_file;

namespace {

using test_support::scratch_directory;

// Returns `path` with every "/" written as "\".
std::string with_backslashes(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// Each part becomes the entry of its exact spelling, else the first entry in
// byte order that equals it ignoring ASCII case (its own bytes or its code
// page 850 form), else stays as given, and so does everything below it.
TEST(FileNamesTest, ResolveCaseVariants) {
  if (test_support::on_windows)
    GTEST_SKIP()
        << "names that differ in case only are one file on Windows, where a name exists as spelled";
  scratch_directory scratch;
  const std::string& dir = scratch.dir.path;
  for (const char* name :
       {"URLTRAWL.dum", "Sub/Inner/File.TXT", "both.txt", "BOTH.txt", "mIXED.txt", "Mixed.txt",
        "\xc3\xbc"
        "ber.htm",
        "\xe6\x97\xa5.txt", "lat\xfc.txt", "Dir.x/Y"})
    write_file(dir, name, "x");
  const struct row {
    const char* name;
    std::string given;
    std::string expected;
  } rows[] = {
      {"exact", "URLTRAWL.dum", "URLTRAWL.dum"},
      {"lower case", "urltrawl.dum", "URLTRAWL.dum"},
      {"upper case", "URLTRAWL.DUM", "URLTRAWL.dum"},
      {"mixed-case directories", "sub\\inner\\file.txt", "Sub/Inner/File.TXT"},
      {"slash and backslash", "SUB/inner\\FILE.txt", "Sub/Inner/File.TXT"},
      {"empty parts skipped", "sub//inner\\\\file.txt\\", "Sub/Inner/File.TXT"},
      {"a new file keeps its spelling", "SUB\\INNER\\New.Txt", "Sub/Inner/New.Txt"},
      {"missing directory stays, and all below", "nodir\\sub\\urltrawl.dum",
       "nodir/sub/urltrawl.dum"},
      {"two spellings: the exact one", "both.txt", "both.txt"},
      {"two spellings: the other exact one", "BOTH.txt", "BOTH.txt"},
      {"two spellings: else the first in byte order", "Both.TXT", "BOTH.txt"},
      {"first in byte order", "mixed.txt", "Mixed.txt"},
      {"dot passes", ".\\urltrawl.dum", "./URLTRAWL.dum"},
      {"dot dot passes", "sub\\..\\urltrawl.dum", "Sub/../URLTRAWL.dum"},
      {"code page 850 form of a UTF-8 name",
       "\x81"
       "ber.htm",
       "\xc3\xbc"
       "ber.htm"},
      {"code page 850 form, other letters' case",
       "\x81"
       "BER.HTM",
       "\xc3\xbc"
       "ber.htm"},
      {"UTF-8 name by its own bytes",
       "\xc3\xbc"
       "BER.htm",
       "\xc3\xbc"
       "ber.htm"},
      {"only ASCII letters fold",
       "\x9a"
       "ber.htm",
       "\x9a"
       "ber.htm"},
      {"a name outside code page 850", "\xe6\x97\xa5.TXT", "\xe6\x97\xa5.txt"},
      {"a name that is no UTF-8", "LAT\xfc.TXT", "lat\xfc.txt"},
      {"dot inside a directory name", "dir.X\\y", "Dir.x/Y"},
      {"nothing but separators", "\\/", "/"},
      {"empty", "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(resolve_name(r.given), r.expected);
  }
  // From the root: the temporary directory's own path, then case variants.
  EXPECT_EQ(resolve_name(with_backslashes(dir) + "\\sub\\INNER\\file.txt"),
            dir + "/Sub/Inner/File.TXT");
  EXPECT_EQ(resolve_name(dir + "/urltrawl.dum"), dir + "/URLTRAWL.dum");
}

// A name that exists as spelled costs no directory listing, however large the
// directory; lower-cased names in one large directory are looked up in the
// listing read for the first of them.
TEST(FileNamesTest, DirectoryListingsAreRare) {
#ifdef _WIN32
  GTEST_SKIP()
      << "names that differ in case only are one file on Windows, where a name exists as spelled";
#else
  scratch_directory scratch;
  constexpr int count = 20000;
  auto name_of = [](int i) { return "File" + std::to_string(i) + ".HTM"; };
  for (int i = 0; i < count; ++i) {
    const int fd = ::open(name_of(i).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const std::uint64_t before = resolver_directory_reads();
  for (int i = 0; i < count; i += 7)
    ASSERT_EQ(resolve_name(name_of(i)), name_of(i));
  EXPECT_EQ(resolver_directory_reads(), before);

  int wrong = 0;
  for (int i = 0; i < count; ++i) {
    std::string lowered = name_of(i);
    for (char& c : lowered)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (resolve_name(lowered) != name_of(i)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  // A listing taken in the clock tick of the directory's last change is read
  // again once; after that the cached one serves.
  EXPECT_LE(resolver_directory_reads() - before, 3u);
#endif
}

// The cached listing follows the directory's changes, also those made in the
// same clock tick as the listing.
TEST(FileNamesTest, CachedListingFollowsChanges) {
  if (test_support::on_windows)
    GTEST_SKIP()
        << "names that differ in case only are one file on Windows, where a name exists as spelled";
  scratch_directory scratch;
  const std::string& dir = scratch.dir.path;
  const char* spellings[] = {"NEW.TXT", "New.Txt", "nEW.tXT", "NeW.TxT"};
  EXPECT_EQ(resolve_name("new.txt"), "new.txt");
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const std::string spelling = spellings[round % 4];
    write_file(dir, spelling, "x");
    EXPECT_EQ(resolve_name("new.txt"), spelling);
    ASSERT_EQ(::unlink(spelling.c_str()), 0);
    EXPECT_EQ(resolve_name("new.txt"), "new.txt");
  }
  // A subdirectory renamed keeps its entries reachable under the new name.
  write_file(dir, "Old/A.TXT", "x");
  EXPECT_EQ(resolve_name("old\\a.txt"), "Old/A.TXT");
  ASSERT_EQ(::rename("Old", "Renamed"), 0);
  EXPECT_EQ(resolve_name("old\\a.txt"), "old/a.txt");
  EXPECT_EQ(resolve_name("renamed\\a.txt"), "Renamed/A.TXT");
}

// absolute_path joins a relative path to the current directory and folds
// "//", "." and ".." without asking the file system.
TEST(FileNamesTest, AbsolutePath) {
  if (test_support::on_windows)
    GTEST_SKIP()
        << "the paths of Linux, below one root; Windows's drive paths need a case of their own";
  scratch_directory scratch;
  const std::string& dir = scratch.dir.path;
  const std::string parent = dir.substr(0, dir.rfind('/'));
  const struct row {
    const char* name;
    std::string given;
    std::string expected;
  } rows[] = {
      {"plain name", "URLTRAWL.dum", dir + "/URLTRAWL.dum"},
      {"subdirectory", "Sub/x", dir + "/Sub/x"},
      {"dot", ".", dir},
      {"empty", "", dir},
      {"dot dot", "../x", parent + "/x"},
      {"absolute", "/a//b/./c/../d", "/a/b/d"},
      {"above the root", "/../..", "/"},
      {"root", "/", "/"},
      {"trailing slash", "/a/b/", "/a/b"},
      {"missing parts are folded too", "nodir/../x", dir + "/x"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(absolute_path(r.given), r.expected);
  }
  EXPECT_EQ(absolute_path(resolve_name("./SUB/../sub//x")), absolute_path(resolve_name("sub/x")));
}

// fold_name lowers ASCII letters only.
TEST(FileNamesTest, FoldName) {
  EXPECT_EQ(fold_name("URLTrawl.DUM"), "urltrawl.dum");
  EXPECT_EQ(fold_name("@[`{\x8e\x99\x9a\xc3\x9c"), "@[`{\x8e\x99\x9a\xc3\x9c");
}

// The wild-card rules of the name part, as users of the system's dir type them.
TEST(FileNamesTest, WildCards) {
  struct row {
    const char* pattern;
    const char* name;
    bool matches;
  } rows[] = {
      {"*", "any.thing", true},
      {"*.*", "noext", true},
      {"*.*", ".hidden", true},
      {"*.htm", "INDEX.HTM", true},
      {"*.htm", "a.b.htm", true},
      {"*.htm", "a.html", false},
      {"*.htm", "blank .htm ", false},
      {"*.htm*", "a.html", true},
      {"*.", "noext", true},
      {"*.", "a.htm", false},
      {"*.", "a.b.htm", false},
      {"**.", "a.htm", false},
      {"*.", "ends.", true},
      {"noext.*", "noext", true},
      {"noext.*", "noext.txt", true},
      {"noext.*", "noextra", false},
      {"noext.???", "noext", true},
      {"a?.htm", "a.htm", true},
      {"a?.htm", "ab.htm", true},
      {"a?.htm", "abc.htm", false},
      {"a??", "a", true},
      {"a??", "abc", true},
      {"a??", "abcd", false},
      {"?rger.htm", "\x8erger.htm", true},
      {"a?c", "ac", false},
      {"a?c", "abc", true},
      {"a?c", "a.c", true},
      {"x*y*z", "xaybz", true},
      {"x*y*z", "xaybza", false},
      {"*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " / " + r.name);
    EXPECT_EQ(wild_card_match(r.pattern, r.name), r.matches);
  }
}

}  // namespace
