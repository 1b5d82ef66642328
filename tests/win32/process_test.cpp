// process_test.cpp (Windows) - the outside processor: its variable, paths, a start and its end.
#include "platform/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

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
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  std::string output;
  for (DWORD i = 0; i < length; ++i)
    output += static_cast<char>(temp[i]);
  output += "urltrawl process " + std::to_string(GetCurrentProcessId()) + ".txt";
  platform::child_process child;
  ASSERT_EQ(platform::start_processor(system_processor(), "echo a  b>\"" + output + "\"", 0, child),
            0);
  EXPECT_EQ(platform::wait_for_child(child, true), 1);
  EXPECT_FALSE(child.ended_by_break);
  std::ifstream written(output, std::ios::binary);
  std::stringstream bytes;
  bytes << written.rdbuf();
  written.close();
  EXPECT_EQ(bytes.str(), "a  b\r\n");
  DeleteFileA(output.c_str());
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

}  // namespace
