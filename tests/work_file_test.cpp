// work_file_test.cpp - work files created anew, read only as the run's own, removed in every
// spelling.
#include "runtime/work_file.h"

#include <fcntl.h>
#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/raised_by.h"
#include "support/run_program.h"
#include "support/scratch_directory.h"

using namespace runtime;
using namespace test_support;

namespace {
#ifndef _WIN32

// Runs `body` in a forked child (as nobody when `as_nobody`) and returns the
// error number it raised, 0 when it returned; 200 when the child could not
// become nobody.
int in_child(bool as_nobody, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (as_nobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(nobody_id) != 0 || ::setuid(nobody_id) != 0))
      ::_exit(200);
    ::_exit(raised_by(body));
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct planted_folder {
  std::string path;
  // What stands in the folder before the call; `keep/victim.txt` is the file
  // another user's entries point at, and must come through untouched.
  void file(const std::string& name, const std::string& bytes = "old") const {
    write_file(path, name, bytes);
  }
  void link_to(const std::string& name, const std::string& target) const {
    ASSERT_EQ(::symlink(target.c_str(), (path + "/" + name).c_str()), 0);
  }
  void hard_link(const std::string& name) const {
    ASSERT_EQ(::link((path + "/keep/victim.txt").c_str(), (path + "/" + name).c_str()), 0);
  }
  void fifo(const std::string& name) const {
    ASSERT_EQ(::mkfifo((path + "/" + name).c_str(), 0666), 0);
  }
  void folder(const std::string& name) const {
    ASSERT_EQ(::mkdir((path + "/" + name).c_str(), 0755), 0);
  }
  void owned_by_nobody(const std::string& name) const {
    ASSERT_EQ(::lchown((path + "/" + name).c_str(), nobody_id, nobody_id), 0);
  }
  void mode(unsigned bits) const { ASSERT_EQ(::chmod(path.c_str(), bits), 0); }
};

struct work_file_case {
  const char* name;
  std::function<void(const planted_folder&)> plant;
  bool as_nobody;  // the call runs as nobody; everything planted belongs to root
  int expected;
  std::vector<std::string> left;  // the folder's entries afterwards
};

// Sets up a scratch folder for `row` (mode 0777 unless the row changes it),
// runs `call` in it, and checks the number, the entries left and the victim.
void expect_case(const work_file_case& row, const std::function<void()>& call) {
  SCOPED_TRACE(row.name);
  scratch_directory scratch;
  const planted_folder planted{scratch.dir.path};
  planted.file("keep/victim.txt", "private");
  planted.mode(0777);
  row.plant(planted);
  EXPECT_EQ(in_child(row.as_nobody, call), row.expected);
  EXPECT_EQ(list_dir(scratch.dir.path), row.left);
  EXPECT_EQ(read_file(scratch.dir.path, "keep/victim.txt"), "private");
  EXPECT_EQ(list_dir(scratch.dir.path + "/keep"), std::vector<std::string>{"victim.txt"});
}

// Creates URLTRAWL.dum anew and writes "new" into it, checking that it is a
// fresh regular file of the caller with one link.
void create_and_write() {
  const opened_work_file created = create_work_file("URLTRAWL.dum");
  struct stat status {};
  if (::fstat(created.fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
      status.st_uid != ::geteuid() || status.st_size != 0)
    raise_error(1);
  if (::write(created.fd.get(), "new", 3) != 3) raise_error(2);
  if (created.path != "URLTRAWL.dum") raise_error(3);
}

#endif
// Whatever stands under a work file's name (in any letter case) is removed
// and the name created afresh; what cannot be removed refuses the create.
TEST(WorkFileTest, CreateAnew) {
#ifdef _WIN32
  GTEST_SKIP() << "another user plants the entries and the call runs in a forked child: Windows "
                  "has neither here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "another user plants the entries: needs root";
  const std::vector<std::string> created = {"URLTRAWL.dum", "keep"};
  const work_file_case rows[] = {
      {"missing", [](const planted_folder&) {}, false, 0, created},
      {"an old file", [](const planted_folder& f) { f.file("URLTRAWL.dum"); }, false, 0, created},
      {"a symlink to a private file",
       [](const planted_folder& f) { f.link_to("URLTRAWL.dum", "keep/victim.txt"); }, false, 0,
       created},
      {"a dangling symlink out of the folder",
       [](const planted_folder& f) { f.link_to("URLTRAWL.dum", "keep/made.txt"); }, false, 0,
       created},
      {"a hard link to a private file",
       [](const planted_folder& f) { f.hard_link("URLTRAWL.dum"); }, false, 0, created},
      {"a FIFO", [](const planted_folder& f) { f.fifo("URLTRAWL.dum"); }, false, 0, created},
      {"other spellings",
       [](const planted_folder& f) {
         f.file("urltrawl.dum");
         f.file("URLTRAWL.DUM");
         f.link_to("Urltrawl.Dum", "keep/victim.txt");
         f.file("urltrawl.dum.old");
       },
       false,
       0,
       {"URLTRAWL.dum", "keep", "urltrawl.dum.old"}},
      {"a folder under another spelling",
       [](const planted_folder& f) { f.folder("urltrawl.DUM"); },
       false,
       75,
       {"keep", "urltrawl.DUM"}},
      {"another user's file in an open folder",
       [](const planted_folder& f) { f.file("URLTRAWL.dum"); }, true, 0, created},
      {"another user's symlink in an open folder",
       [](const planted_folder& f) { f.link_to("urltrawl.dum", "keep/victim.txt"); }, true, 0,
       created},
      {"another user's file in a sticky folder",
       [](const planted_folder& f) {
         f.file("URLTRAWL.dum");
         f.mode(01777);
       },
       true, 75, created},
      {"another user's symlink in a sticky folder, other spelling",
       [](const planted_folder& f) {
         f.link_to("urltrawl.DUM", "keep/victim.txt");
         f.mode(01777);
       },
       true,
       75,
       {"keep", "urltrawl.DUM"}},
      {"a folder nobody may write",
       [](const planted_folder& f) { f.mode(0555); },
       true,
       75,
       {"keep"}},
  };
  for (const auto& row : rows)
    expect_case(row, create_and_write);
  // The file's own content and folder.
  scratch_directory scratch;
  create_and_write();
  EXPECT_EQ(read_file(scratch.dir.path, "URLTRAWL.dum"), "new");
  EXPECT_EQ(raised_by([] { create_work_file("nodir\\URLTRAWL.dum"); }), 76);
  ::mkdir("Sub", 0755);
  EXPECT_EQ(create_work_file("sub\\x.inp", 0600, work_file_access::read_write).path, "Sub/x.inp");
  for (const char* folder_name : {"sub\\", "sub\\.", "sub/.."}) {
    SCOPED_TRACE(folder_name);
    EXPECT_EQ(raised_by([&] { create_work_file(folder_name); }), 75);
    EXPECT_EQ(raised_by([&] { remove_work_file(folder_name); }), 75);
  }
  EXPECT_EQ(list_dir(scratch.dir.path), (std::vector<std::string>{"Sub", "URLTRAWL.dum"}));
#endif
}

// A work file is read only when it is a regular file of the run's user with
// one link; nothing else under its name is opened or waited on.
TEST(WorkFileTest, OpenForReading) {
#ifdef _WIN32
  GTEST_SKIP() << "another user plants the entries and the call runs in a forked child: Windows "
                  "has neither here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "another user plants the entries: needs root";
  const std::vector<std::string> one_listing = {"URLTRAWL.dir", "keep"};
  const work_file_case rows[] = {
      {"own file", [](const planted_folder& f) { f.file("URLTRAWL.dir"); }, false, 0, one_listing},
      {"own file in another spelling",
       [](const planted_folder& f) { f.file("urltrawl.DIR"); },
       false,
       0,
       {"keep", "urltrawl.DIR"}},
      {"missing", [](const planted_folder&) {}, false, 53, {"keep"}},
      {"a symlink to a private file",
       [](const planted_folder& f) { f.link_to("URLTRAWL.dir", "keep/victim.txt"); }, false, 75,
       one_listing},
      {"a dangling symlink",
       [](const planted_folder& f) { f.link_to("URLTRAWL.dir", "keep/none.txt"); }, false, 75,
       one_listing},
      {"a hard link to a private file",
       [](const planted_folder& f) { f.hard_link("URLTRAWL.dir"); }, false, 75, one_listing},
      {"a FIFO", [](const planted_folder& f) { f.fifo("URLTRAWL.dir"); }, false, 75, one_listing},
      {"a folder", [](const planted_folder& f) { f.folder("URLTRAWL.dir"); }, false, 75,
       one_listing},
      {"another user's file",
       [](const planted_folder& f) {
         f.file("URLTRAWL.dir");
         f.owned_by_nobody("URLTRAWL.dir");
       },
       false, 75, one_listing},
      {"another user's file, read by nobody",
       [](const planted_folder& f) { f.file("URLTRAWL.dir"); }, true, 75, one_listing},
  };
  for (const auto& row : rows) {
    expect_case(row, [] {
      const opened_work_file opened = open_work_file("URLTRAWL.dir");
      char bytes[4] = {};
      if (::read(opened.fd.get(), bytes, sizeof bytes) != 3 || std::string(bytes) != "old")
        raise_error(1);
    });
  }
  scratch_directory scratch;
  EXPECT_EQ(raised_by([] { open_work_file("nodir/URLTRAWL.dir"); }), 76);
#endif
}

// Removing a work file removes every spelling of it; a missing one is no failure.
TEST(WorkFileTest, RemoveEverySpelling) {
#ifdef _WIN32
  GTEST_SKIP() << "another user plants the entries and the call runs in a forked child: Windows "
                  "has neither here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "another user plants the entries: needs root";
  const work_file_case rows[] = {
      {"missing", [](const planted_folder&) {}, false, 0, {"keep"}},
      {"three spellings and a link",
       [](const planted_folder& f) {
         f.file("urltrawl.out");
         f.file("URLTRAWL.OUT");
         f.fifo("Urltrawl.out");
         f.link_to("urltrawl.OUT", "keep/victim.txt");
         f.file("urltrawl.outx");
       },
       false,
       0,
       {"keep", "urltrawl.outx"}},
      {"another user's file in a sticky folder",
       [](const planted_folder& f) {
         f.file("urltrawl.out");
         f.mode(01777);
       },
       true,
       75,
       {"keep", "urltrawl.out"}},
  };
  for (const auto& row : rows)
    expect_case(row, [] { remove_work_file("urltrawl.out"); });
#endif
}

}  // namespace
