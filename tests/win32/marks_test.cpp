// marks_test.cpp (Windows) - Ctrl+C through the console control handler, and a blocked read cancelled.
#include "platform/marks.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "runtime/errors.h"
#include "runtime/system.h"

namespace {

// Waits up to two seconds for `holds`.
template <typename Holds>
bool within_two_seconds(Holds holds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!holds() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return holds();
}

// A console for the process, so that the system has one to send Ctrl+C
// through; false where none can be had.
bool have_console() {
  if (GetConsoleWindow() != nullptr) return true;
  HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  if (input != INVALID_HANDLE_VALUE) {
    CloseHandle(input);
    return true;
  }
  return AllocConsole() != 0;
}

// Without a console the cases skip, except where the build runs them on a
// terminal, on which wine makes one (cmake/windows.cmake sets
// URLTRAWL_TEST_NEEDS_CONSOLE there): then a missing console is a failure.
#define NEED_CONSOLE()                                                        \
  do {                                                                        \
    if (have_console()) break;                                                \
    if (std::getenv("URLTRAWL_TEST_NEEDS_CONSOLE")) FAIL() << "no console";   \
    GTEST_SKIP() << "no console here to send Ctrl+C through";                 \
  } while (false)

// Ctrl+C sent to the process's console group sets the break mark, and the
// termination mark stays clear; clear_marks() clears it again.
TEST(MarksWindowsTest, CtrlCSetsTheBreakMark) {
  runtime::install_signal_marks();
  NEED_CONSOLE();
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  EXPECT_TRUE(within_two_seconds([] { return runtime::break_marked(); }));
  EXPECT_FALSE(runtime::termination_marked());
  runtime::clear_marks();
  EXPECT_FALSE(runtime::any_mark());
}

// Ctrl+Break is a break too.
TEST(MarksWindowsTest, CtrlBreakSetsTheBreakMark) {
  runtime::install_signal_marks();
  NEED_CONSOLE();
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0))
    GTEST_SKIP() << "the system sends no Ctrl+Break to the console's group here (wine 8 "
                    "refuses it), error "
                 << GetLastError();
  EXPECT_TRUE(within_two_seconds([] { return runtime::break_marked(); }));
  runtime::clear_marks();
}

// A read that blocks on a pipe when the break comes is cancelled and
// fails with ERROR_OPERATION_ABORTED, which the retry takes as EINTR: the
// run ends there instead of waiting for the writer.
TEST(MarksWindowsTest, ABreakCancelsTheReadThatTheRunsThreadIsBlockedIn) {
  runtime::install_signal_marks();
  NEED_CONSOLE();
  HANDLE reader = nullptr, writer = nullptr;
  ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
  std::atomic<bool> returned{false};
  std::thread breaker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    // A read that the break did not end is ended by a byte after 3 s, so
    // that the case fails instead of hanging.
    for (int waited_ms = 0; !returned.load() && waited_ms < 3000; waited_ms += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    DWORD written = 0;
    if (!returned.load()) WriteFile(writer, "x", 1, &written, nullptr);
  });
  // The writer stays open and silent: only the cancel ends this read.
  char byte = 0;
  DWORD got = 0;
  const BOOL read = ReadFile(reader, &byte, 1, &got, nullptr);
  const DWORD error = read ? 0 : GetLastError();
  returned.store(true);
  breaker.join();
  EXPECT_FALSE(read);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_TRUE(runtime::break_marked());
  CloseHandle(reader);
  CloseHandle(writer);
  runtime::clear_marks();
}

// The marks are looked at by the retry as on POSIX: a cancelled call with
// the break marked ends the run on the run's thread.
TEST(MarksWindowsTest, RetryAfterACancelEndsTheRun) {
  runtime::install_signal_marks();
  NEED_CONSOLE();
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  ASSERT_TRUE(within_two_seconds([] { return runtime::break_marked(); }));
  int calls = 0;
  try {
    runtime::retry_call([&] {
      ++calls;
      errno = EINTR;
      return -1;
    });
    ADD_FAILURE() << "the run went on";
  } catch (const runtime::run_end& end) {
    EXPECT_EQ(end.how, runtime::run_end::kind::interrupted);
  }
  EXPECT_EQ(calls, 1);
  runtime::clear_marks();
}

}  // namespace
