// process.cpp - the Windows process: missing standard handles on NUL, the process id, its end.
#include "platform/process.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/marks.h"
#include "platform/win32/command_line.h"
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

namespace win32 {

std::u16string text_after_program_name(const wchar_t* line) {
  if (line == nullptr) return {};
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
  std::u16string text;
  for (; *at != L'\0'; ++at)
    text.push_back(static_cast<char16_t>(*at));
  return text;
}

}  // namespace win32

bool command_line_text(std::u16string& text) {
  text = win32::text_after_program_name(GetCommandLineW());
  return true;
}

unsigned long process_id() {
  return GetCurrentProcessId();
}

void exit_now(int status) {
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));  // not reached: the process has ended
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

  // The child inherits the three standard handles and nothing else, as
  // under POSIX every other descriptor is closed on exec: each is passed as
  // an inheritable copy of its own, and only those copies are listed.
  const DWORD standard_handles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE passed[3] = {nullptr, nullptr, nullptr};
  HANDLE listed[3];
  DWORD listed_count = 0;
  const HANDLE self = GetCurrentProcess();
  for (int standard = 0; standard < 3; ++standard) {
    const HANDLE held = GetStdHandle(standard_handles[standard]);
    if (held == nullptr || held == INVALID_HANDLE_VALUE) continue;
    HANDLE copy = nullptr;
    if (DuplicateHandle(self, held, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      passed[standard] = copy;
      listed[listed_count++] = copy;
    }
  }
  const auto close_copies = [&] {
    for (const HANDLE copy : passed)
      if (copy) CloseHandle(copy);
  };

  SIZE_T list_size = 0;
  (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<std::uint64_t> list_room((list_size + 7) / 8 + 1);
  const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_room.data());
  if (list_size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
    const int error = win32::errno_of_last_error(GetLastError());
    close_copies();
    return error;
  }
  const bool handles_listed =
      listed_count == 0 || UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                     listed, listed_count * sizeof(HANDLE),
                                                     nullptr, nullptr);
  if (!handles_listed) {
    const int error = win32::errno_of_last_error(GetLastError());
    DeleteProcThreadAttributeList(list);
    close_copies();
    return error;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = passed[0];
  startup.StartupInfo.hStdOutput = passed[1];
  startup.StartupInfo.hStdError = passed[2];
  startup.lpAttributeList = list;
  PROCESS_INFORMATION started{};
  const BOOL made = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                                   listed_count > 0, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                   nullptr, &startup.StartupInfo, &started);
  const int error = made ? 0 : win32::errno_of_last_error(GetLastError());
  DeleteProcThreadAttributeList(list);
  close_copies();
  if (!made) return error;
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
