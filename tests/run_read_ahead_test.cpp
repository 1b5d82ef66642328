// run_read_ahead_test.cpp - whole runs that read the listed files without a copy each, against
// runs that make every copy (URLTRAWL_COPY_EVERY_FILE=1): every output byte the same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/statvfs.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/run_program.h"

using namespace test_support;

namespace {

// Everything a run leaves: its console, messages and status, the files of
// its folder with their bytes, and the working copy's permissions.
struct run_trace {
  run_result result;
  std::vector<std::string> names;
  std::vector<std::string> contents;
  unsigned working_copy_mode = 0;
};

// Expects the run that read the listed files to have left exactly what the
// run that copied each of them left.
void expect_same_run(const run_trace& read, const run_trace& copied) {
  EXPECT_EQ(read.result.exit_status, copied.result.exit_status);
  EXPECT_EQ(read.result.output, copied.result.output);
  EXPECT_EQ(read.result.errors, copied.result.errors);
  EXPECT_EQ(read.names, copied.names);
  EXPECT_EQ(read.contents, copied.contents);
  EXPECT_EQ(read.working_copy_mode, copied.working_copy_mode);
}

run_trace trace_of(const std::string& folder, const run_result& result) {
  run_trace trace{result, list_dir(folder), {}, 0};
  namespace fs = std::filesystem;
  std::error_code failed;
  for (const std::string& name : trace.names) {
    // The corpus's folders are left as they were: only their names are compared.
    std::string content;
    if (fs::is_directory(fs::symlink_status(path_of(folder + "/" + name), failed))) {
      for (const std::string& inside : list_dir(folder + "/" + name))
        content += inside + "\n";
    } else {
      content = read_file(folder, name);
    }
    trace.contents.push_back(content);
  }
  if (const fs::file_status copy = fs::symlink_status(path_of(folder + "/URLTRAWL.inp"), failed);
      fs::exists(copy))
    trace.working_copy_mode = static_cast<unsigned>(copy.permissions()) & 07777;
  return trace;
}

std::string page(int first, int count, const char* line_end) {
  std::string text = "<html>";
  for (int i = first; i < first + count; ++i)
    text += " <a href=\"http://www.u" + std::to_string(i) + ".de/p\">" +
            (i % 3 ? "www.w" : "WWW.W") + std::to_string(i) + "</a>" + line_end;
  return text;
}

struct corpus_row {
  const char* name;
  // Makes the corpus in `folder`, the folder the run runs in.
  std::function<void(const std::string& folder)> make;
  std::vector<std::string> args;
  bool as_nobody;
};

// Gives every entry under `folder` one time stamp, so that the listings of
// two corpora made a moment apart, across the turn of a minute, agree.
void give_one_time(const std::string& folder) {
  const timespec times[2] = {{1767261600, 0}, {1767261600, 0}};  // 2026-01-01 10:00 UTC
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_of(folder))) {
#ifdef _WIN32
    std::error_code failed;
    std::filesystem::last_write_time(
        entry.path(),
        std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(times[0].tv_sec)),
        failed);
#else
    ::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
#endif
  }
}

// The same folder path for both runs: the first run's folder is moved aside.
run_trace run_in_fresh_folder(const std::string& folder, const corpus_row& row, bool copy_each) {
  std::filesystem::create_directory(path_of(folder));
  std::filesystem::permissions(path_of(folder), std::filesystem::perms::all);
  row.make(folder);
  give_one_time(folder);
  run_options options;
  options.as_nobody = row.as_nobody;
  if (copy_each) options.env["URLTRAWL_COPY_EVERY_FILE"] = "1";
  return trace_of(folder, run_urltrawl(folder, row.args, options));
}

void make_many(const std::string& folder) {
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "h/f%03d.htm", i);
    write_file(folder, name, i % 7 == 0 ? "" : page(i * 10, i % 13, i % 4 ? "\n" : "\r\n"));
  }
  // Names that differ in letter case only, a long file scanned in parts, a
  // URL across the end of one file and the start of the next.
  write_file(folder, "h/Twin.htm", "www.twin-upper ");
  write_file(folder, "h/twin.htm", "www.twin-lower ");
  write_file(folder, "h/g-long.htm", page(5000, 1, "\n") + std::string(9 << 20, 'x') + " www.end ");
  write_file(folder, "h/g-open.htm", "text www.open-at-the-end");
  write_file(folder, "h/g-then.htm", ".rest www.then ");
  // A sparse file: 7 MiB of holes before its one URL.
  write_file(folder, "h/g-sparse.htm", "");
  std::error_code failed;
  std::filesystem::resize_file(path_of(folder + "/h/g-sparse.htm"), 7 << 20, failed);
  ASSERT_FALSE(failed);
  std::FILE* sparse = std::fopen((folder + "/h/g-sparse.htm").c_str(), "ab");
  ASSERT_NE(sparse, nullptr);
  std::fputs(" www.after-the-holes ", sparse);
  std::fclose(sparse);
}

void make_hostile(const std::string& folder) {
#ifndef _WIN32
  for (int i = 0; i < 40; ++i)
    write_file(folder, "h/f" + std::to_string(10 + i) + ".htm", page(i * 10, 5, "\r\n"));
  write_file(folder, "h/f20.htm", "www.locked ");
  ::chmod((folder + "/h/f20.htm").c_str(), 0);
  write_file(folder, "h/f30.htm", "www.others-only ");
  ::chmod((folder + "/h/f30.htm").c_str(), 0044);
  ::unlink((folder + "/h/f25.htm").c_str());
  ::mkfifo((folder + "/h/f25.htm").c_str(), 0644);
  ::unlink((folder + "/h/f35.htm").c_str());
  ::symlink("f36.htm", (folder + "/h/f35.htm").c_str());
  write_file(folder, "h/q\"uote.htm", "www.quote ");
  // A link to a file that is gone, and one that another user planted.
  ::unlink((folder + "/h/f40.htm").c_str());
  ::symlink("gone.htm", (folder + "/h/f40.htm").c_str());
  ::unlink((folder + "/h/f41.htm").c_str());
  ::symlink("f42.htm", (folder + "/h/f41.htm").c_str());
  (void)::lchown((folder + "/h/f41.htm").c_str(), 1, 1);
  write_file(folder, "h/sub/f1.htm", "www.sub1 ");
  write_file(folder, "h/sub/z.htm", "www.last-unreadable ");
  ::chmod((folder + "/h/sub/z.htm").c_str(), 0);
#else
  (void)folder;
#endif
}

// A first run leaves its work files, which the second lists among its sources.
void make_over_work_files(const std::string& folder) {
  for (int i = 0; i < 12; ++i)
    write_file(folder, "a" + std::to_string(i) + ".htm", page(i * 10, 3, "\r\n"));
  write_file(folder, "zz.htm", "www.zz ");
  (void)run_urltrawl(folder, {"*"}, std::map<std::string, std::string>{});
}

void make_long_url_later(const std::string& folder) {
  for (int i = 0; i < 20; ++i)
    write_file(folder, "h/f" + std::to_string(10 + i) + ".htm",
               i == 12 ? "www.first www." + std::string(40000, 'a') : page(i, 4, "\n"));
}

void make_long_command_later(const std::string& folder) {
  for (int i = 0; i < 20; ++i)
    write_file(folder, "h/f" + std::to_string(10 + i) + ".htm", page(i, 4, "\n"));
  write_file(folder, "h/f2" + std::string(100, 'n') + ".htm", "www.never ");
}

// Files whose URLs the readers find ahead, around the blocks of 128 KiB in
// which a scan takes its break checks: URLs that end just before, at and
// after a border, one across it, one open at a file's end before a file
// with none, and a file so full of URLs that they are not kept ahead.
void make_urls_at_block_borders(const std::string& folder) {
  constexpr std::size_t block = 128 * 1024;
  for (int shift = -2; shift <= 2; ++shift) {
    std::string bytes(block + static_cast<std::size_t>(shift) - 8, 'x');
    bytes += " www.a.de";  // its delimiter at the border moved by `shift`
    bytes += " www.across.de/" + std::string(block, 'y') + " www.then.de ";
    write_file(folder, "h/b" + std::to_string(shift + 2) + ".htm", bytes);
  }
  write_file(folder, "h/c1.htm", "x www.open-at-the-end.de/" + std::string(3 * block, 'o'));
  write_file(folder, "h/c2.htm", std::string(5000, 'n'));
  std::string dense;
  for (int i = 0; i < 40000; ++i)
    dense += "www.d" + std::to_string(i) + " ";
  write_file(folder, "h/d.htm", dense);
  write_file(folder, "h/e.htm", "WWW.E.DE http://www.e.de/x ftp://f.de https://g.de/\"y ");
}

TEST(RunReadAheadTest, SameBytesAsACopyOfEveryFile) {
  const corpus_row rows[] = {
      {"many files", make_many, {"h/*"}, false},
      {"hostile sources", make_hostile, {"h/*", "/s"}, true},
      {"work files among the sources", make_over_work_files, {"*"}, false},
      {"a URL too long in a later file", make_long_url_later, {"h/*"}, false},
      {"a copy command too long at a later file", make_long_command_later, {"h/*"}, false},
      {"URLs at the borders of the scan's blocks", make_urls_at_block_borders, {"h/*"}, false},
  };
  for (const corpus_row& row : rows) {
    SCOPED_TRACE(row.name);
    // The hostile sources (FIFOs, links, modes of POSIX, another user) are not made on Windows.
    if (on_windows && row.as_nobody) continue;
    temp_dir dir;
    ::chmod(dir.path.c_str(), 0777);
    const std::string folder = dir.path + "/run";
    const run_trace copied = run_in_fresh_folder(folder, row, true);
    ASSERT_EQ(::rename(folder.c_str(), (dir.path + "/copied").c_str()), 0);
    const run_trace read = run_in_fresh_folder(folder, row, false);
    expect_same_run(read, copied);
  }
}
#ifndef _WIN32

void make_long_among_short(const std::string& folder) {
  for (int i = 1; i <= 5; ++i)
    write_file(folder, "h/a" + std::to_string(i) + ".htm",
               "www.small" + std::to_string(i) + ".de ");
  write_file(folder, "h/b.htm", "www.big.de " + std::string(700000, 'x') + " www.big-end.de ");
  for (int i = 1; i <= 3; ++i)
    write_file(folder, "h/c" + std::to_string(i) + ".htm", "www.tail" + std::to_string(i) + ".de ");
}

// The folder's file system left with less room than b.htm's copy needs.
void make_long_on_full_disk(const std::string& folder) {
  make_long_among_short(folder);
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(folder.c_str(), &disk), 0);
  write_file(folder, "filler", std::string(disk.f_bavail * disk.f_frsize - 400000, 'f'));
}

// A long file, scanned in parts, among short ones; its copy fits on the
// disk, but not beside all that the run may write until its end.
void make_long_copy_on_a_small_disk(const std::string& folder) {
  make_long_among_short(folder);
  write_file(folder, "h/b.htm", "www.big.de " + std::string(9 << 20, 'x') + " www.big-end.de ");
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(folder.c_str(), &disk), 0);
  write_file(folder, "filler", std::string(disk.f_bavail * disk.f_frsize - (12 << 20), 'f'));
}

// A link to the working copy, read ahead long before its turn, after a
// copy that the run makes itself (of a file too long to be read ahead).
void make_link_to_working_copy(const std::string& folder) {
  write_file(folder, "URLTRAWL.inp", "www.left-by-an-earlier-run.de ");
  write_file(folder, "h/a0000.htm", "www.first.de ");
  for (int i = 1000; i < 5300; ++i)
    write_file(folder, "h/a" + std::to_string(i) + ".htm", "www.m" + std::to_string(i) + ".de ");
  write_file(folder, "h/b.htm", "www.big.de " + std::string(9 << 20, 'x') + " www.big-end.de ");
  ASSERT_EQ(::symlink("../URLTRAWL.inp", (folder + "/h/c.htm").c_str()), 0);
  write_file(folder, "h/d.htm", "www.last.de ");
}

// Files whose URLs fill the disk with the dump part-way through the listing.
void make_dump_filling_the_disk(const std::string& folder) {
  for (int i = 100; i < 500; ++i) {
    std::string bytes;
    for (int k = 0; k < 160; ++k)
      bytes += "<p>www.f" + std::to_string(i) + "-" + std::to_string(k) + ".de " +
               std::string(40, 'z') + "</p>\n";
    write_file(folder, "h/f" + std::to_string(i) + ".htm", bytes);
  }
}

// Long files that fill the bytes read ahead, so that the readers wait with
// their files open, and a FIFO among them whose copy the run makes itself.
void make_fifo_among_long(const std::string& folder) {
  for (int i = 10; i < 70; ++i)
    write_file(folder, "h/a" + std::to_string(i) + ".htm",
               "www.m" + std::to_string(i) + ".de " + std::string(1000000, 'y') + " ");
  ASSERT_EQ(::unlink((folder + "/h/a30.htm").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder + "/h/a30.htm").c_str(), 0644), 0);
}

#endif
// Runs where the working copy cannot be written, where the working copy is
// itself a source, or where few descriptors are left: each on a tmpfs of its own (whose inode
// numbers are never used twice), mounted anew for each of the two runs.
TEST(RunReadAheadTest, SameBytesWhereACopyFailsReadsTheWorkingCopyOrLacksDescriptors) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a tmpfs mounted on the folder and rlimits";
#else
  struct limited_row {
    const char* name;
    std::function<void(const std::string& folder)> make;
    const char* tmpfs_size;
    long file_size_limit;
    long descriptor_limit;
  };
  const limited_row rows[] = {
      {"a file longer than the file-size limit", make_long_among_short, "16m", 1 << 19, -1},
      {"a file longer than the room on the disk", make_long_on_full_disk, "2m", -1, -1},
      {"a link to the working copy", make_link_to_working_copy, "64m", -1, -1},
      {"a long file whose copy fits, but not beside the rest", make_long_copy_on_a_small_disk,
       "64m", -1, -1},
      {"a long file beyond the file-size limit", make_long_copy_on_a_small_disk, "64m", 8 << 20,
       -1},
      {"a dump that fills the disk part-way", make_dump_filling_the_disk, "5m", -1, -1},
      // The standard three, two channels, the copy's three at once and four over.
      {"twelve descriptors only", make_fifo_among_long, "128m", -1, 12},
  };
  for (const limited_row& row : rows) {
    SCOPED_TRACE(row.name);
    temp_dir dir;
    run_trace traces[2];
    for (int copy_each = 1; copy_each >= 0; --copy_each) {
      if (::mount("tmpfs", dir.path.c_str(), "tmpfs", 0,
                  (std::string("size=") + row.tmpfs_size).c_str()) != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
      row.make(dir.path);
      give_one_time(dir.path);
      run_options options;
      options.file_size_limit = row.file_size_limit;
      options.descriptor_limit = row.descriptor_limit;
      if (copy_each) options.env["URLTRAWL_COPY_EVERY_FILE"] = "1";
      traces[copy_each] = trace_of(dir.path, run_urltrawl(dir.path, {"h/*"}, options));
      ::umount(dir.path.c_str());
    }
    const run_trace& read = traces[0];
    const run_trace& copied = traces[1];
    expect_same_run(read, copied);
  }
#endif
}

// The last listed file, read without its copy, is sparse: its working copy
// made at the end keeps its holes as copy keeps them.
TEST(RunReadAheadTest, WorkingCopyOfASparseLastFileKeepsItsHoles) {
#ifdef _WIN32
  GTEST_SKIP() << "the holes are made with truncate and counted in st_blocks";
#else
  temp_dir dir;
  write_file(dir.path, "h/a.htm", "www.a.de ");
  write_file(dir.path, "h/b.htm", "www.b.de ");
  write_file(dir.path, "h/z.htm", "");
  ASSERT_EQ(::truncate((dir.path + "/h/z.htm").c_str(), 7 << 20), 0);
  std::FILE* sparse = std::fopen((dir.path + "/h/z.htm").c_str(), "ab");
  ASSERT_NE(sparse, nullptr);
  std::fputs(" www.after-the-holes.de ", sparse);
  std::fclose(sparse);
  const run_result result = run_urltrawl(dir.path, {"h/*"});
  ASSERT_EQ(result.exit_status, 0) << result.output << result.errors;
  EXPECT_EQ(read_file(dir.path, "URLTRAWL.inp"), read_file(dir.path, "h/z.htm"));
  struct stat status {};
  ASSERT_EQ(::stat((dir.path + "/URLTRAWL.inp").c_str(), &status), 0);
  EXPECT_LT(status.st_blocks * 512, 1 << 20);
#endif
}

// The working copy of the last file, read without its copy, is made at the
// end of the listing phase; a write that fails there, where no check before
// could foresee it (the disk filled meanwhile), says so and ends the run
// with exit status 1 as a copy that failed at its turn does.
TEST(RunReadAheadTest, WorkingCopyMadeAtTheEndThatCannotBeWritten) {
#ifdef _WIN32
  GTEST_SKIP() << "needs LD_PRELOAD to fail the writes";
#else
  if (under_address_sanitizer) GTEST_SKIP() << "a preloaded library would load before the sanitizer";
  temp_dir dir;
  for (const char* name : {"a", "b", "z"})
    write_file(dir.path, std::string("h/") + name + ".htm", std::string("www.") + name + ".de ");
  run_options options;
  options.env = {{"LD_PRELOAD", URLTRAWL_FAIL_WRITES_LIBRARY},
                 {"URLTRAWL_FAIL_WRITES_TO", "URLTRAWL.inp"},
                 {"URLTRAWL_FAIL_WRITES_FROM", "2"}};
  const run_result result = run_urltrawl(dir.path, {"h/*"}, options);
  EXPECT_EQ(result.exit_status, 1) << result.output << result.errors;
  EXPECT_EQ(result.errors,
            "Datei kann nicht kopiert werden: h\\z.htm (Datentr\x84ger voll)\r\n");
  EXPECT_EQ(read_file(dir.path, "URLTRAWL.inp"), "");
  EXPECT_EQ(read_file(dir.path, "starthtm.bat"),
            "start www.a.de\r\nstart www.b.de\r\nstart www.z.de\r\n");
#endif
}

// A break while a file is scanned: the working copy holds the bytes of the
// last file whose line was begun, as the copy of that file left it, or of
// the file before it where the break came between the line and its copy.
// (A copy that the break stops is left empty; the files here are read
// without one.)
TEST(RunReadAheadTest, BreakLeavesTheLastFilesBytes) {
#ifdef _WIN32
  GTEST_SKIP() << "sends the run a signal, which Windows has not";
#else
  {
    temp_dir dir;
    // Many files after the one that triggers the break, so that a loaded
    // machine's late signal still finds the run reading ahead.
    for (int i = 0; i < 3000; ++i)
      write_file(dir.path, "h/f" + std::to_string(1000 + i) + ".htm", page(i * 50, 50, "\n"));
    run_options options;
    options.signal_after = "Datei: f1300.htm";
    options.signal_number = SIGINT;
    const run_result result = run_urltrawl(dir.path, {"h/*"}, options);
    ASSERT_EQ(result.exit_status, 130) << result.output;
    const std::size_t last = result.output.rfind("Datei: ");
    ASSERT_NE(last, std::string::npos);
    const std::string name = result.output.substr(last + 7, 9);
    const std::string before = "f" + std::to_string(std::stoi(name.substr(1, 4)) - 1) + ".htm";
    const std::string working_copy = read_file(dir.path, "URLTRAWL.inp");
    EXPECT_TRUE(working_copy == read_file(dir.path + "/h", name) ||
                working_copy == read_file(dir.path + "/h", before))
        << name;
  }
#endif
}

}  // namespace
