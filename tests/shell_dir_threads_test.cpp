// shell_dir_threads_test.cpp - dir lists the same bytes whether one thread or many read the
// entries, and whether the directories of a /s walk are read ahead or at their turn.
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/commands.h"
#include "shell_fixture.h"
#include "support/helper_signals.h"
#include "support/run_program.h"

namespace {

using namespace shell_test;

// What one dir command gave: the listing, its status and messages, and the
// files it remembered for copy in listing order.
struct dir_result {
  std::string listing;
  command_outcome outcome;
  std::vector<std::string> remembered;
  std::string next_for_twin;
};

dir_result list(const std::string& arguments, unsigned threads, std::size_t from_entries) {
  shell::set_dir_status_threads(threads, from_entries);
  dir_result result;
  result.outcome = run("dir " + arguments + " >listing.txt");
  result.listing = read_file("listing.txt");
  for (const shell::listed_file& file : shell::listed_files())
    result.remembered.push_back(file.path + (file.copyable ? " +" : " -") +
                                std::to_string(file.place));
  if (const shell::listed_file* next = shell::next_listed_file(".\\twin.htm"))
    result.next_for_twin = next->path;
  return result;
}

// Returns an empty text when the plain loop and the threads list `arguments`
// alike: the threads reading the status of every directory's entries,
// sorting them and making their lines (and under /s, a directory read
// ahead leaves its status to them), and the threads as they are by default
// (a small directory read ahead is read whole by a helper); else the way
// and what differs. `size_limit` is RLIMIT_FSIZE for the commands, -1 for none.
std::string difference(const std::string& arguments, long size_limit = -1) {
  const file_size_limit limit(size_limit);
  const dir_result plain = list(arguments, 1, std::numeric_limits<std::size_t>::max());
  const std::pair<const char*, std::size_t> ways[] = {{"status threads from 1 entry: ", 1},
                                                      {"default threads: ", 2048}};
  for (const auto& [way, from_entries] : ways) {
    const dir_result threads = list(arguments, 8, from_entries);
    shell::set_dir_status_threads(8, 2048);
    const std::string name = way;
    if (plain.listing != threads.listing) return name + "listing";
    if (plain.outcome.status != threads.outcome.status) return name + "status";
    if (plain.outcome.errors != threads.outcome.errors) return name + "messages";
    if (plain.remembered != threads.remembered) return name + "remembered files";
    if (plain.next_for_twin != threads.next_for_twin) return name + "case twins";
  }
  if (plain.listing.size() < 20) return "nearly empty listing";
  return "";
}

void make_flat(int count) {
  for (int i = 0; i < count; ++i)
    write_file("flat/f" + std::to_string(i * 7919 % 100003) + ".htm", std::string(i % 97, 'x'));
}

void make_tree() {
  for (const char* name : {"t/a.htm", "t/B/c.htm", "t/B/d/e.htm", "t/b2/f.HTM", "t/.h/g.htm",
                           "t/z/y/x/w.htm", "t/z/y/v.txt"})
    write_file(name, name);
  for (int i = 0; i < 300; ++i)
    write_file("t/many/m" + std::to_string(i) + ".htm", "m");
}

void make_odd_names() {
  for (const char* name : {"twin.htm", "TWIN.htm", "Twin.HTM", "Verzeichnis von x.htm",
                           "a<DIR>b.htm", "\xc3\xa4rger.htm", "back\\slash.htm", "new\nline.htm",
                           "\xff\xfe.htm", ".hidden.htm", "verylongname with blanks.html"})
    write_file(name, name);
}

// Many small folders, some with folders of their own, and one large one
// among them: more than the walk opens ahead at once.
void make_wide_tree() {
  for (int i = 0; i < 60; ++i) {
    const std::string folder = "w/f" + std::to_string(i * 37 % 61);
    for (int k = 0; k < 3; ++k)
      write_file(folder + "/p" + std::to_string(k) + ".htm", std::string(i + k, 'p'));
    if (i % 7 == 0) write_file(folder + "/In/ner" + std::to_string(i) + ".htm", "n");
  }
  for (int i = 0; i < 2500; ++i)
    write_file("w/large/l" + std::to_string(i) + ".htm", "l");
}

// The odd names again, in folders that a /s walk reads ahead, with folders
// whose own names need "?" or a code page 850 form.
void make_odd_tree() {
  for (const char* folder : {"o/a", "o/b b", "o/\xc3\xa4", "o/q\"uote", "o/verzeichnis von x"}) {
    for (const char* name : {"twin.htm", "TWIN.htm", "Verzeichnis von x.htm", "a<DIR>b.htm",
                             "\xc3\xa4rger.htm", "\xe2\x82\xac.htm", "new\nline.htm",
                             "\xff\xfe.htm", ".hidden.htm", "verylongname with blanks.html"})
      write_file(std::string(folder) + "/" + name, name);
    for (int i = 0; i < 12; ++i)
      write_file(std::string(folder) + "/longprefix" + std::to_string(i) + ".html", "l");
  }
}

// A folder large enough for the threads by default, of odd names: twins in
// case, marks the reader takes for other lines, code page 850 and UTF-8
// names that have none, bytes that become "?", long names, names that
// share their first 50 bytes but for case, and many that share the first
// letters of their alias, so that their numbers count on across the
// pieces of the listing.
void make_large_odd_folder() {
  const std::string long_part(180, 'n');
  const char* const shapes[] = {"twin%.htm",
                                "TWIN%.htm",
                                "Verzeichnis von %.htm",
                                "a<DIR>%.htm",
                                "\xc3\xa4rger%.htm",
                                "\xe2\x82\xac%.htm",
                                "new\nline%.htm",
                                "\xff\xfe%.htm",
                                ".hidden%.htm",
                                "longprefix%.html",
                                "x%",
                                "a_long_prefix_shared_by_many_names_of_the_folder_%.htm",
                                "A_LONG_PREFIX_SHARED_BY_MANY_NAMES_OF_THE_FOLDER_%.htm"};
  for (std::size_t i = 0; i < 3900; ++i) {
    std::string name = shapes[i % std::size(shapes)];
    name.replace(name.find('%'), 1, std::to_string(i / std::size(shapes)));
    if (i % 50 == 0) name = long_part + name;
    write_file("large/" + name, std::string(i % 13, 'o'));
  }
  write_file("large/sub/in.htm", "i");
}

// A folder whose listing takes more than the bytes written out at once.
void make_long_listing() {
  const std::string long_part(150, 'l');
  for (int i = 0; i < 8000; ++i)
    write_file("long/" + long_part + std::to_string(i) + ".htm", "l");
}

void make_links() {
#ifndef _WIN32
  write_file("target.htm", "t");
  write_file("sub/in.htm", "i");
  ::symlink("target.htm", "link.htm");
  ::symlink("missing.htm", "broken.htm");
  ::symlink("sub", "dirlink");
  ::symlink("loop.htm", "loop.htm");
  ::mkfifo("fifo.htm", 0600);
#endif
}

void make_odd_dates() {
#ifndef _WIN32
  write_file("old.htm", "o");
  write_file("far.htm", "f");
  write_file("now.htm", "n");
  set_local_time("now.htm", 2026, 12, 24, 2, 30);
  const timespec old_times[2] = {{-2208988800LL - 86400, 0}, {-2208988800LL - 86400, 0}};
  ::utimensat(AT_FDCWD, "old.htm", old_times, 0);
  const timespec far_times[2] = {{std::numeric_limits<time_t>::max() / 2, 0},
                                 {std::numeric_limits<time_t>::max() / 2, 0}};
  ::utimensat(AT_FDCWD, "far.htm", far_times, 0);
#endif
}

TEST(DirThreads, ListsEveryTreeAsThePlainLoop) {
  struct tree_case {
    const char* name;
    std::function<void()> make;
    const char* arguments;
    // Names that Windows refuses or takes for one, links, a FIFO, times set with utimensat.
    bool posix_only = false;
  } cases[] = {
      {"flat folder of 5,000 entries", [] { make_flat(5000); }, "flat\\*"},
      {"flat folder, a pattern matching part", [] { make_flat(5000); }, "flat\\f1*.htm"},
      {"a tree with /s", make_tree, "/s t\\*.htm"},
      {"a tree with /s /a", make_tree, "/s /a t"},
      {"many small folders and a large one with /s", make_wide_tree, "/s w\\*.htm"},
      {"odd names in folders with /s /a", make_odd_tree, "/s /a o", true},
      {"odd names", make_odd_names, "/a *", true},
      {"links, a loop and a fifo", make_links, "/s *", true},
      {"dates out of range", make_odd_dates, "*.htm", true},
      {"a large folder of odd names", make_large_odd_folder, "/a large", true},
      {"a large folder of odd names with /s", make_large_odd_folder, "/s /a large\\*.htm", true},
      {"a listing of more than 1 MiB", make_long_listing, "long\\*"},
  };
  for (const tree_case& test : cases) {
    SCOPED_TRACE(test.name);
    if (test_support::on_windows && test.posix_only) continue;
    scratch_directory scratch;
    test.make();
    EXPECT_EQ(difference(test.arguments), "");
  }
}

// The helpers of dir take no signal: a break reaches the run's thread. A
// walk of many small folders and a large one has the team, the status pass
// and the readers of folders ahead at work.
TEST(DirThreads, HelpersTakeNoSignal) {
  if (test_support::on_windows)
    GTEST_SKIP() << "signals to the helper threads, which Windows has not";
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: no helpers";
  scratch_directory scratch;
  make_wide_tree();
  test_support::helper_signals seen;
  for (int attempt = 0; attempt < 20 && seen.helpers_seen == 0; ++attempt) {
    seen = test_support::signal_helpers_during(
        [] { EXPECT_EQ(list("/s w\\*.htm", 8, 1).outcome.status, 0); });
  }
  shell::set_dir_status_threads(8, 2048);
  EXPECT_GT(seen.helpers_seen, 0);
  EXPECT_EQ(seen.taken_on_helpers, 0);
}

// A listing cut short by the file-size limit is cut at the same byte, with
// the same outcome and message.
TEST(DirThreads, ListingPastTheFileSizeLimitAsThePlainLoop) {
#ifdef _WIN32
  GTEST_SKIP() << "needs an rlimit (file size), which Windows has not";
#else
  scratch_directory scratch;
  make_long_listing();
  ::signal(SIGXFSZ, SIG_IGN);
  for (const long size_limit : {1000L, 1L << 20, (1L << 20) + 5000}) {
    SCOPED_TRACE(size_limit);
    EXPECT_EQ(difference("long\\*", size_limit), "");
  }
#endif
}

// As the user nobody with no process left to start, no helper thread can
// be started: the run's thread does all of the work, and the listing, its
// messages and the files remembered are the plain loop's.
TEST(DirThreads, ListsAsThePlainLoopWhereNoThreadCanBeStarted) {
#ifdef _WIN32
  GTEST_SKIP() << "becomes nobody in a forked child with no process left to start (RLIMIT_NPROC)";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  scratch_directory scratch;
  make_large_odd_folder();
  make_tree();
  ::chmod(".", 0777);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(test_support::nobody_id) != 0 || ::setuid(test_support::nobody_id) != 0)
      ::_exit(3);
    const rlimit no_more{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &no_more) != 0) ::_exit(4);
    // The case is made only where a thread's start fails.
    try {
      std::thread probe([] {});
      probe.join();
      ::_exit(5);
    } catch (const std::system_error&) {
    }
    try {
      const bool alike = difference("/a large").empty() && difference("/s /a t").empty();
      ::_exit(alike ? 0 : 1);
    } catch (...) {
      ::_exit(6);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// As the user nobody, folders that cannot be read or entered are said and
// left out the same way.
TEST(DirThreads, ListsUnreadableFoldersAsThePlainLoop) {
#ifdef _WIN32
  GTEST_SKIP() << "folders of other users (chown), read by nobody in a forked child";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  scratch_directory scratch;
  make_tree();
  ::chmod("t/B", 0);
  ::chmod("t/z/y", 0311);
  ::chmod("t/many", 0644);
  ::chmod(".", 0777);
  for (const char* path : {"t", "t/B", "t/b2", "t/z", "t/many", "t/.h"})
    ::chown(path, test_support::nobody_id, test_support::nobody_id);
  ::chown("t/B", 0, 0);
  ::chown("t/z/y", 0, 0);
  ::chown("t/many", 0, 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(test_support::nobody_id) != 0 || ::setuid(test_support::nobody_id) != 0)
      ::_exit(3);
    const bool alike = difference("/s t\\*.htm").empty() && difference("/s /a t").empty() &&
                       difference("t\\many\\*").empty();
    ::_exit(alike ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::chmod("t/B", 0755);
  ::chmod("t/z/y", 0755);
  ::chmod("t/many", 0755);
#endif
}

}  // namespace
