// marks_test.cpp (Windows) - Ctrl+C through the console control handler, and a blocked read cancelled.
#include "platform/marks.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/errors.h"
#include "runtime/system.h"
#include "support/run_program.h"
#include "win32/build_folder.h"
#include "win32/scratch_folder.h"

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

using win32_test::build_folder;
using win32_test::bytes_of;

// Ctrl+C on the console while the run waits for its outside processor (the
// stand-in, asleep for 30 s, ignoring the key): the run's wait looks at the
// marks, ends the processor that outlives the break, and the run ends with
// "*Unterbrochen*" and exit status 130 within moments, not after the
// processor's 30 s. (A processor that Ctrl+C ends would end the run by its
// exit code STATUS_CONTROL_C_EXIT; wine gives such a process 0, so that
// path is not checked here.)
TEST(MarksWindowsTest, CtrlCEndsARunThatWaitsForItsProcessor) {
  NEED_CONSOLE();
  const win32_test::scratch_folder scratch;
  const std::wstring& folder = scratch.path;
  {
    std::ofstream page((folder + L"\\page.htm").c_str(), std::ios::binary);
    page << "www.example.com ";
  }
  const std::wstring program = build_folder() + L"\\urltrawl.exe";
  const std::wstring processor = build_folder() + L"\\urltrawl_stand_in.exe";
  SetEnvironmentVariableW(L"URLTRAWL_COMSPEC", processor.c_str());
  SetEnvironmentVariableW(L"STAND_IN_SLEEP_MS", L"30000");
  SetEnvironmentVariableW(L"STAND_IN_IGNORE_BREAK", L"1");
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  const std::wstring output_path = folder + L"\\out.txt";
  const HANDLE output = CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                    &inherited, CREATE_ALWAYS, 0, nullptr);
  const HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherited, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(output, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  std::wstring command_line = L"\"" + program + L"\" *.htm";
  PROCESS_INFORMATION run{};
  const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      0, nullptr, folder.c_str(), &startup, &run);
  SetEnvironmentVariableW(L"URLTRAWL_COMSPEC", nullptr);
  SetEnvironmentVariableW(L"STAND_IN_SLEEP_MS", nullptr);
  SetEnvironmentVariableW(L"STAND_IN_IGNORE_BREAK", nullptr);
  CloseHandle(output);
  CloseHandle(input);
  ASSERT_TRUE(started) << GetLastError();
  CloseHandle(run.hThread);
  // The run is waiting for its processor by now; this process lets the key pass.
  Sleep(1500);
  SetConsoleCtrlHandler(nullptr, TRUE);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  const DWORD waited = WaitForSingleObject(run.hProcess, 20000);
  const auto took = std::chrono::steady_clock::now() - sent;
  Sleep(100);  // the key reaches this process too, ignored
  SetConsoleCtrlHandler(nullptr, FALSE);
  runtime::clear_marks();
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  if (waited != WAIT_OBJECT_0) TerminateProcess(run.hProcess, 1);
  DWORD status = 0;
  GetExitCodeProcess(run.hProcess, &status);
  CloseHandle(run.hProcess);
  EXPECT_EQ(status, 130u) << bytes_of(output_path);
  EXPECT_LT(took, std::chrono::seconds(10));
  const std::string written = bytes_of(output_path);
  EXPECT_NE(written.find("*Unterbrochen*"), std::string::npos) << written;
}

// Ctrl+C on the console between the listing and the reads of a run with the
// built-in processor (the run's thread stopped there): the run ends as a
// break does, "*Unterbrochen*" and exit status 130, with no page read.
TEST(MarksWindowsTest, CtrlCAfterTheListingEndsTheRunAsABreak) {
  NEED_CONSOLE();
  const test_support::temp_dir dir;
  test_support::write_file(dir.path, "a.htm", "www.a.example/\r\n");
  test_support::write_file(dir.path, "b.htm", "www.b.example/\r\n");
  test_support::run_options options;
  bool sent = false;
  options.after_listing = [&] {
    // This process lets the key pass; the run, started before, does not.
    SetConsoleCtrlHandler(nullptr, TRUE);
    sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
    Sleep(300);  // the run's control handler sets its mark on a thread of its own
  };
  options.kill_after_ms = 20000;
  const auto result = test_support::run_urltrawl(dir.path, {"*.htm"}, options);
  SetConsoleCtrlHandler(nullptr, FALSE);
  runtime::clear_marks();
  ASSERT_TRUE(sent) << GetLastError();
  EXPECT_EQ(result.exit_status, 130) << result.output << result.errors;
  EXPECT_NE(result.output.find("*Unterbrochen*"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("Datei: "), std::string::npos) << result.output;
  EXPECT_EQ(test_support::read_file(dir.path, "urltrawl.cgp").find("www.a.example"),
            std::string::npos);
}

}  // namespace
