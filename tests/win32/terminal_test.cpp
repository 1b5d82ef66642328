// terminal_test.cpp (Windows) - the console: umlauts as UTF-16 whatever its code page, the key of
// the prompt, modes put back, and files and pipes that get the bytes.
//
// A console of wine's works only on a terminal, which a test run does not
// have: WindowsConsoleTest's cases skip without one, and PseudoConsoleTest runs them
// again in a child process with a pseudo console of its own.

// The pseudo console came with Windows 10 1809.
#define NTDDI_VERSION 0x0A000006
#include "platform/terminal.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/win32/descriptors.h"
#include "runtime/codepage.h"

namespace {

// The program's own text with every umlaut and the sharp s, in code page 850.
constexpr std::string_view umlauts =
    "Gr\x81\xE1"
    "e: \x84\x94\x81 \x8E\x99\x9A";

// The console of the process and a screen buffer of its own for each case,
// behind a descriptor.
class WindowsConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_console())
      GTEST_SKIP() << "no console here: PseudoConsoleTest runs the case in one of its own";
    buffer = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         CONSOLE_TEXTMODE_BUFFER, nullptr);
    ASSERT_NE(buffer, INVALID_HANDLE_VALUE) << ::GetLastError();
    fd = platform::win32::descriptor_of(buffer, 3);
  }
  void TearDown() override {
    if (fd >= 0) platform::close_file(fd);
  }

  // Whether the process has a console that shows what is written to it.
  static bool has_console() {
    const HANDLE out =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    CONSOLE_SCREEN_BUFFER_INFO info;
    const bool works = ::GetConsoleScreenBufferInfo(out, &info);
    ::CloseHandle(out);
    return works;
  }

  // The characters of the buffer's first row, `count` of them.
  std::u16string first_row(std::size_t count) const {
    std::u16string shown(count, u'\0');
    DWORD read = 0;
    EXPECT_TRUE(::ReadConsoleOutputCharacterW(buffer, reinterpret_cast<wchar_t*>(shown.data()),
                                              static_cast<DWORD>(count), COORD{0, 0}, &read));
    shown.resize(read);
    return shown;
  }

  HANDLE buffer = INVALID_HANDLE_VALUE;
  int fd = -1;
};

// The glyphs of the code page 850 table reach the console as the UTF-16 of
// the table, whatever code page the console is set to, and the cursor
// stands after them.
TEST_F(WindowsConsoleTest, UmlautsAsUtf16WhateverTheCodePage) {
  EXPECT_TRUE(platform::is_terminal(fd));
  EXPECT_TRUE(platform::takes_characters(fd));
  const UINT code_page_before = ::GetConsoleOutputCP();
  for (const UINT code_page : {437u, 850u, 1252u, 65001u}) {
    SCOPED_TRACE(code_page);
    ::SetConsoleOutputCP(code_page);  // a console that refuses one keeps its own
    // The console's text is the table's glyphs in UTF-8, left so for it.
    std::string text = runtime::cp850_to_utf8(umlauts);
    std::array<std::string, 1> as_set{text};
    EXPECT_FALSE(platform::convert_to_terminal_set(as_set).files_take_utf8);
    EXPECT_EQ(as_set[0], text);
    ASSERT_TRUE(::SetConsoleCursorPosition(buffer, COORD{0, 0}));
    ASSERT_EQ(platform::write_characters(fd, text), 0);
    EXPECT_EQ(first_row(umlauts.size()), runtime::cp850_to_utf16(umlauts));
    int row = 0, column = 0;
    ASSERT_TRUE(platform::cursor_position(fd, row, column));
    EXPECT_EQ(row, 1);
    EXPECT_EQ(column, static_cast<int>(umlauts.size()) + 1);
  }
  ::SetConsoleOutputCP(code_page_before);
  int columns = 0, rows = 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  ASSERT_TRUE(::GetConsoleScreenBufferInfo(buffer, &info));
  ASSERT_TRUE(platform::terminal_size(fd, columns, rows));
  EXPECT_EQ(columns, info.srWindow.Right - info.srWindow.Left + 1);
  EXPECT_EQ(rows, info.srWindow.Bottom - info.srWindow.Top + 1);
}

// The screen's escape sequences: the console's mode is the one before
// once they end, whether or not the console could take them.
TEST_F(WindowsConsoleTest, EscapeSequencesPutTheModeBack) {
  DWORD before = 0, during = 0, after = 0;
  ASSERT_TRUE(::GetConsoleMode(buffer, &before));
  const bool escapes = platform::start_escape_sequences(fd);
  ASSERT_TRUE(::GetConsoleMode(buffer, &during));
  EXPECT_EQ((during & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0, escapes);
  platform::end_escape_sequences(fd);
  ASSERT_TRUE(::GetConsoleMode(buffer, &after));
  EXPECT_EQ(after, before);
}

INPUT_RECORD key(WORD virtual_key, wchar_t character, bool down) {
  INPUT_RECORD event{};
  event.EventType = KEY_EVENT;
  event.Event.KeyEvent.bKeyDown = down;
  event.Event.KeyEvent.wRepeatCount = 1;
  event.Event.KeyEvent.wVirtualKeyCode = virtual_key;
  event.Event.KeyEvent.uChar.UnicodeChar = character;
  return event;
}

// The continue prompt's key: a key typed before the prompt does not count,
// nor a key let go or Shift alone; the next key pressed does. Without a key
// the wait comes back within a tenth of a second or so, to look at the marks.
TEST_F(WindowsConsoleTest, OneKeyPressedDown) {
  const HANDLE input =
      ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(input, INVALID_HANDLE_VALUE) << ::GetLastError();
  const int input_fd = platform::win32::descriptor_of(input, 3);
  DWORD written = 0;
  const INPUT_RECORD early = key('A', L'a', true);
  ASSERT_TRUE(::WriteConsoleInputW(input, &early, 1, &written));
  {
    platform::one_key_input keyboard(input_fd);
    const INPUT_RECORD events[] = {key(VK_SHIFT, 0, true), key('X', L'x', false),
                                   key('X', L'x', true)};
    ASSERT_TRUE(::WriteConsoleInputW(input, events, 3, &written));
    for (int passed = 0; passed < 2; ++passed) {
      SCOPED_TRACE(passed);
      errno = 0;
      EXPECT_EQ(keyboard.read_key(), -1);
      EXPECT_EQ(errno, EINTR);
    }
    EXPECT_EQ(keyboard.read_key(), 1);
    const ULONGLONG start = ::GetTickCount64();
    errno = 0;
    EXPECT_EQ(keyboard.read_key(), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_LT(::GetTickCount64() - start, 2000u);
    DWORD left = 1;
    ASSERT_TRUE(::GetNumberOfConsoleInputEvents(input, &left));
    EXPECT_EQ(left, 0u);
  }
  platform::close_file(input_fd);
}

// A file and a pipe are no terminal: they get the run's bytes as they are
// (code page 850), never characters.
TEST(RedirectedTest, FilesAndPipesGetTheBytes) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  const int pipe_in = platform::win32::descriptor_of(read_end, 3);
  const int pipe_out = platform::win32::descriptor_of(write_end, 3);
  const int pipe_out_again = platform::duplicate(pipe_out, 3);
  ASSERT_GE(pipe_out_again, 0);
  for (const int fd : {pipe_in, pipe_out}) {
    EXPECT_FALSE(platform::is_terminal(fd));
    EXPECT_FALSE(platform::takes_characters(fd));
    EXPECT_EQ(platform::write_characters(fd, "x"), ENOTTY);
  }
  // 2>&1: the two descriptors write to one place; the pipe's two ends do not.
  EXPECT_TRUE(platform::same_destination(pipe_out, pipe_out_again));
  EXPECT_FALSE(platform::same_destination(pipe_out, pipe_in));
  EXPECT_FALSE(platform::same_terminal(pipe_out, pipe_out_again));
  // What a redirected run writes arrives as it was written.
  std::string bytes(umlauts);
  bytes += "\r\n";
  ASSERT_EQ(platform::write(pipe_out, bytes.data(), bytes.size()),
            static_cast<long long>(bytes.size()));
  std::string got(bytes.size(), '\0');
  ASSERT_EQ(platform::read(pipe_in, got.data(), got.size()), static_cast<long long>(got.size()));
  EXPECT_EQ(got, bytes);
  for (const int fd : {pipe_in, pipe_out, pipe_out_again})
    platform::close_file(fd);
}

// `>log.txt 2>&1` as a shell of its own makes it: two handles of one file,
// opened for writing alone, write to one place; another file is another.
TEST(RedirectedTest, OneFileThroughTwoHandles) {
  wchar_t folder[MAX_PATH + 1];
  ASSERT_GT(::GetTempPathW(MAX_PATH + 1, folder), 0u);
  const std::wstring stem = std::wstring(folder) + L"urltrawl-terminal-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-";
  const auto open_for_writing = [](const std::wstring& name) {
    const HANDLE file =
        ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << ::GetLastError();
    return platform::win32::descriptor_of(file, 3);
  };
  const int log = open_for_writing(stem + L"log.txt");
  const int log_again = open_for_writing(stem + L"log.txt");
  const int other = open_for_writing(stem + L"other.txt");
  EXPECT_TRUE(platform::same_destination(log, log_again));
  EXPECT_FALSE(platform::same_destination(log, other));
  EXPECT_FALSE(platform::is_terminal(log));
  for (const int fd : {log, log_again, other})
    platform::close_file(fd);
  ::DeleteFileW((stem + L"log.txt").c_str());
  ::DeleteFileW((stem + L"other.txt").c_str());
}

// Standard output and error made one file by the shell that started the
// program (`>log.txt 2>&1`): they write to one place. The standard handles
// are the system's own here, so the case runs where the test is started
// that way (URLTRAWL_TEST_ONE_OUTPUT_FILE, which a ctest entry sets).
TEST(RedirectedTest, StandardOutputAndErrorOneFile) {
  if (!std::getenv("URLTRAWL_TEST_ONE_OUTPUT_FILE"))
    GTEST_SKIP() << "standard output and error are not made one file here";
  EXPECT_TRUE(platform::same_destination(1, 2));
  EXPECT_FALSE(platform::is_terminal(1));
}

// --urls: the list keeps what standard output was, on a descriptor of 3 or
// above that a child does not inherit, and standard output (the table's
// and the system's) becomes standard error's file.
TEST(RedirectedTest, StandardOutputMovedAside) {
  HANDLE list_read, list_write, errors_read, errors_write;
  ASSERT_TRUE(::CreatePipe(&list_read, &list_write, nullptr, 0));
  ASSERT_TRUE(::CreatePipe(&errors_read, &errors_write, nullptr, 0));
  const HANDLE system_output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  void* const output_before = platform::win32::exchange_handle(1, list_write);
  void* const errors_before = platform::win32::exchange_handle(2, errors_write);
  int error = 0;
  const int kept = platform::move_standard_output_aside(error);
  const HANDLE system_output_moved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE output_moved = static_cast<HANDLE>(platform::win32::handle_of(1));
  const long long list_written = platform::write(kept, "www.a\n", 6);
  const long long console_written = platform::write(1, "*", 1);
  DWORD kept_flags = 1;
  const bool flags_read =
      ::GetHandleInformation(static_cast<HANDLE>(platform::win32::handle_of(kept)), &kept_flags);
  // Everything back as it was before the checks, so that a failure leaves
  // the test program's own output alone.
  ::SetStdHandle(STD_OUTPUT_HANDLE, system_output);
  ::CloseHandle(static_cast<HANDLE>(platform::win32::exchange_handle(1, output_before)));
  ::CloseHandle(static_cast<HANDLE>(platform::win32::exchange_handle(2, errors_before)));
  ASSERT_GE(kept, 3) << error;
  EXPECT_EQ(system_output_moved, output_moved);
  EXPECT_TRUE(flags_read);
  EXPECT_EQ(kept_flags & HANDLE_FLAG_INHERIT, 0u);
  EXPECT_EQ(list_written, 6);
  EXPECT_EQ(console_written, 1);
  platform::close_file(kept);  // the list pipe's last writer
  std::string list(16, '\0'), console(16, '\0');
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(list_read, list.data(), 16, &got, nullptr));
  list.resize(got);
  ASSERT_TRUE(::ReadFile(errors_read, console.data(), 16, &got, nullptr));
  console.resize(got);
  EXPECT_EQ(list, "www.a\n");
  EXPECT_EQ(console, "*");
  ::CloseHandle(list_read);
  ::CloseHandle(errors_read);
}

// Runs WindowsConsoleTest's cases in this program again, as a child with a pseudo
// console of its own (80 x 25), and expects them to pass there.
TEST(PseudoConsoleTest, ConsoleCasesInAConsoleOfTheirOwn) {
  HANDLE input_read, input_write, output_read, output_write;
  ASSERT_TRUE(::CreatePipe(&input_read, &input_write, nullptr, 0));
  ASSERT_TRUE(::CreatePipe(&output_read, &output_write, nullptr, 0));
  HPCON console = nullptr;
  ASSERT_EQ(::CreatePseudoConsole(COORD{80, 25}, input_read, output_write, 0, &console), S_OK);
  ::CloseHandle(input_read);
  ::CloseHandle(output_write);
  // What the child's console shows, read as it comes: a pseudo console
  // whose output is not read stops its program.
  std::string shown;
  std::thread reader([&] {
    char bytes[4096];
    DWORD got = 0;
    while (::ReadFile(output_read, bytes, sizeof bytes, &got, nullptr) && got > 0)
      shown.append(bytes, got);
  });
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attributes(size, '\0');
  const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  ASSERT_TRUE(::InitializeProcThreadAttributeList(list, 1, 0, &size));
  ASSERT_TRUE(::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console,
                                          sizeof console, nullptr, nullptr));
  STARTUPINFOEXW start{};
  start.StartupInfo.cb = sizeof start;
  start.lpAttributeList = list;
  wchar_t program[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
  std::wstring command = L"\"" + std::wstring(program) + L"\" --gtest_filter=WindowsConsoleTest.*";
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                               EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &start.StartupInfo,
                               &child))
      << ::GetLastError();
  const DWORD waited = ::WaitForSingleObject(child.hProcess, 120 * 1000);
  DWORD status = 1;
  ::GetExitCodeProcess(child.hProcess, &status);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(child.hProcess, 1);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  ::ClosePseudoConsole(console);  // ends the reader's pipe
  reader.join();
  ::CloseHandle(output_read);
  ::CloseHandle(input_write);
  ::DeleteProcThreadAttributeList(list);
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(status, 0u) << shown;
  EXPECT_EQ(shown.find("SKIPPED"), std::string::npos) << shown;
}

}  // namespace
