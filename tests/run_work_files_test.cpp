// run_work_files_test.cpp - whole runs as nobody in folders where another user planted work files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>

#include <csignal>
#endif

#include <cstdio>
#include <functional>
#include <map>

#include "support/run_program.h"

using namespace test_support;

namespace {

// The page every run examines, and the results it must give.
const std::string page = "see www.a.de here\r\n";
const std::string group_of_page = "[CaptorGroup]\r\nwww.a.de=www.a.de\r\n";
const std::string start_of_page = "start www.a.de\r\n";
// The private file of the user who runs the program (nobody), which the
// planted entries point at; it must come through every run untouched.
const std::string secret = "secret www.secret.de\r\n";

// The name (without ".lock") of the lock file of the folder `folder`, named
// by its device and inode; "" when the folder cannot be asked.
std::string lock_name_of(const std::string& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    ADD_FAILURE() << "stat " << folder;
    return "";
  }
  return "urltrawl-" + std::to_string(status.st_dev) + "-" + std::to_string(status.st_ino);
}

// Returns a listing as the built-in dir writes it, naming `name` in `folder`.
std::string listing_of(const std::string& folder, const std::string& name) {
  char file_line[128];
  std::snprintf(file_line, sizeof file_line, "%-12s %13s  %-8s  %-5s %s\r\n", "SECRET   TXT", "22",
                "22.12.26", "11:45", name.c_str());
  return " Verzeichnis von " + folder + "\r\n" + file_line;
}

#ifndef _WIN32
// The folder of one run: a.htm, nobody's private/secret.txt, and what the
// row plants as root (another user to nobody).
struct planted_folder {
  std::string path;
  // a.htm with `page`, and nobody's private/secret.txt in a folder of nobody's own.
  void page_and_secret() const {
    file("a.htm", page, 0644);
    ASSERT_EQ(::mkdir((path + "/private").c_str(), 0700), 0);
    ASSERT_EQ(::chown((path + "/private").c_str(), nobody_id, nobody_id), 0);
    file("private/secret.txt", secret, 0600);
    ASSERT_EQ(::chown((path + "/private/secret.txt").c_str(), nobody_id, nobody_id), 0);
  }
  void file(const std::string& name, const std::string& bytes, unsigned mode) const {
    write_file(path, name, bytes);
    ASSERT_EQ(::chmod((path + "/" + name).c_str(), mode), 0);
  }
  void own_file(const std::string& name, const std::string& bytes) const {
    file(name, bytes, 0644);
    ASSERT_EQ(::chown((path + "/" + name).c_str(), nobody_id, nobody_id), 0);
  }
  void link_to_secret(const std::string& name, const std::string& target = "secret.txt") const {
    ASSERT_EQ(::symlink(("private/" + target).c_str(), (path + "/" + name).c_str()), 0);
  }
  void hard_link_to_secret(const std::string& name) const {
    ASSERT_EQ(::link((path + "/private/secret.txt").c_str(), (path + "/" + name).c_str()), 0);
  }
  void fifo(const std::string& name) const {
    ASSERT_EQ(::mkfifo((path + "/" + name).c_str(), 0666), 0);
  }
};

struct planted_run {
  const char* name;
  unsigned folder_mode;  // 0777, or 01777 for a sticky folder
  std::function<void(const planted_folder&)> plant;
  int exit_status;
  std::string group_file;  // urltrawl.cgp afterwards
};
#endif

const std::vector<std::string> whole_run = {"URLTRAWL.dir", "URLTRAWL.inp", "a.htm",
                                            "private",      "starthtm.bat", "urltrawl.cgp"};

// Entries planted under the work files' names by another user (root) are
// replaced, never written through or read as the run's own; where the run
// cannot replace them (a sticky folder) it ends with 75 and touches nothing
// of theirs. Each row gave wrong results, or wrote the private file, before.
TEST(RunWorkFilesTest, PlantedByAnotherUser) {
#ifdef _WIN32
  GTEST_SKIP() << "another user plants the entries: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "another user plants the entries: needs root";
  const planted_run rows[] = {
      {"a symlink to a private file under the dump's name", 0777,
       [](const planted_folder& f) { f.link_to_secret("URLTRAWL.dum"); }, 0, group_of_page},
      {"a symlink to a private file under the group file's name", 0777,
       [](const planted_folder& f) { f.link_to_secret("urltrawl.cgp"); }, 0, group_of_page},
      {"a symlink to a private file under the start file's name", 0777,
       [](const planted_folder& f) { f.link_to_secret("starthtm.bat"); }, 0, group_of_page},
      {"a dangling symlink into a private folder", 0777,
       [](const planted_folder& f) { f.link_to_secret("urltrawl.cgp", "made.txt"); }, 0,
       group_of_page},
      {"a hard link to a private file under the dump's name", 0777,
       [](const planted_folder& f) { f.hard_link_to_secret("URLTRAWL.dum"); }, 0, group_of_page},
      {"a read-only group file", 0777,
       [](const planted_folder& f) { f.file("urltrawl.cgp", "old\r\n", 0444); }, 0, group_of_page},
      {"a read-only listing naming a private file", 0777,
       [](const planted_folder& f) {
         f.file("URLTRAWL.dir", listing_of("private", "secret.txt"), 0444);
       },
       0, group_of_page},
      {"a read-only sorted file", 0777,
       [](const planted_folder& f) {
         f.file("urltrawl.out", "www.evil.de\nstart calc.exe\r\n", 0444);
       },
       0, group_of_page},
      {"a FIFO under the listing's name", 0777,
       [](const planted_folder& f) { f.fifo("URLTRAWL.dir"); }, 0, group_of_page},
      {"a FIFO under the dump's name", 0777,
       [](const planted_folder& f) { f.fifo("URLTRAWL.dum"); }, 0, group_of_page},
      {"a symlink to a device under the dump's name", 0777,
       [](const planted_folder& f) {
         ASSERT_EQ(::symlink("/dev/full", (f.path + "/URLTRAWL.dum").c_str()), 0);
       },
       0, group_of_page},
      {"the run's own stale dumps in two spellings", 0777,
       [](const planted_folder& f) {
         f.own_file("URLTRAWL.dum", "");
         f.own_file("urltrawl.dum", "www.old.de\r\n");
       },
       0, group_of_page},
      {"the run's own stale results in other spellings", 0777,
       [](const planted_folder& f) {
         f.own_file("URLTRAWL.CGP", "[CaptorGroup]\r\nwww.old.de=www.old.de\r\n");
         f.own_file("StartHtm.Bat", "start www.old.de\r\n");
       },
       0, group_of_page},
      {"another user's group file in a sticky folder", 01777,
       [](const planted_folder& f) { f.file("urltrawl.cgp", "old\r\n", 0666); }, 75, "old\r\n"},
      {"another user's symlink to a private file in a sticky folder", 01777,
       [](const planted_folder& f) { f.link_to_secret("URLTRAWL.dum"); }, 75, "<missing>"},
      {"another user's listing in a sticky folder", 01777,
       [](const planted_folder& f) {
         f.file("URLTRAWL.dir", listing_of("private", "secret.txt"), 0644);
       },
       75, "<missing>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    const planted_folder folder{dir.path};
    folder.page_and_secret();
    ASSERT_EQ(::chmod(dir.path.c_str(), row.folder_mode), 0);
    row.plant(folder);

    run_options options;
    options.as_nobody = true;
    const auto result = run_urltrawl(dir.path, {"a.htm"}, options);
    EXPECT_EQ(result.exit_status, row.exit_status) << result.output;
    EXPECT_EQ(read_file(dir.path, "private/secret.txt"), secret);
    EXPECT_EQ(list_dir(dir.path + "/private"), std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"), row.group_file);
    EXPECT_EQ(result.output.find("secret"), std::string::npos);
    if (row.exit_status == 0) {
      EXPECT_NE(result.output.find("Datei: a.htm* (1)\r\n"), std::string::npos);
      EXPECT_EQ(read_file(dir.path, "starthtm.bat"), start_of_page);
      EXPECT_EQ(list_dir(dir.path), whole_run);
    }
  }
#endif
}

// Where another user's entry under a work file's name, in any spelling,
// cannot be replaced (a sticky folder), the run ends with 75 and a line on
// standard error names that entry, so that the user learns which one blocks.
TEST(RunWorkFilesTest, RefusalNamesTheEntry) {
#ifdef _WIN32
  GTEST_SKIP() << "another user plants the entries: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "another user plants the entries: needs root";
  const char* const planted[] = {"URLTRAWL.Dir", "URLTRAWL.DUM", "urltrawl.out", "urltrawl.CGP",
                                 "Starthtm.bat"};
  for (const char* name : planted) {
    SCOPED_TRACE(name);
    temp_dir dir;
    const planted_folder folder{dir.path};
    folder.file("a.htm", page, 0644);
    folder.file(name, "old\r\n", 0666);
    ASSERT_EQ(::chmod(dir.path.c_str(), 01777), 0);
    run_options options;
    options.as_nobody = true;
    const auto result = run_urltrawl(dir.path, {"a.htm"}, options);
    EXPECT_EQ(result.exit_status, 75);
    EXPECT_NE(result.errors.find(std::string("Arbeitsdatei kann nicht verwendet werden: ") + name +
                                 " (Zugriff verweigert"),
              std::string::npos)
        << result.errors;
    EXPECT_EQ(read_file(dir.path, name), "old\r\n");
  }
#endif
}

// A current folder that the user may not read (mode 0333) ends the run with
// 75 before any work file is touched, after a line on standard error that
// says so.
TEST(RunWorkFilesTest, UnreadableFolderSaysWhy) {
  if (on_windows) GTEST_SKIP() << "runs as the user nobody in a folder of mode 0333";
  temp_dir dir;
  write_file(dir.path, "a.htm", page);
  ASSERT_EQ(::chmod(dir.path.c_str(), 0333), 0);
  run_options options;
  options.as_nobody = true;
  const auto result = run_urltrawl(dir.path, {"a.htm"}, options);
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  EXPECT_EQ(result.exit_status, 75);
  EXPECT_NE(result.errors.find("Der aktuelle Ordner kann nicht gelesen werden"), std::string::npos)
      << result.errors;
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.htm"});
}

// A symlink among the pages that another user planted in the run's user's
// folder is not followed: it would read a private file of the run's user
// out into results that others can read. The run's own links are followed
// as ever.
TEST(RunWorkFilesTest, OthersLinksAmongThePages) {
#ifdef _WIN32
  GTEST_SKIP() << "another user plants the links: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "another user plants the links: needs root";
  const struct {
    const char* name;
    int link_owner;  // the uid that owns the link
    int exit_status;
    bool secret_in_results;
  } rows[] = {
      {"another user's link", 4242, 1, false},
      {"the run's user's own link", nobody_id, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    const planted_folder folder{dir.path};
    folder.page_and_secret();
    folder.link_to_secret("b.htm");
    ASSERT_EQ(::lchown((dir.path + "/b.htm").c_str(), row.link_owner, row.link_owner), 0);
    // The folder is the run's user's, writable by all (no sticky bit).
    ASSERT_EQ(::chown(dir.path.c_str(), nobody_id, nobody_id), 0);
    ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
    run_options options;
    options.as_nobody = true;
    const auto result = run_urltrawl(dir.path, {"*.htm"}, options);
    EXPECT_EQ(result.exit_status, row.exit_status) << result.errors;
    EXPECT_EQ(read_file(dir.path, "urltrawl.cgp").find("www.secret.de") != std::string::npos,
              row.secret_in_results);
    EXPECT_NE(read_file(dir.path, "urltrawl.cgp").find("www.a.de"), std::string::npos);
    if (!row.secret_in_results) {
      EXPECT_NE(result.errors.find("b.htm (ein Verweis eines anderen Benutzers)"),
                std::string::npos)
          << result.errors;
    }
  }
#endif
}

// The report of error 64 as a run that announced `pattern` ends with it.
std::string bad_name_report_after(const std::string& pattern) {
  return banner() + "Alle Dateien namens \"" + pattern +
         "\" werden untersucht.\r\n\r\nUnzul\x84ssiger Dateiname in Zeile Keine Zeilennummer in "
         "Modul URLTRAWL an Adresse ";
}

// A pattern with "<", ">" or "|", or with an odd number of double quotes,
// names no file: the run ends after the announcement with 64 and says why on
// standard error, before any command runs and before any file is touched.
// Each rejected row redirected, created, truncated or read a file before.
TEST(RunWorkFilesTest, PatternsThatWouldRedirect) {
  const std::string redirects =
      "Der Dateiname enth\x84lt <, > oder | und bezeichnet daher keine Datei.";
  const std::string unclosed =
      "Der Dateiname enth\x84lt eine ungerade Zahl von Anf\x81hrungszeichen und bezeichnet daher "
      "keine Datei.";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string announced;  // the pattern as the announcement shows it
    std::string reason;     // the line on standard error; "" for a pattern that is taken
  } rows[] = {
      {"a redirection out of the folder behind an unclosed quote",
       {">../keep.txt", "\""},
       ">../keep.txt \"",
       redirects},
      {"a redirection swallowing the listing's own", {">../made\""}, ">../made\"", redirects},
      {"an unclosed quote alone", {"\"new*"}, "\"new*", unclosed},
      {"a pipe", {"a|b.htm"}, "a|b.htm", redirects},
      {"an input redirection", {"<in.htm"}, "<in.htm", redirects},
      {"a closed pair of quotes", {"a b.htm"}, "\"a b.htm\"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    write_file(dir.path, "keep.txt", "kept\r\n");
    write_file(dir.path, "run/a b.htm", page);
    write_file(dir.path, "run/in.htm", page);
    // A listing left by an earlier run, which an unclosed quote made the run read.
    write_file(dir.path, "run/URLTRAWL.dir", listing_of(".", "in.htm"));
    const auto before = list_dir(dir.path + "/run");
    const auto result = run_urltrawl(dir.path + "/run", row.args);
    if (row.reason.empty()) {
      EXPECT_EQ(result.exit_status, 0) << result.output;
      EXPECT_NE(result.output.find("Datei: a b.htm* (1)\r\n"), std::string::npos);
      continue;
    }
    EXPECT_EQ(result.exit_status, 64);
    EXPECT_EQ(result.errors, row.reason + "\r\n");
    EXPECT_TRUE(result.output.starts_with(bad_name_report_after(row.announced))) << result.output;
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"keep.txt", "run"}));
    EXPECT_EQ(read_file(dir.path, "keep.txt"), "kept\r\n");
    EXPECT_EQ(list_dir(dir.path + "/run"), before);
    EXPECT_EQ(read_file(dir.path, "run/URLTRAWL.dir"), listing_of(".", "in.htm"));
  }
}

// Runs urltrawl 'a*.htm' in `dir` with a command processor whose dir starts
// a second run, urltrawl 'b*.htm' with `env_of_second` (what env sets and
// unsets for it), while the first holds the folder. The second run's output,
// messages and status, the first run's process and the folder's names as the
// second run left them go to files in `capture`.
run_result run_with_a_second_run(const std::string& dir, const std::string& capture,
                                 const std::string& env_of_second,
                                 std::map<std::string, std::string> env) {
  write_file(capture, "processor",
             "#!/bin/sh\n"
             "case \"$2\" in\n"
             "  dir*) env -u COMSPEC " +
                 env_of_second +
                 " \"$SECOND_RUN\" 'b*.htm' >\"$CAPTURE/out\" 2>\"$CAPTURE/err\" </dev/null\n"
                 "        echo $? >\"$CAPTURE/status\"\n"
                 "        echo $PPID >\"$CAPTURE/holder\"\n"
                 "        ls >\"$CAPTURE/folder\"\n"
                 "        : >URLTRAWL.dir ;;\n"
                 "  sort*) : >urltrawl.out ;;\n"
                 "esac\n");
  ::chmod((capture + "/processor").c_str(), 0755);
  env["COMSPEC"] = capture + "/processor";
  env["SECOND_RUN"] = URLTRAWL_BINARY;
  env["CAPTURE"] = capture;
  return run_urltrawl(dir, {"a*.htm"}, env);
}

// A second run started in a folder while a first one works there ends at
// once with 70 and a line on standard error that names the first run's
// process and the lock file, and touches no file: the first run's command
// processor starts it while the first run holds the folder.
TEST(RunWorkFilesTest, SecondRunInTheSameFolder) {
  if (on_windows) GTEST_SKIP() << "the outside command processor is a shell script";
  temp_dir dir;
  temp_dir capture;
  temp_dir runtime_folder;  // the user's own, 0700: the lock file goes there
  write_file(dir.path, "b.htm", page);
  const auto first = run_with_a_second_run(dir.path, capture.path, "",
                                           {{"XDG_RUNTIME_DIR", runtime_folder.path}});
  EXPECT_EQ(first.exit_status, 0) << first.output;
  EXPECT_EQ(read_file(capture.path, "status"), "70\n");
  std::string holder = read_file(capture.path, "holder");
  if (!holder.empty()) holder.pop_back();
  const std::string lock_file = runtime_folder.path + "/" + lock_name_of(dir.path) + ".lock";
  EXPECT_EQ(read_file(capture.path, "err"),
            "Im aktuellen Ordner l\x84uft bereits ein anderer URLTRAWL-Lauf (Prozess " + holder +
                ", Sperrdatei " + lock_file + ").\r\n");
  EXPECT_NE(read_file(capture.path, "out").find("Zugriff nicht gestattet in Zeile"),
            std::string::npos);
  EXPECT_EQ(read_file(capture.path, "folder"), "b.htm\n");
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{"URLTRAWL.dir", "b.htm", "starthtm.bat", "urltrawl.cgp"}));
  EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"), "[CaptorGroup]\r\n");
  // Once the first run has ended, the folder is free again.
  const auto after = run_urltrawl(dir.path, {"b*.htm"});
  EXPECT_EQ(after.exit_status, 0);
  EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"), group_of_page);
}

// The lock files go with the run that took them, whether it ends normally,
// with exit status 1 or with an error: none stays behind for every folder
// ever examined. Before, each folder left one in each lock folder for good.
TEST(RunWorkFilesTest, LockFilesGoWithTheRun) {
#ifdef _WIN32
  GTEST_SKIP() << "the lock files of Linux: named by device and inode, in /tmp/urltrawl-<uid>";
#else
  temp_dir dir;
  temp_dir runtime_folder;
  write_file(dir.path, "a.htm", page);
  const std::string name = "/" + lock_name_of(dir.path) + ".lock";
  const std::string in_tmp = "/tmp/urltrawl-" + std::to_string(::geteuid()) + name;
  const struct {
    const char* pattern;
    bool read_only_result;  // the run ends with 75 at its group file
    int exit_status;
  } rows[] = {{"*.htm", false, 0}, {"*.none", false, 1}, {"*.htm", true, 75}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.exit_status);
    if (row.read_only_result) {
      write_file(dir.path, "urltrawl.cgp", "kept\r\n");
      ASSERT_EQ(::chmod((dir.path + "/urltrawl.cgp").c_str(), 0444), 0);
    }
    const auto result =
        run_urltrawl(dir.path, {row.pattern}, {{"XDG_RUNTIME_DIR", runtime_folder.path}});
    EXPECT_EQ(result.exit_status, row.exit_status) << result.errors;
    EXPECT_EQ(list_dir(runtime_folder.path), std::vector<std::string>{}) << result.errors;
    EXPECT_NE(::access(in_tmp.c_str(), F_OK), 0) << in_tmp;
  }
#endif
}

// A second run of the same user whose environment names other folders for
// the lock file (no XDG_RUNTIME_DIR, another HOME, as a job beside a
// desktop session) still finds the folder locked: the runs share the lock
// file in /tmp/urltrawl-<uid>. Before, it took a lock file of its own and
// ran beside the first.
TEST(RunWorkFilesTest, SecondRunWithAnotherEnvironment) {
  if (on_windows) GTEST_SKIP() << "the outside command processor is a shell script";
  temp_dir dir;
  temp_dir capture;
  temp_dir other_home;
  write_file(dir.path, "b.htm", page);
  const auto first = run_with_a_second_run(
      dir.path, capture.path, "-u XDG_RUNTIME_DIR HOME=\"$OTHER_HOME\"",
      {{"OTHER_HOME", other_home.path}});
  EXPECT_EQ(first.exit_status, 0) << first.output;
  EXPECT_EQ(read_file(capture.path, "status"), "70\n") << read_file(capture.path, "err");
  EXPECT_EQ(read_file(capture.path, "folder"), "b.htm\n");
}

// A run that reads its own lock file (the user examines the folder that
// holds it) keeps its lock: a second run in the same folder is refused as
// ever. Before, the copy's close of that file let the lock go (a process's
// lock goes with any descriptor of its file that it closes), the second run
// took the folder and removed the first one's work files. The first run
// reads on its own thread (URLTRAWL_ONE_THREAD), as under tight limits; its
// standard output is a pipe of one page, which the test stops reading once
// the file after the lock file is under way, so that it waits there.
TEST(RunWorkFilesTest, RunThatReadsItsOwnLockFileKeepsIt) {
#ifdef _WIN32
  GTEST_SKIP() << "the lock files of Linux, in /tmp/urltrawl-<uid>";
#else
  temp_dir dir;
  temp_dir own_folder;  // XDG_RUNTIME_DIR and HOME of the first run
  const std::string lock_folder = "/tmp/urltrawl-" + std::to_string(::geteuid());
  ::mkdir(lock_folder.c_str(), 0700);
  const std::string lock_name = lock_name_of(dir.path);
  // Listed after the lock file: a page whose stars fill the pipe. Only the
  // two are listed, whatever other runs lock meanwhile.
  const std::string filler = lock_name + ".zz";
  std::string urls;
  for (int i = 0; i < 20000; ++i)
    urls += "http://a.de/" + std::to_string(i) + " \r\n";
  write_file(lock_folder, filler, urls);
  write_file(dir.path, "b.htm", page);

  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(output[1], F_SETPIPE_SZ, 4096), 0);
  const std::string pattern = lock_folder + "/" + lock_name + ".*";
  const std::string home = "HOME=" + own_folder.path, runtime = "XDG_RUNTIME_DIR=" + own_folder.path;
  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    ::dup2(output[1], 1);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);
    if (::chdir(dir.path.c_str()) != 0) ::_exit(127);
    const char* argv[] = {URLTRAWL_BINARY, pattern.c_str(), nullptr};
    const char* envp[] = {"PATH=/usr/bin:/bin", "LC_ALL=C", "URLTRAWL_ONE_THREAD=1", home.c_str(),
                          runtime.c_str(), nullptr};
    ::execve(URLTRAWL_BINARY, const_cast<char**>(argv), const_cast<char**>(envp));
    ::_exit(127);
  }
  ::close(output[1]);
  std::string shown;
  char block[512];
  while (shown.find(filler) == std::string::npos) {
    const ssize_t got = ::read(output[0], block, sizeof block);
    if (got <= 0) break;
    shown.append(block, static_cast<std::size_t>(got));
  }
  EXPECT_NE(shown.find("Datei: " + lock_name + ".lock (0)\r\nDatei: " + filler), std::string::npos)
      << shown;

  // The first run's own close took the part of the lock that names its
  // process; the part that keeps the folder stays.
  const auto second = run_urltrawl(dir.path, {"b*.htm"});
  EXPECT_EQ(second.exit_status, 70) << second.errors;
  EXPECT_EQ(second.errors,
            "Im aktuellen Ordner l\x84uft bereits ein anderer URLTRAWL-Lauf (Prozess unbekannt, "
            "Sperrdatei " +
                lock_folder + "/" + lock_name + ".lock).\r\n");

  for (ssize_t got; (got = ::read(output[0], block, sizeof block)) > 0;)
    shown.append(block, static_cast<std::size_t>(got));
  ::close(output[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << shown;
  EXPECT_NE(read_file(dir.path, "urltrawl.cgp").find("a.de/19999"), std::string::npos);
  ::unlink((lock_folder + "/" + filler).c_str());
#endif
}

// A run that opens the lock file just as the run before it, at its end,
// removes it while still holding it, has a file with no name: it locks the
// name's new file, or is refused while the name's holder works. Before, it
// took no lock at all and said so ("wird nicht gesperrt"), and went on in
// the folder beside the next run. A process of the user stands in for such
// runs ending one after another: it locks the lock file, removes it and
// lets go, over and over.
TEST(RunWorkFilesTest, RunBesideRunsThatEndKeepsTheLock) {
#ifdef _WIN32
  GTEST_SKIP() << "the lock files of Linux, in /tmp/urltrawl-<uid>";
#else
  temp_dir dir;
  write_file(dir.path, "b.htm", page);
  const std::string lock_folder = "/tmp/urltrawl-" + std::to_string(::geteuid());
  ::mkdir(lock_folder.c_str(), 0700);
  const std::string lock_path = lock_folder + "/" + lock_name_of(dir.path) + ".lock";
  const pid_t ending_runs = ::fork();
  ASSERT_GE(ending_runs, 0);
  if (ending_runs == 0) {
    for (;;) {
      const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      if (lock >= 0 && ::fcntl(lock, F_SETLK, &whole) == 0) ::unlink(lock_path.c_str());
      if (lock >= 0) ::close(lock);
    }
  }
  const std::string refused = "Im aktuellen Ordner l\x84uft bereits ein anderer URLTRAWL-Lauf (Prozess ";
  const std::string refused_end = ", Sperrdatei " + lock_path + ").\r\n";
  // The lock file in /tmp/urltrawl-<uid> alone: no other folder for one.
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", ""}, {"HOME", ""}};
  for (int run = 0; run < 60; ++run) {
    const auto result = run_urltrawl(dir.path, {"b*.htm"}, env);
    if (result.exit_status == 0) {
      EXPECT_EQ(result.errors, "") << run;
      EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"), group_of_page);
    } else {
      EXPECT_EQ(result.exit_status, 70) << run << result.errors;
      EXPECT_TRUE(result.errors == refused + std::to_string(ending_runs) + refused_end ||
                  result.errors == refused + "unbekannt" + refused_end)
          << run << result.errors;
    }
  }
  ::kill(ending_runs, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(ending_runs, &status, 0), ending_runs);
  ::unlink(lock_path.c_str());
#endif
}

// A command that cannot write the listing or the sorted file leaves none:
// the run ends with 53 instead of reading what an earlier run left there.
// The command processor (COMSPEC) stands in for such commands; each row read
// the old file as this run's before.
TEST(RunWorkFilesTest, CommandsThatWriteNothing) {
  if (on_windows) GTEST_SKIP() << "the outside command processor is a shell script";
  const struct {
    const char* name;
    std::string script;  // what the processor does for each command
    std::string left_name, left_bytes;
    std::string reported;
  } rows[] = {
      {"no listing, an old one in place", "exit 0\n", "URLTRAWL.dir", listing_of(".", "a.htm"),
       "Datei nicht gefunden"},
      {"no sorted file, an old one in place",
       "case \"$2\" in\n"
       "  dir*) cp \"$LISTING\" URLTRAWL.dir ;;\n"
       "  copy*) cp a.htm URLTRAWL.inp ;;\n"
       "esac\n",
       "urltrawl.out", "http://www.old.de\r\n", "Datei nicht gefunden"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    temp_dir capture;
    write_file(dir.path, "a.htm", page);
    write_file(dir.path, row.left_name, row.left_bytes);
    write_file(capture.path, "listing", listing_of(".", "a.htm"));
    write_file(capture.path, "processor", "#!/bin/sh\n" + row.script);
    ::chmod((capture.path + "/processor").c_str(), 0755);
    const auto result = run_urltrawl(
        dir.path, {"a.htm"},
        {{"COMSPEC", capture.path + "/processor"}, {"LISTING", capture.path + "/listing"}});
    EXPECT_EQ(result.exit_status, 53) << result.output;
    EXPECT_EQ(reported_message(result.output), row.reported);
    EXPECT_EQ(read_file(dir.path, row.left_name), "<missing>");
    EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"), "<missing>");
  }
}

}  // namespace
