// process.cpp - the Windows process: missing standard handles on NUL, the process id, ExitProcess.
#include "platform/process.h"

#include <windows.h>

#include <cstdio>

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

}  // namespace platform
