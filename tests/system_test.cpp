// system_test.cpp - the system-call layer: the errno table, the retry after a signal, write_all.
#include "runtime/system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files.h"
#include "runtime/errors.h"

#ifdef _WIN32
#include "platform/marks.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

// Windows's full quota arrives as ENOSPC, as the errno table takes it.
#ifndef EDQUOT
#define EDQUOT ENOSPC
#endif

namespace {

using runtime::system_operation;

// The errno table gives each operation its number; a few rows that callers
// rely on, the fallback row and the close that lost nothing.
TEST(SystemTest, ErrnoTable) {
  struct row {
    const char* name;
    int error;
    system_operation operation;
    int expected;
  };
  const row rows[] = {
      {"missing file", ENOENT, system_operation::input_open, 53},
      {"missing folder on create", ENOENT, system_operation::output_open, 76},
      {"refused", EACCES, system_operation::record_open, 75},
      {"read-only medium on delete", EROFS, system_operation::remove, 70},
      {"lock on write", EAGAIN, system_operation::write_out, 70},
      {"full folder", ENOSPC, system_operation::output_open, 67},
      {"full disk", EDQUOT, system_operation::write_out, 61},
      {"too big", EFBIG, system_operation::close, 61},
      {"device", EIO, system_operation::read, 57},
      {"write-only record read", EBADF, system_operation::read, 75},
      {"no handle", EMFILE, system_operation::input_open, 53},
      {"no handle output", EMFILE, system_operation::output_open, 67},
      {"close lost nothing", EINTR, system_operation::close, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(runtime::error_number_of(r.error, r.operation), r.expected);
  }
}

// The internals page shows the errno table as the code has it.
TEST(SystemTest, InternalsPageShowsTheErrnoTable) {
  std::ifstream page(URLTRAWL_SOURCE_DIR "/doc/internals.md");
  std::stringstream whole;
  whole << page.rdbuf();
  EXPECT_NE(whole.str().find(runtime::error_table_markdown()), std::string::npos)
      << runtime::error_table_markdown();
}

// A call that a signal interrupts is made again; with a mark set the run
// ends there, and once the run is ending the call gives up with EINTR.
TEST(SystemTest, RetryLooksAtTheMarks) {
  runtime::install_signal_marks();
  int calls = 0;
  auto interrupted_once = [&] {
    ++calls;
    errno = EINTR;
    return calls == 1 ? -1 : 7;
  };
  EXPECT_EQ(runtime::retry_call(interrupted_once), 7);
  EXPECT_EQ(calls, 2);

#ifdef _WIN32
  // What the console control handler does for a closed console
  // (tests/win32/marks_test.cpp sends it a real Ctrl+C).
  platform::termination_mark.store(1);
#else
  ::raise(SIGTERM);
#endif
  calls = 0;
  try {
    runtime::retry_call(interrupted_once);
    ADD_FAILURE() << "the run went on";
  } catch (const runtime::run_end& end) {
    EXPECT_EQ(end.how, runtime::run_end::kind::interrupted);
  }
  EXPECT_EQ(calls, 1);

  // An ending tries again for half a second, so the break that caused it
  // cannot cut off its last words; after that a mark makes the call give up.
  runtime::enter_run_end();
  calls = 0;
  EXPECT_EQ(runtime::retry_call(interrupted_once), 7);
  // The nudges of the set mark cut a single sleep short.
  const auto grace_over = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  while (std::chrono::steady_clock::now() < grace_over)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  calls = 0;
  EXPECT_EQ(runtime::retry_call(interrupted_once), -1);
  EXPECT_EQ(errno, EINTR);
  runtime::install_signal_marks();  // marks cleared, the run going on again
  EXPECT_FALSE(runtime::any_mark());
}

// A mark stops a helper thread's call without ending the run there: only
// the run's own thread (the one that installed the marks) ends it.
TEST(SystemTest, AMarkStopsAHelpersCallWithoutEndingTheRun) {
  runtime::install_signal_marks();
#ifdef _WIN32
  platform::break_mark.store(1);  // as the console control handler sets it
#else
  ::raise(SIGINT);
#endif
  ASSERT_TRUE(runtime::break_marked());
  auto interrupted = [] {
    errno = EINTR;
    return -1;
  };
  bool helper_gave_up = false, helper_threw = false;
  std::thread helper([&] {
    try {
      helper_gave_up = runtime::retry_call(interrupted) == -1 && errno == EINTR;
    } catch (const runtime::run_end&) {
      helper_threw = true;
    }
  });
  helper.join();
  EXPECT_TRUE(helper_gave_up);
  EXPECT_FALSE(helper_threw);
  EXPECT_THROW(runtime::retry_call(interrupted), runtime::run_end);
  runtime::clear_marks();
  EXPECT_FALSE(runtime::any_mark());
}

#ifdef _WIN32
TEST(SystemTest, WriteAll) {
  GTEST_SKIP() << "needs pipe(); tests/win32/system_files_test.cpp holds Windows's writes";
}
#else
// write_all writes everything through a pipe in pieces and names the
// failure of a pipe without a reader.
TEST(SystemTest, WriteAll) {
  runtime::install_signal_marks();
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  runtime::owned_fd reader(ends[0]);
  runtime::owned_fd writer(ends[1]);
  const std::string bytes(1000, 'x');
  EXPECT_EQ(runtime::write_all(writer.get(), bytes), 0);
  std::string got(2000, '\0');
  EXPECT_EQ(::read(reader.get(), got.data(), got.size()), 1000);
  reader.close();
  EXPECT_EQ(runtime::write_all(writer.get(), bytes), EPIPE);
}
#endif

// A thread with a table of its own sees the standard descriptors but not
// the run's others, and what it opens stays out of the run's table: a
// reader holds none of the work files, and its numbers mean nothing to the
// run. Where the system has no such table (Windows) nothing changes.
TEST(SystemTest, ThreadWithItsOwnDescriptorTable) {
  constexpr auto folder_flags = platform::open_read | platform::open_folder;
  const runtime::owned_fd run_file(platform::open_file(platform::current_folder, ".", folder_flags));
  ASSERT_TRUE(run_file);
  platform::file_status root;
  ASSERT_EQ(platform::status_at(platform::current_folder, "/", root, true), 0);
  bool own = false, sees_run_file = false, sees_error_output = false;
  int opened = -1;
  std::thread reader([&] {
    own = platform::take_own_descriptor_table();
    platform::file_status status;
    sees_run_file = platform::status_of(run_file.get(), status) == 0;
    sees_error_output = platform::status_of(2, status) == 0;
    opened = platform::open_file(platform::current_folder, "/", folder_flags);
  });
  reader.join();
  ASSERT_GE(opened, 0);
  platform::file_status here;
  const bool run_sees_opened =
      platform::status_of(opened, here) == 0 && here.identity == root.identity;
#ifdef _WIN32
  EXPECT_FALSE(own);
  EXPECT_TRUE(sees_run_file);
  EXPECT_TRUE(run_sees_opened);
  platform::close_file(opened);
#else
  ASSERT_TRUE(own);
  EXPECT_FALSE(sees_run_file);
  EXPECT_TRUE(sees_error_output);
  EXPECT_FALSE(run_sees_opened);
#endif
}

}  // namespace
