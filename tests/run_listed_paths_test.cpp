// run_listed_paths_test.cpp - whole runs in a sticky shared folder where another user turns the
// paths between the listing and the reads: every file read is the one the listing showed.
#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/run_program.h"

using namespace test_support;

namespace {

// The planter: a second unprivileged user beside the victim (nobody), who
// runs the program.
constexpr int planter_id = 4242;

const std::string harmless = "see www.harmless.de here\r\n";
// The victim's private page, in a 0700 folder of its own outside the shared
// folder; its size shows in a listing as "1.234".
const std::string secret = "www.secret.de " + std::string(1234 - 16, 'x') + "\r\n";

#ifndef _WIN32
// Runs `body` in a child as `uid` (and its group), returns when it ended;
// false when the child could not become that user or `body` failed.
bool as_user(int uid, const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A shared folder (root's, mode 1777) with the victim's private folder
// beside it, as on a machine where both users work.
struct shared_machine {
  temp_dir shared;
  temp_dir home;  // the victim's, 0700, holding notes.txt with `secret`
  std::string notes() const { return home.path + "/notes.txt"; }

  shared_machine() {
    ::chmod(shared.path.c_str(), 01777);
    write_file(home.path, "notes.txt", secret);
    ::chmod(notes().c_str(), 0600);
    ::chown(notes().c_str(), nobody_id, nobody_id);
    ::chmod(home.path.c_str(), 0700);
    ::chown(home.path.c_str(), nobody_id, nobody_id);
  }
  // What the planter does, as the planter; the test stops when it fails.
  void plant(const std::function<bool()>& body) const {
    ASSERT_TRUE(as_user(planter_id, body)) << "the planter could not plant";
  }
  // A file the planter makes, with the folders on the way, all the planter's.
  bool planter_file(const std::string& name, const std::string& bytes) const {
    std::string made;
    for (std::size_t slash; (slash = name.find('/', made.size())) != std::string::npos;) {
      made = name.substr(0, slash);
      made += '/';
      ::mkdir((shared.path + "/" + made).c_str(), 0755);
    }
    std::FILE* file = std::fopen((shared.path + "/" + name).c_str(), "wb");
    if (!file) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
  }
  std::string at(const std::string& name) const { return shared.path + "/" + name; }
};

// Every file that the run leaves in the shared folder, which the planter may read.
std::string everything_left(const std::string& dir) {
  std::string all;
  for (const char* name : {"URLTRAWL.dir", "URLTRAWL.inp", "urltrawl.cgp", "starthtm.bat"})
    all += read_file(dir, name);
  return all;
}

struct turned_path_case {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::function<bool(const shared_machine&)> plant;   // before the run
  std::function<bool(const shared_machine&)> turn;    // between the listing and the reads
  std::string refused_line;                           // on standard error
};

#endif

// Each row read the victim's private notes into results the planter can read
// before: through a link in a subfolder of the planter's own (which the
// folder-owner rule let through), or through a folder that the planter
// swapped for a link after the listing had named the files in it.
TEST(RunListedPathsTest, NothingPrivateReachesAFileOthersCanRead) {
#ifdef _WIN32
  GTEST_SKIP() << "a second user plants and a third runs: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "two users plant and run: needs root";
  const auto swap_for_link = [](const shared_machine& m) {
    return ::rename(m.at("a/b").c_str(), m.at("a/b.old").c_str()) == 0 &&
           ::symlink(m.home.path.c_str(), m.at("a/b").c_str()) == 0;
  };
  const auto pages_in_a_b = [](const shared_machine& m) {
    return m.planter_file("a/b/notes.txt", harmless) && m.planter_file("a/b/z.txt", harmless);
  };
  const std::string other_users_link =
      "Datei kann nicht kopiert werden: sub\\link.txt (ein Verweis eines anderen Benutzers)";
  const std::string swapped = "(der Ordner ist nicht mehr der aufgelistete)";
  const turned_path_case rows[] = {
      {"a link in the planter's own subfolder",
       {"*.txt", "/s"},
       {},
       [](const shared_machine& m) {
         return m.planter_file("sub/page.txt", harmless) &&
                ::symlink(m.notes().c_str(), m.at("sub/link.txt").c_str()) == 0;
       },
       nullptr,
       other_users_link},
      {"a walked folder swapped for a link after the listing",
       {"*.txt", "/s"},
       {},
       pages_in_a_b,
       swap_for_link,
       swapped},
      {"the same, every file copied",
       {"*.txt", "/s"},
       {{"URLTRAWL_COPY_EVERY_FILE", "1"}},
       pages_in_a_b,
       swap_for_link,
       swapped},
      {"a folder the pattern names swapped for a link after the listing",
       {"a/b/*.txt"},
       {},
       pages_in_a_b,
       swap_for_link,
       swapped},
      {"a walked folder swapped for another real folder",
       {"*.txt", "/s"},
       {},
       pages_in_a_b,
       [](const shared_machine& m) {
         return ::rename(m.at("a/b").c_str(), m.at("a/b.old").c_str()) == 0 &&
                m.planter_file("a/b/notes.txt", "www.planted.de\r\n");
       },
       swapped},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const shared_machine machine;
    machine.plant([&] { return row.plant(machine); });
    run_options options;
    options.as_nobody = true;
    options.env = row.env;
    if (row.turn) options.after_listing = [&] { machine.plant([&] { return row.turn(machine); }); };
    const auto result = run_urltrawl(machine.shared.path, row.args, options);
    EXPECT_EQ(result.exit_status, 1) << result.errors;
    const std::string left = everything_left(machine.shared.path);
    EXPECT_EQ(left.find("www.secret.de"), std::string::npos);
    EXPECT_EQ(left.find("1.234"), std::string::npos) << "the private file's size was listed";
    EXPECT_NE(result.errors.find(row.refused_line), std::string::npos) << result.errors;
    if (row.turn) {
      // What the listing named before the turn is still scanned where it was read before it.
      EXPECT_NE(result.output.find("(0)"), std::string::npos) << result.output;
    }
  }
#endif
}

// A file far below the pattern's folder, its path longer than the system
// takes in one open, is read in its folder as any other.
TEST(RunListedPathsTest, FileBelowAPathLongerThanOneOpenTakes) {
#ifdef _WIN32
  GTEST_SKIP()
      << "the folder chain is made with fchdir; Windows's long paths need a case of their own";
#else
  temp_dir dir;
  constexpr int depth = 2100;  // "d/" 2,100 times: past the 4,096 bytes of one path
  const int back = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::chdir(dir.path.c_str()), 0);
  for (int i = 0; i < depth; ++i)
    ASSERT_TRUE(::mkdir("d", 0755) == 0 && ::chdir("d") == 0) << i;
  write_file(".", "deep.htm", "www.deep.de ");
  ASSERT_EQ(::fchdir(back), 0);
  const auto result = run_urltrawl(dir.path, {"*.htm", "/s"});
  // temp_dir cannot remove paths that long: the chain goes from the bottom up.
  ASSERT_EQ(::chdir(dir.path.c_str()), 0);
  for (int i = 0; i < depth; ++i)
    ASSERT_EQ(::chdir("d"), 0);
  ::unlink("deep.htm");
  for (int i = 0; i < depth; ++i)
    ASSERT_TRUE(::chdir("..") == 0 && ::rmdir("d") == 0);
  ASSERT_EQ(::fchdir(back), 0);
  ::close(back);
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_NE(result.output.find("deep.htm* (1)"), std::string::npos) << result.output;
#endif
}

// Links that the run's user or root made are followed, wherever they stand:
// here in a folder of the run's user's own, where root's was refused before.
TEST(RunListedPathsTest, OwnAndRootsLinksAreFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "a second user plants and a third runs: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "links of other owners: needs root";
  for (const int owner : {nobody_id, 0}) {
    SCOPED_TRACE(owner);
    const shared_machine machine;
    ASSERT_EQ(::chown(machine.shared.path.c_str(), nobody_id, nobody_id), 0);
    ASSERT_EQ(::chmod(machine.shared.path.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(machine.notes().c_str(), machine.at("link.txt").c_str()), 0);
    ASSERT_EQ(::lchown(machine.at("link.txt").c_str(), owner, owner), 0);
    run_options options;
    options.as_nobody = true;
    const auto result = run_urltrawl(machine.shared.path, {"*.txt"}, options);
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_NE(read_file(machine.shared.path, "urltrawl.cgp").find("www.secret.de"),
              std::string::npos);
  }
#endif
}

// A link of the run's user's own (or root's) leads out of the folders that
// the listing knows: what it reaches may lie in a folder that others may not
// enter, however open the file itself is. Neither the listing (which shows
// the file's size), the working copy nor the results are then readable by
// others. Before, the page in the run's user's 0700 folder, itself 0644,
// reached urltrawl.cgp, starthtm.bat and URLTRAWL.inp at 0644 in the shared
// folder, where the planter read its URL.
TEST(RunListedPathsTest, LinksOutOfTheListedFoldersKeepWhatTheyReach) {
#ifdef _WIN32
  GTEST_SKIP() << "a second user plants and a third runs: Windows has none here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "links of other owners: needs root";
  for (const int owner : {nobody_id, 0}) {
    for (const bool every_file_copied : {false, true}) {
      SCOPED_TRACE(std::to_string(owner) + (every_file_copied ? ", every file copied" : ""));
      const shared_machine machine;
      ASSERT_EQ(::chmod(machine.notes().c_str(), 0644), 0);
      write_file(machine.shared.path, "page.txt", harmless);
      ASSERT_EQ(::chown(machine.at("page.txt").c_str(), nobody_id, nobody_id), 0);
      ASSERT_EQ(::symlink(machine.notes().c_str(), machine.at("link.txt").c_str()), 0);
      ASSERT_EQ(::lchown(machine.at("link.txt").c_str(), owner, owner), 0);
      run_options options;
      options.as_nobody = true;
      if (every_file_copied) options.env["URLTRAWL_COPY_EVERY_FILE"] = "1";
      const mode_t saved_umask = ::umask(022);
      const auto result = run_urltrawl(machine.shared.path, {"*.txt"}, options);
      ::umask(saved_umask);
      EXPECT_EQ(result.exit_status, 0) << result.errors;
      EXPECT_NE(read_file(machine.shared.path, "urltrawl.cgp").find("www.secret.de"),
                std::string::npos);
      std::string readable;
      for (const char* name : {"URLTRAWL.dir", "URLTRAWL.inp", "urltrawl.cgp", "starthtm.bat"}) {
        const std::string path = machine.at(name);
        if (as_user(planter_id, [&] { return ::open(path.c_str(), O_RDONLY) >= 0; }))
          readable += read_file(machine.shared.path, name);
      }
      EXPECT_EQ(readable.find("www.secret.de"), std::string::npos) << readable;
      EXPECT_EQ(readable.find("1.234"), std::string::npos) << readable;
    }
  }
#endif
}

// The run's own user changes the pages between the listing and the reads:
// each file is read as it is when it is read, and a folder that is no longer
// the one listed is not read at all. The same on every system.
TEST(RunListedPathsTest, PagesThatChangeAfterTheListing) {
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const std::string&)> turn;  // given the run's folder
    int exit_status;
    std::string group;       // urltrawl.cgp after the run
    std::string file_line;   // in the output
    std::string error_line;  // on standard error, "" for none
  } rows[] = {
      {"a page deleted",
       {"*.htm"},
       [](const std::string& dir) { fs::remove(path_of(dir) / "b.htm"); },
       1,
       "[CaptorGroup]\r\nwww.a.example/=www.a.example/\r\n",
       "Datei: b.htm (0)\r\n",
       "Datei kann nicht kopiert werden: .\\b.htm"},
      {"a page that grew",
       {"*.htm"},
       [](const std::string& dir) {
         write_file(dir, "b.htm", "www.b.example/ www.grown.example/\r\n");
       },
       0,
       "[CaptorGroup]\r\nwww.a.example/=www.a.example/\r\nwww.b.example/=www.b.example/\r\n"
       "www.grown.example/=www.grown.example/\r\n",
       "Datei: b.htm** (2)\r\n",
       ""},
      {"a page emptied",
       {"*.htm"},
       [](const std::string& dir) { fs::resize_file(path_of(dir) / "b.htm", 0); },
       0,
       "[CaptorGroup]\r\nwww.a.example/=www.a.example/\r\n",
       "Datei: b.htm (0)\r\n",
       ""},
      {"a listed folder swapped for another",
       {"*.htm", "/s"},
       [](const std::string& dir) {
         fs::rename(path_of(dir) / "sub", path_of(dir) / "sub.old");
         write_file(dir, "sub/c.htm", "www.planted.example/\r\n");
       },
       1,
       "[CaptorGroup]\r\nwww.a.example/=www.a.example/\r\nwww.b.example/=www.b.example/\r\n",
       "Datei: c.htm (0)\r\n",
       "(der Ordner ist nicht mehr der aufgelistete)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const temp_dir dir;
    write_file(dir.path, "a.htm", "www.a.example/\r\n");
    write_file(dir.path, "b.htm", "www.b.example/\r\n");
    write_file(dir.path, "sub/c.htm", "www.c.example/\r\n");
    run_options options;
    bool turned = false;
    options.after_listing = [&] {
      row.turn(dir.path);
      turned = true;
    };
    const auto result = run_urltrawl(dir.path, row.args, options);
    EXPECT_TRUE(turned);
    EXPECT_EQ(result.exit_status, row.exit_status) << result.output << result.errors;
    EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"), row.group);
    EXPECT_NE(result.output.find(row.file_line), std::string::npos) << result.output;
    if (row.error_line.empty())
      EXPECT_EQ(result.errors, "");
    else
      EXPECT_NE(result.errors.find(row.error_line), std::string::npos) << result.errors;
  }
}

}  // namespace
