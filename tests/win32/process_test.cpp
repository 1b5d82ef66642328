// process_test.cpp (Windows) - the outside processor: its variable, paths, a start and its end.
#include "platform/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include "win32/build_folder.h"
#include "win32/scratch_folder.h"

namespace {

// The system's own command processor, where wine and Windows keep it.
std::string system_processor() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  std::string path;
  for (UINT i = 0; i < length; ++i)
    path += static_cast<char>(folder[i]);  // ASCII on every system
  return path + "\\cmd.exe";
}

// Only URLTRAWL_COMSPEC names an outside processor on Windows, and names
// match whatever the case of their letters.
TEST(ProcessWindowsTest, TheProcessorVariableMatchesCaseBlind) {
  EXPECT_STREQ(platform::outside_processor_variable(), "URLTRAWL_COMSPEC");
  ASSERT_TRUE(SetEnvironmentVariableW(L"urltrawl_Process_Test", L"C:\\x\\gr\u00fcn.exe"));
  std::string value;
  ASSERT_TRUE(platform::environment_value("URLTRAWL_PROCESS_TEST", value));
  EXPECT_EQ(value, "C:\\x\\gr\x81n.exe");  // code page 850
  SetEnvironmentVariableW(L"urltrawl_Process_Test", nullptr);
  EXPECT_FALSE(platform::environment_value("URLTRAWL_PROCESS_TEST", value));
}

TEST(ProcessWindowsTest, AbsolutePaths) {
  for (const char* absolute : {"C:\\x.exe", "c:/x.exe", "\\\\server\\share\\x.exe", "//server/x"})
    EXPECT_TRUE(platform::absolute_path(absolute)) << absolute;
  for (const char* relative : {"", "x.exe", "C:x.exe", "\\x.exe", "1:\\x.exe", ".\\x.exe"})
    EXPECT_FALSE(platform::absolute_path(relative)) << relative;
}

TEST(ProcessWindowsTest, WhatStandsAtTheProgram) {
  int error = 0;
  EXPECT_EQ(platform::examine_program(system_processor(), error), platform::program_state::startable);
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  std::string system_folder;
  for (UINT i = 0; i < length; ++i)
    system_folder += static_cast<char>(folder[i]);
  EXPECT_EQ(platform::examine_program(system_folder, error), platform::program_state::not_a_file);
  EXPECT_EQ(platform::examine_program(system_folder + "\\no such program.exe", error),
            platform::program_state::missing);
}

// The processor gets "/C" and the command text as it is, quotes and
// blanks kept, and the run sees it end.
TEST(ProcessWindowsTest, TheProcessorRunsTheCommandText) {
  const win32_test::scratch_folder scratch;
  const std::wstring written = scratch / L"urltrawl process.txt";
  const std::string output(written.begin(), written.end());  // the temporary folder's path is ASCII
  platform::child_process child;
  ASSERT_EQ(platform::start_processor(system_processor(), "echo a  b>\"" + output + "\"", 0, child),
            0);
  EXPECT_EQ(platform::wait_for_child(child, true), 1);
  EXPECT_FALSE(child.ended_by_break);
  EXPECT_EQ(win32_test::bytes_of(written), "a  b\r\n");
}

// The standard handles reach the processor even where they are not
// inheritable themselves: it gets copies of its own.
TEST(ProcessWindowsTest, TheProcessorWritesToTheRunsStandardOutput) {
  HANDLE reader = nullptr, writer = nullptr;
  ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));  // not inheritable
  const HANDLE saved_output = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, writer);
  platform::child_process child;
  const int started = platform::start_processor(system_processor(), "echo hello", 0, child);
  SetStdHandle(STD_OUTPUT_HANDLE, saved_output);
  ASSERT_EQ(started, 0);
  EXPECT_EQ(platform::wait_for_child(child, true), 1);
  DWORD waiting = 0;
  ASSERT_TRUE(PeekNamedPipe(reader, nullptr, 0, nullptr, &waiting, nullptr));
  std::string got(waiting, '\0');
  DWORD read = 0;
  if (waiting > 0) {
    ASSERT_TRUE(ReadFile(reader, got.data(), waiting, &read, nullptr));
  }
  EXPECT_EQ(got, "hello\r\n");
  CloseHandle(reader);
  CloseHandle(writer);
}

// A processor that outlives the run is ended.
TEST(ProcessWindowsTest, AChildIsEndedOnRequest) {
  // cmd waits for a line of its standard input, a pipe that nobody writes.
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE reader = nullptr, writer = nullptr;
  ASSERT_TRUE(CreatePipe(&reader, &writer, &inherited, 0));
  const HANDLE saved_input = GetStdHandle(STD_INPUT_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, reader);
  platform::child_process child;
  const int started = platform::start_processor(system_processor(), "set /p line=", 0, child);
  SetStdHandle(STD_INPUT_HANDLE, saved_input);
  ASSERT_EQ(started, 0);
  Sleep(200);
  EXPECT_EQ(platform::wait_for_child(child, false), 0);
  platform::signal_child(child, 15);
  EXPECT_EQ(platform::wait_for_child(child, true), 1);
  CloseHandle(reader);
  CloseHandle(writer);
}

using win32_test::build_folder;
using win32_test::bytes_of;

// A run started without one of its standard handles gets the null device
// there, so that no file of the run takes the place: the results are whole,
// and the console and the listing stay apart.
TEST(ProcessWindowsTest, AMissingStandardHandleTakesNoFileOfTheRun) {
  const std::wstring program = build_folder() + L"\\urltrawl.exe";
  for (int missing = 0; missing < 3; ++missing) {
    SCOPED_TRACE("standard handle " + std::to_string(missing) + " missing");
    // The console is caught outside the run's folder, where no file of the run could be it.
    const win32_test::scratch_folder run_folder, capture_folder;
    const std::wstring& folder = run_folder.path;
    const std::wstring capture = capture_folder / L"console.txt";
    {
      std::ofstream page((folder + L"\\a.htm").c_str(), std::ios::binary);
      page << "www.b2 www.a1 www.b2 \r\n";
    }
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    const HANDLE output = CreateFileW(capture.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                                      CREATE_ALWAYS, 0, nullptr);
    const HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherited, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = missing == 0 ? nullptr : input;
    startup.hStdOutput = missing == 1 ? nullptr : output;
    startup.hStdError = missing == 2 ? nullptr : output;
    std::wstring command_line = L"\"" + program + L"\" a.htm";
    PROCESS_INFORMATION run{};
    const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                                        TRUE, 0, nullptr, folder.c_str(), &startup, &run);
    CloseHandle(output);
    CloseHandle(input);
    ASSERT_TRUE(started) << GetLastError();
    CloseHandle(run.hThread);
    EXPECT_EQ(WaitForSingleObject(run.hProcess, 60000), WAIT_OBJECT_0);
    DWORD status = 1;
    GetExitCodeProcess(run.hProcess, &status);
    CloseHandle(run.hProcess);
    const std::string console = bytes_of(capture);
    EXPECT_EQ(status, 0u) << console;
    EXPECT_EQ(bytes_of(folder + L"\\urltrawl.cgp"),
              "[CaptorGroup]\r\nwww.a1=www.a1\r\nwww.b2=www.b2\r\n");
    EXPECT_EQ(bytes_of(folder + L"\\starthtm.bat"), "start www.a1\r\nstart www.b2\r\n");
    if (missing != 1) {
      EXPECT_NE(console.find("Datei: a.htm*** (3)\r\n"), std::string::npos) << console;
    }
  }
}

}  // namespace
