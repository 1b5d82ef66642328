// run_shared_folder_test.cpp - whole runs of one user (nobody) in a sticky folder that a second
// user (the planter) shares: the lock, COMSPEC, how private the results are, read-only results.
#include <fcntl.h>
#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#endif
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/run_program.h"

using namespace test_support;

namespace {
#ifndef _WIN32

// The second unprivileged user, who shares the folder with the run's user.
constexpr int planter_id = 4242;

const std::string page = "see www.a.de here\r\n";
const std::string group_of_page = "[CaptorGroup]\r\nwww.a.de=www.a.de\r\n";
const std::string secret = "secret www.secret.de\r\n";

// A sticky folder of mode 1777 that root owns, as /tmp is.
struct shared_folder {
  temp_dir dir;
  std::string path = dir.path;
  shared_folder() { ::chmod(path.c_str(), 01777); }

  // Makes `name` (folders on the way) with `bytes` and `mode`, owned by `owner`.
  void file(const std::string& name, const std::string& bytes, unsigned mode,
            int owner = nobody_id) const {
    write_file(path, name, bytes);
    ASSERT_EQ(::chmod((path + "/" + name).c_str(), mode), 0);
    ASSERT_EQ(::chown((path + "/" + name).c_str(), owner, owner), 0);
  }
  void folder(const std::string& name, unsigned mode, int owner = nobody_id) const {
    ASSERT_EQ(::mkdir((path + "/" + name).c_str(), mode), 0);
    ASSERT_EQ(::chmod((path + "/" + name).c_str(), mode), 0);
    ASSERT_EQ(::chown((path + "/" + name).c_str(), owner, owner), 0);
  }
  unsigned mode_of(const std::string& name) const {
    struct stat status {};
    if (::lstat((path + "/" + name).c_str(), &status) != 0) return 01000000;
    return status.st_mode & 07777;
  }
};

// A group that the planter belongs to beside its own, and the shared folder may have.
constexpr gid_t team_id = 4300;

// Becomes `user` (uid and gid, and `also` as its only other group) in a
// forked child; false when that fails.
bool become(int user, gid_t also = 0) {
  const int groups = also != 0 ? 1 : 0;
  return ::setgroups(groups, &also) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0;
}

// Runs `action` as `user` (also in group `also`) in a child and returns its exit status.
int as_user(int user, const std::function<int()>& action, gid_t also = 0) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(become(user, also) ? action() : 120);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Whether the planter (a member of the team too) may open `path` for reading.
bool planter_can_read(const std::string& path) {
  return as_user(
             planter_id, [&] { return ::open(path.c_str(), O_RDONLY) >= 0 ? 0 : 1; }, team_id) == 0;
}

// A child of the planter that holds what `hold` takes until the end of the scope.
struct planter_holding {
  pid_t child = -1;
  explicit planter_holding(const std::function<bool()>& hold) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      const char held = become(planter_id) && hold() ? 'y' : 'n';
      (void)!::write(ready[1], &held, 1);
      for (;;)
        ::pause();
    }
    ::close(ready[1]);
    char held = 'n';
    (void)!::read(ready[0], &held, 1);
    ::close(ready[0]);
    taken = held == 'y';
  }
  ~planter_holding() {
    if (child <= 0) return;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  bool taken = false;
};

run_options as_nobody(std::map<std::string, std::string> env = {}) {
  run_options options;
  options.as_nobody = true;
  options.env = std::move(env);
  return options;
}

// ---- The lock ----

#endif
// No other user can keep the run's user from running in a folder they
// share: the lock is a file in a folder of the run's user's own, and a
// folder of the planter's under XDG_RUNTIME_DIR is not taken for it. Before,
// the first row ended the run with 70 ("another run is going") for as long
// as the planter liked.
TEST(RunSharedFolderTest, NoOtherUserHoldsTheLock) {
#ifdef _WIN32
  GTEST_SKIP() << "two users share the folder: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "two users share the folder: needs root";
  temp_dir planters_runtime;
  ::chown(planters_runtime.path.c_str(), planter_id, planter_id);
  ::chmod(planters_runtime.path.c_str(), 0777);
  const struct {
    const char* name;
    std::function<bool(const std::string& folder)> hold;
    std::map<std::string, std::string> env;
  } rows[] = {
      {"the planter flocks the shared folder",
       [](const std::string& folder) {
         const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
         return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
       },
       {}},
      {"the planter flocks the shared folder, no XDG_RUNTIME_DIR to take",
       [](const std::string& folder) {
         const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
         return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
       },
       {{"XDG_RUNTIME_DIR", ""}}},
      {"the planter's own folder as XDG_RUNTIME_DIR, its lock file held",
       [&](const std::string& folder) {
         struct stat status {};
         if (::stat(folder.c_str(), &status) != 0) return false;
         const std::string lock = planters_runtime.path + "/urltrawl-" +
                                  std::to_string(status.st_dev) + "-" +
                                  std::to_string(status.st_ino) + ".lock";
         const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
         struct flock whole {};
         whole.l_type = F_WRLCK;
         return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::fcntl(fd, F_SETLK, &whole) == 0;
       },
       {{"XDG_RUNTIME_DIR", planters_runtime.path}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    shared_folder shared;
    shared.file("a.htm", page, 0644);
    const planter_holding planter([&] { return row.hold(shared.path); });
    ASSERT_TRUE(planter.taken);
    const auto result = run_urltrawl(shared.path, {"a.htm"}, as_nobody(row.env));
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(read_file(shared.path, "urltrawl.cgp"), group_of_page);
  }
#endif
}

// ---- COMSPEC ----

// COMSPEC must name a regular file that may be executed, by an absolute
// path; anything else ends the run with 5 where the processor would first
// start (after the announcement), with a line on standard error that names
// the cause. Before, the program that the planter put into the shared folder
// under a relative COMSPEC ran as the run's user, and every other row ended
// with 5 and no word of why.
TEST(RunSharedFolderTest, ComspecMustNameAnExecutableFile) {
#ifdef _WIN32
  GTEST_SKIP() << "two users share the folder: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "two users share the folder: needs root";
  const std::string planted_program = "#!/bin/sh\necho ran >\"$(dirname \"$0\")/RAN\"\n";
  const struct {
    const char* name;
    std::string comspec;  // "<shared>" stands for the shared folder's path
    std::string cause;
  } rows[] = {
      {"a relative name in DOS style", "COMMAND.COM", "\"COMMAND.COM\" ist kein absoluter Pfad"},
      {"a relative path", "./COMMAND.COM", "\"./COMMAND.COM\" ist kein absoluter Pfad"},
      {"an empty value", "", "COMSPEC ist leer"},
      {"a missing program", "<shared>/nothing", "\"<shared>/nothing\" gibt es nicht"},
      {"a folder", "<shared>/sub", "\"<shared>/sub\" ist keine Datei"},
      {"a file that may not be executed", "<shared>/plain",
       "\"<shared>/plain\" ist nicht ausf\x81hrbar"},
  };
  const auto placed = [](std::string text, const std::string& shared) {
    for (std::size_t at; (at = text.find("<shared>")) != std::string::npos;)
      text.replace(at, 8, shared);
    return text;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    shared_folder shared;
    shared.file("a.htm", page, 0644);
    shared.file("COMMAND.COM", planted_program, 0755, planter_id);
    shared.file("plain", planted_program, 0644, nobody_id);
    shared.folder("sub", 0755, planter_id);
    const auto result = run_urltrawl(shared.path, {"a.htm"},
                                     as_nobody({{"COMSPEC", placed(row.comspec, shared.path)}}));
    EXPECT_EQ(result.exit_status, 5);
    EXPECT_EQ(reported_message(result.output), "Unzul\x84ssiger Funktionsaufruf");
    EXPECT_NE(result.output.find("werden untersucht.\r\n\r\nUnzul"), std::string::npos);
    EXPECT_EQ(result.errors, "Der Befehlsprozessor aus COMSPEC kann nicht gestartet werden: " +
                                 placed(row.cause, shared.path) + ".\r\n");
    EXPECT_EQ(read_file(shared.path, "RAN"), "<missing>");
    EXPECT_EQ(list_dir(shared.path),
              (std::vector<std::string>{"COMMAND.COM", "a.htm", "plain", "sub"}));
  }
#endif
}

// A name that holds a quote cannot be quoted for a command processor: the
// quote would end the quoted path of the copy, and the rest of the name
// would reach the processor as commands of its own ("&" runs the next one
// for a processor of the usual syntax). Another user may give a file in a
// shared folder any name, and an outside processor lists it as it is, so
// such a file is not copied: "(0)", a line on standard error, exit 1.
// Before, the processor was handed copy ".\x" & echo pwned & ".htm" ...
TEST(RunSharedFolderTest, NoNameBreaksOutOfTheQuotesOfACopy) {
#ifdef _WIN32
  GTEST_SKIP() << "two users share the folder: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "two users share the folder: needs root";
  shared_folder shared;
  shared.file("a.htm", page, 0644);
  shared.file("x\" & echo pwned & \".htm", page, 0644, planter_id);
  temp_dir capture;
  ::chmod(capture.path.c_str(), 0777);
  // The processor lists the folder's own names and notes every copy it is given.
  write_file(capture.path, "processor",
             "#!/bin/sh\n"
             "case \"$2\" in\n"
             "  dir*) printf ' Verzeichnis von .\\r\\n' >URLTRAWL.dir; for f in *.htm; do "
             "printf '%-12s %13s  %-8s  %-5s %s\\r\\n' 'X        HTM' 19 22.12.26 11:45 \"$f\" "
             ">>URLTRAWL.dir; done ;;\n"
             "  copy*) printf '%s\\n' \"$2\" >>\"$CAPTURE/copies\"; cp a.htm URLTRAWL.inp ;;\n"
             "  sort*) sort <URLTRAWL.dum >urltrawl.out ;;\n"
             "esac\n");
  ::chmod((capture.path + "/processor").c_str(), 0755);
  const auto result =
      run_urltrawl(shared.path, {"*.htm"},
                   as_nobody({{"COMSPEC", capture.path + "/processor"}, {"CAPTURE", capture.path}}));
  EXPECT_EQ(result.exit_status, 1) << result.errors;
  EXPECT_EQ(read_file(capture.path, "copies"), "copy \".\\a.htm\" URLTRAWL.inp >nul\n");
  EXPECT_NE(result.output.find("Datei: x\" & echo pwned & \".htm (0)"), std::string::npos)
      << result.output;
  EXPECT_EQ(result.errors,
            "Datei kann nicht kopiert werden, der Name enth\x84lt unzul\x84ssige Zeichen: "
            ".\\x\" & echo pwned & \".htm\r\n");
#endif
}

// ---- How private the results are ----

// The results get no group or other read or write bit that a scanned file,
// or a folder above it, lacks, and the listing none that a listed folder or
// a folder above it lacks: the planter cannot read the run's user's private
// URLs or file names out of them; nor the working copy of an open file in a
// folder they may not enter. Before, every result was 0644 (umask 022), and
// so was that working copy.
TEST(RunSharedFolderTest, ResultsAsPrivateAsTheirSources) {
#ifdef _WIN32
  GTEST_SKIP() << "two users share the folder: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "two users share the folder: needs root";
  const struct {
    const char* name;
    std::function<void(const shared_folder&)> make;
    std::string pattern;
    bool every_file_copied;
    unsigned results_mode, listing_mode, copy_mode;
  } rows[] = {
      {"a private file in a private folder",
       [](const shared_folder& f) {
         f.folder("private", 0700);
         f.file("private/notes.txt", secret, 0600);
       },
       "private/*.txt", false, 0600, 0600, 0600},
      {"a private file in a private folder, every file copied",
       [](const shared_folder& f) {
         f.folder("private", 0700);
         f.file("private/notes.txt", secret, 0600);
       },
       "private/*.txt", true, 0600, 0600, 0600},
      {"an open file in a private folder",
       [](const shared_folder& f) {
         f.folder("private", 0700);
         f.file("private/notes.txt", secret, 0644);
       },
       "private/*.txt", false, 0600, 0600, 0600},
      {"an open file below a private folder",
       [](const shared_folder& f) {
         f.folder("private", 0711);
         f.folder("private/open", 0755);
         f.file("private/open/notes.txt", secret, 0644);
       },
       "private/open/*.txt", false, 0644, 0644, 0644},
      {"an open file below a folder others may not enter",
       [](const shared_folder& f) {
         f.folder("private", 0750);
         f.folder("private/open", 0755);
         f.file("private/open/notes.txt", secret, 0644);
       },
       "private/open/*.txt", false, 0640, 0640, 0640},
      {"a private file among open ones",
       [](const shared_folder& f) {
         f.folder("open", 0755);
         f.file("open/a.txt", page, 0644);
         f.file("open/b.txt", secret, 0600);
         f.file("open/c.txt", page, 0644);
       },
       "open/*.txt", false, 0600, 0644, 0644},
      {"a file for the group in a folder for the group",
       [](const shared_folder& f) {
         f.folder("group", 0750);
         f.file("group/notes.txt", secret, 0640);
       },
       "group/*.txt", false, 0640, 0640, 0640},
      {"open files in open folders",
       [](const shared_folder& f) {
         f.folder("open", 0755);
         f.file("open/notes.txt", secret, 0644);
       },
       "open/*.txt", false, 0644, 0644, 0644},
  };
  const mode_t saved_umask = ::umask(022);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    shared_folder shared;
    row.make(shared);
    std::map<std::string, std::string> env;
    if (row.every_file_copied) env["URLTRAWL_COPY_EVERY_FILE"] = "1";
    const auto result = run_urltrawl(shared.path, {row.pattern}, as_nobody(env));
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_NE(read_file(shared.path, "urltrawl.cgp").find("www."), std::string::npos);
    EXPECT_EQ(shared.mode_of("urltrawl.cgp"), row.results_mode);
    EXPECT_EQ(shared.mode_of("starthtm.bat"), row.results_mode);
    EXPECT_EQ(shared.mode_of("URLTRAWL.dir"), row.listing_mode);
    const bool open = row.results_mode == 0644;
    EXPECT_EQ(planter_can_read(shared.path + "/urltrawl.cgp"), open);
    EXPECT_EQ(planter_can_read(shared.path + "/starthtm.bat"), open);
    EXPECT_EQ(planter_can_read(shared.path + "/URLTRAWL.dir"), row.listing_mode == 0644);
    EXPECT_EQ(shared.mode_of("URLTRAWL.inp"), row.copy_mode);
    EXPECT_EQ(planter_can_read(shared.path + "/URLTRAWL.inp"), row.copy_mode == 0644);
  }
  ::umask(saved_umask);
#endif
}

// The run reads its listing back while it scans: no other user may write
// it, whatever the umask lets through. Here the planter rewrote the listing
// after it was written so that it named a page in the run's user's private
// folder, which the run then read into results the planter could read.
// Before, the listing was 0666 under umask 000 (0664 under 002) and the row
// ended with exit 0 and the private URL in urltrawl.cgp.
TEST(RunSharedFolderTest, NoOtherUserWritesTheListing) {
#ifdef _WIN32
  GTEST_SKIP() << "two users share the folder: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "two users share the folder: needs root";
  for (const mode_t mask : {0000, 0002}) {
    SCOPED_TRACE(mask);
    shared_folder shared;
    shared.file("a.htm", page, 0644);
    shared.folder("private", 0700);
    shared.file("private/notes.txt", secret, 0644);
    const std::string planted = "\r\n Verzeichnis von " + shared.path +
                                "/private\r\n\r\nNOTES    TXT            22  02.01.27  20:27 "
                                "notes.txt\r\n         1 Datei(en)             22 Bytes\r\n";
    bool rewritten = true;
    run_options options = as_nobody();
    options.after_listing = [&] {
      rewritten = as_user(planter_id, [&] {
                    const int fd =
                        ::open((shared.path + "/URLTRAWL.dir").c_str(), O_WRONLY | O_TRUNC);
                    return fd >= 0 && ::write(fd, planted.data(), planted.size()) ==
                                          static_cast<ssize_t>(planted.size())
                               ? 0
                               : 1;
                  }) == 0;
    };
    const mode_t saved_umask = ::umask(mask);
    const auto result = run_urltrawl(shared.path, {"a.htm"}, options);
    ::umask(saved_umask);
    EXPECT_FALSE(rewritten);
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(read_file(shared.path, "urltrawl.cgp"), group_of_page);
    EXPECT_EQ(shared.mode_of("URLTRAWL.dir") & 0022, 0u);
  }
#endif
}

// The run reads its working copy back too: under umask 000 a page of mode
// 0666 still gives a copy that no other user may write (and so hold open
// for writing until the run reads it). Before, the copy was 0666.
TEST(RunSharedFolderTest, NoOtherUserWritesTheWorkingCopy) {
#ifdef _WIN32
  GTEST_SKIP() << "two users share the folder: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "two users share the folder: needs root";
  for (const bool every_file_copied : {false, true}) {
    SCOPED_TRACE(every_file_copied ? "every file copied" : "pages read ahead");
    shared_folder shared;
    shared.file("a.htm", page, 0666);
    shared.file("b.htm", "www.b.de\r\n", 0666);
    std::map<std::string, std::string> env;
    if (every_file_copied) env["URLTRAWL_COPY_EVERY_FILE"] = "1";
    const mode_t saved_umask = ::umask(0);
    const auto result = run_urltrawl(shared.path, {"*.htm"}, as_nobody(env));
    ::umask(saved_umask);
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(shared.mode_of("URLTRAWL.inp"), 0644u);
  }
#endif
}

// The batch file is run later and the group file opens every URL in it:
// no other user may write them, whatever the umask, also where no page
// lent its bits (a pattern that matched nothing). Before, both were 0666
// under umask 000 there.
TEST(RunSharedFolderTest, NoOtherUserWritesTheResults) {
#ifdef _WIN32
  GTEST_SKIP() << "two users share the folder: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "two users share the folder: needs root";
  for (const char* pattern : {"*.htm", "*.none"}) {
    SCOPED_TRACE(pattern);
    shared_folder shared;
    shared.file("a.htm", page, 0666);
    const mode_t saved_umask = ::umask(0);
    const auto result = run_urltrawl(shared.path, {pattern}, as_nobody({}));
    ::umask(saved_umask);
    EXPECT_EQ(shared.mode_of("starthtm.bat"), 0644u) << result.errors;
    EXPECT_EQ(shared.mode_of("urltrawl.cgp"), 0644u);
  }
#endif
}

// In a set-group-ID folder of a team (mode 3777), the results, the listing
// and the working copy get the team's group, which the run's user's files
// elsewhere do not have: their group bits count for no more than the bits
// those files grant others. A page of the team's group keeps its group
// bits. Before, the first row's results were 0640 in the team's group, and
// the planter, one of the team, read the run's user's private URLs.
TEST(RunSharedFolderTest, ResultsInATeamsFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "two users share the folder: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "two users share the folder: needs root";
  const struct {
    const char* name;
    gid_t page_group;
    unsigned results_mode;
    bool planter_reads;
  } rows[] = {
      {"a page for the run's user's own group", nobody_id, 0600, false},
      {"a page for the team", team_id, 0640, true},
  };
  const mode_t saved_umask = ::umask(022);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    shared_folder shared;
    ASSERT_EQ(::chown(shared.path.c_str(), 0, team_id), 0);
    ASSERT_EQ(::chmod(shared.path.c_str(), 03777), 0);
    shared.folder("pages", 0750);
    shared.file("pages/notes.txt", secret, 0640);
    ASSERT_EQ(::chown((shared.path + "/pages").c_str(), nobody_id, row.page_group), 0);
    ASSERT_EQ(::chown((shared.path + "/pages/notes.txt").c_str(), nobody_id, row.page_group), 0);
    const auto result = run_urltrawl(shared.path, {"pages/*.txt"}, as_nobody());
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_NE(read_file(shared.path, "urltrawl.cgp").find("www.secret.de"), std::string::npos);
    for (const char* made : {"urltrawl.cgp", "starthtm.bat", "URLTRAWL.dir", "URLTRAWL.inp"}) {
      SCOPED_TRACE(made);
      struct stat status {};
      ASSERT_EQ(::stat((shared.path + "/" + made).c_str(), &status), 0);
      EXPECT_EQ(status.st_gid, team_id);
      EXPECT_EQ(status.st_mode & 07777, row.results_mode);
      EXPECT_EQ(planter_can_read(shared.path + "/" + made), row.planter_reads);
    }
  }
  ::umask(saved_umask);
#endif
}

// The dump and the sorted file are for the run's user alone from their
// creation on, and so is the listing while it is written and, with an
// outside command processor (which tells nothing of the folders), once the
// run has it. A run that fails keeps the dump and the sorted file: here the
// run's own read-only group file ends it with 75 right after the sort.
// Before, all three were 0644 (umask 022).
TEST(RunSharedFolderTest, WorkFilesForTheirOwnerAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "two users share the folder: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "two users share the folder: needs root";
  const mode_t saved_umask = ::umask(022);
  for (const bool outside_processor : {false, true}) {
    SCOPED_TRACE(outside_processor ? "an outside command processor" : "the built-in one");
    shared_folder shared;
    shared.file("a.htm", page, 0644);
    shared.file("urltrawl.cgp", "old\r\n", 0444);
    temp_dir capture;
    ::chmod(capture.path.c_str(), 0755);
    // The processor notes the listing's mode while it is written and the
    // dump's when the sort begins.
    write_file(capture.path, "processor",
               "#!/bin/sh\n"
               "case \"$2\" in\n"
               "  dir*) printf ' Verzeichnis von .\\r\\n%-12s %13s  %-8s  %-5s %s\\r\\n' "
               "'A        HTM' 19 22.12.26 11:45 a.htm >URLTRAWL.dir ;;\n"
               "  copy*) cp a.htm URLTRAWL.inp ;;\n"
               "  sort*) stat -c %a URLTRAWL.dum >\"$CAPTURE/dump_mode\"; "
               "sort <URLTRAWL.dum >urltrawl.out ;;\n"
               "esac\n");
    ::chmod((capture.path + "/processor").c_str(), 0755);
    std::map<std::string, std::string> env;
    if (outside_processor) {
      env["COMSPEC"] = capture.path + "/processor";
      env["CAPTURE"] = capture.path;
      ::chmod(capture.path.c_str(), 0777);
    }
    const auto result = run_urltrawl(shared.path, {"a.htm"}, as_nobody(env));
    EXPECT_EQ(result.exit_status, 75) << result.errors;
    EXPECT_EQ(read_file(shared.path, "urltrawl.cgp"), "old\r\n");
    EXPECT_EQ(shared.mode_of("URLTRAWL.dum"), 0600u);
    EXPECT_EQ(shared.mode_of("urltrawl.out"), 0600u);
    EXPECT_FALSE(planter_can_read(shared.path + "/URLTRAWL.dum"));
    EXPECT_FALSE(planter_can_read(shared.path + "/urltrawl.out"));
    if (outside_processor) {
      EXPECT_EQ(read_file(capture.path, "dump_mode"), "600\n");
      EXPECT_EQ(shared.mode_of("URLTRAWL.dir"), 0600u);
    } else {
      // The run folder is open to all: the listing is too, once written.
      EXPECT_EQ(shared.mode_of("URLTRAWL.dir"), 0644u);
    }
  }
  ::umask(saved_umask);
#endif
}

// An outside command processor tells the run nothing of the folders it
// lists: the results are then its user's alone, as the listing is, and what
// the processor makes (listing, working copy, sorted file) is made for the
// run's user alone from the start. Before, a page open to all in the run's
// user's 0700 folder reached urltrawl.cgp, starthtm.bat and the working copy
// at 0644 in the shared folder (umask 022), and the listing and the sorted
// file were 0644 while the processor wrote them.
TEST(RunSharedFolderTest, AnOutsideProcessorsFilesAreTheUsersAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "two users share the folder: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "two users share the folder: needs root";
  shared_folder shared;
  shared.folder("private", 0700);
  shared.file("private/notes.txt", secret, 0644);
  temp_dir capture;
  ::chmod(capture.path.c_str(), 0777);
  // The processor notes the mode of each file it made, as it made it.
  write_file(capture.path, "processor",
             "#!/bin/sh\n"
             "case \"$2\" in\n"
             "  dir*) printf ' Verzeichnis von private\\r\\n%-12s %13s  %-8s  %-5s %s\\r\\n' "
             "'NOTES    TXT' 22 22.12.26 11:45 notes.txt >URLTRAWL.dir; "
             "stat -c %a URLTRAWL.dir >>\"$CAPTURE/modes\" ;;\n"
             "  copy*) cp private/notes.txt URLTRAWL.inp; "
             "stat -c %a URLTRAWL.inp >>\"$CAPTURE/modes\" ;;\n"
             "  sort*) sort <URLTRAWL.dum >urltrawl.out; "
             "stat -c %a urltrawl.out >>\"$CAPTURE/modes\" ;;\n"
             "esac\n");
  ::chmod((capture.path + "/processor").c_str(), 0755);
  const mode_t saved_umask = ::umask(022);
  const auto result =
      run_urltrawl(shared.path, {"private/*.txt"},
                   as_nobody({{"COMSPEC", capture.path + "/processor"}, {"CAPTURE", capture.path}}));
  ::umask(saved_umask);
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_NE(read_file(shared.path, "urltrawl.cgp").find("www.secret.de"), std::string::npos);
  EXPECT_EQ(read_file(capture.path, "modes"), "600\n600\n600\n");
  for (const char* name : {"URLTRAWL.dir", "URLTRAWL.inp", "urltrawl.cgp", "starthtm.bat"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shared.mode_of(name), 0600u);
    EXPECT_FALSE(planter_can_read(shared.path + "/" + name));
  }
#endif
}

// ---- Read-only results ----

// A work file of the run's user's own that the user made read-only (one
// link, no owner's write bit), in any spelling, is left as it is: the run
// ends with 75 at its open, naming it. Before, each was removed and
// written anew, exit 0.
TEST(RunSharedFolderTest, OwnReadOnlyWorkFilesAreKept) {
#ifdef _WIN32
  GTEST_SKIP() << "two users share the folder: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "two users share the folder: needs root";
  const struct {
    const char* name;
    const char* line;  // the start of the line on standard error that names it
  } rows[] = {
      {"urltrawl.cgp", "Arbeitsdatei kann nicht verwendet werden: "},
      {"StartHtm.Bat", "Arbeitsdatei kann nicht verwendet werden: "},
      {"URLTRAWL.DIR", "Arbeitsdatei kann nicht verwendet werden: "},
      {"urltrawl.dum", "Arbeitsdatei kann nicht verwendet werden: "},
      {"URLTRAWL.OUT", "Arbeitsdatei kann nicht verwendet werden: "},
      {"urltrawl.inp", "Zieldatei kann nicht angelegt werden: URLTRAWL.inp\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    shared_folder shared;
    shared.file("a.htm", page, 0644);
    shared.file(row.name, "kept\r\n", 0444);
    const auto result = run_urltrawl(shared.path, {"a.htm"}, as_nobody());
    EXPECT_EQ(result.exit_status, 75) << result.errors;
    EXPECT_EQ(reported_message(result.output), "Pfad-/Datei-Zugriffsfehler");
    EXPECT_EQ(read_file(shared.path, row.name), "kept\r\n");
    EXPECT_EQ(shared.mode_of(row.name), 0444u);
    std::string line = row.line;
    if (line.ends_with(": ")) line += row.name;
    if (line.ends_with("\r\n")) line.resize(line.size() - 2);
    EXPECT_NE(result.errors.find(line + " (schreibgesch\x81tzt"), std::string::npos)
        << result.errors;
  }
#endif
}

// Runs over read-only pages, twice in a row, in both ways of taking the
// pages: the working copies that a run leaves are its user's to replace.
TEST(RunSharedFolderTest, ReadOnlyPagesTwiceInARow) {
#ifdef _WIN32
  GTEST_SKIP() << "two users share the folder: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "two users share the folder: needs root";
  for (const bool every_file_copied : {false, true}) {
    SCOPED_TRACE(every_file_copied ? "every file copied" : "pages read ahead");
    shared_folder shared;
    shared.file("a.htm", page, 0444);
    shared.file("b.htm", "www.b.de\r\n", 0444);
    shared.file("c.htm", "www.c.de\r\n", 0400);
    std::map<std::string, std::string> env;
    if (every_file_copied) env["URLTRAWL_COPY_EVERY_FILE"] = "1";
    for (int run = 0; run < 2; ++run) {
      const auto result = run_urltrawl(shared.path, {"*.htm"}, as_nobody(env));
      EXPECT_EQ(result.exit_status, 0) << result.errors;
      EXPECT_EQ(result.errors, "");
      EXPECT_EQ(read_file(shared.path, "urltrawl.cgp"),
                "[CaptorGroup]\r\nwww.a.de=www.a.de\r\nwww.b.de=www.b.de\r\nwww.c.de=www.c.de\r\n");
      EXPECT_EQ(read_file(shared.path, "URLTRAWL.inp"), "www.c.de\r\n");
    }
  }
#endif
}

}  // namespace
