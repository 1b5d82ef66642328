// process.cpp - the Windows process: missing standard handles on NUL, the process id, ExitProcess.
#include "platform/process.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/marks.h"
#include "platform/win32/last_error.h"
#include "runtime/codepage.h"

namespace platform {

void open_closed_standard_descriptors() {
  const DWORD standard_handles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int standard = 0; standard <= 2; ++standard) {
    const HANDLE held = GetStdHandle(standard_handles[standard]);
    if (held != nullptr && held != INVALID_HANDLE_VALUE) continue;
    // Not inherited by the programs the run starts: they get the standard
    // handles passed on explicitly.
    const HANDLE null_device =
        CreateFileW(L"NUL", standard == 0 ? GENERIC_READ : GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (null_device != INVALID_HANDLE_VALUE) SetStdHandle(standard_handles[standard], null_device);
  }
}

bool command_line_text(std::u16string& text) {
  const wchar_t* line = GetCommandLineW();
  if (line == nullptr) {
    text.clear();
    return true;
  }
  // The program's name: up to the closing quote when it begins with one,
  // else up to the first blank or tab, as the system's own parsing takes it.
  const wchar_t* at = line;
  if (*at == L'"') {
    ++at;
    while (*at != L'\0' && *at != L'"')
      ++at;
    if (*at == L'"') ++at;
  } else {
    while (*at != L'\0' && *at != L' ' && *at != L'\t')
      ++at;
  }
  text.clear();
  for (; *at != L'\0'; ++at)
    text.push_back(static_cast<char16_t>(*at));
  return true;
}

unsigned long process_id() {
  return GetCurrentProcessId();
}

void exit_now(int status) {
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(status));
}

namespace {

// A failure ended by Ctrl+C, as the system gives it a console program.
constexpr DWORD ended_by_ctrl_c = 0xC000013AUL;  // STATUS_CONTROL_C_EXIT

std::wstring wide(std::string_view cp850) {
  const std::u16string utf16 = runtime::cp850_to_utf16(cp850);
  return std::wstring(utf16.begin(), utf16.end());
}

}  // namespace

const char* outside_processor_variable() {
  return "URLTRAWL_COMSPEC";
}

bool environment_value(const char* name, std::string& value) {
  const std::wstring wide_name = wide(name);
  // The system matches the name whatever the case of its letters.
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return false;
  std::wstring found(size, L'\0');
  size = GetEnvironmentVariableW(wide_name.c_str(), found.data(), size);
  if (size >= found.size()) return false;  // changed between the two calls
  found.resize(size);
  std::u16string utf16(found.begin(), found.end());
  value.clear();
  for (const char16_t unit : utf16) {
    const auto in_cp850 = runtime::utf16_to_cp850(std::u16string_view(&unit, 1));
    value += in_cp850 ? *in_cp850 : std::string("?");
  }
  return true;
}

bool absolute_path(std::string_view path) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
  const bool drive_letter =
      path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return drive_letter && path[1] == ':' && separator(path[2]);
}

program_state examine_program(const std::string& program, int& error) {
  const DWORD attributes = GetFileAttributesW(wide(program).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = win32::errno_of_last_error(GetLastError());
    return error == ENOENT || error == ENOTDIR ? program_state::missing
                                               : program_state::unreachable;
  }
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
    return program_state::not_a_file;
  return program_state::startable;
}

int start_processor(const std::string& program, std::string_view command_text, unsigned,
                    child_process& child) {
  const std::wstring application = wide(program);
  // The program's own name first, quoted, as the system's parsing of it
  // expects; then the command text as it is, for the processor to parse.
  std::wstring command_line = L"\"" + application + L"\" /C " + wide(command_text);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  // Handles are inherited so that the standard ones reach it; the run's
  // own files are opened without inheritance.
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                      nullptr, nullptr, &startup, &started))
    return win32::errno_of_last_error(GetLastError());
  CloseHandle(started.hThread);
  child = child_process{reinterpret_cast<std::intptr_t>(started.hProcess), false};
  return 0;
}

int wait_for_child(child_process& child, bool block) {
  const HANDLE process = reinterpret_cast<HANDLE>(child.id);
  if (process == nullptr) return 1;  // seen to end before
  // A wait for a process is no I/O that a cancel ends: it looks at the
  // marks every 100 ms instead, as the nudges would interrupt it.
  for (;;) {
    const DWORD waited = WaitForSingleObject(process, block ? 100 : 0);
    if (waited == WAIT_OBJECT_0) break;
    if (waited != WAIT_TIMEOUT) {
      errno = win32::errno_of_last_error(GetLastError());
      return -1;
    }
    if (!block) return 0;
    if (break_mark.load() != 0 || termination_mark.load() != 0) {
      errno = EINTR;
      return -1;
    }
  }
  DWORD code = 0;
  child.ended_by_break = GetExitCodeProcess(process, &code) && code == ended_by_ctrl_c;
  CloseHandle(process);
  child.id = 0;
  return 1;
}

void signal_child(const child_process& child, int signal_number) {
  const HANDLE process = reinterpret_cast<HANDLE>(child.id);
  if (process != nullptr) (void)TerminateProcess(process, 128 + static_cast<UINT>(signal_number));
}

}  // namespace platform
