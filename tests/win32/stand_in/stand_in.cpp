// stand_in.cpp (Windows) - a stand-in for the program in the tests of the test support.
//
// Writes what a run is given to standard output, in code page 850: each
// word of its command line as the C runtime splits it ("[word]"), its
// folder ("folder=..."), the environment variables that STAND_IN_SHOW names
// (separated by ';', "NAME=value" or "NAME unset") and how many bytes
// standard input held ("input=N"); then "done" to standard error. It sleeps
// STAND_IN_SLEEP_MS milliseconds first and ends with exit code STAND_IN_EXIT
// (0 without it); a failed write ends it with the system's error code. With
// STAND_IN_IGNORE_BREAK set, Ctrl+C does not end it.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "runtime/codepage.h"

namespace {

std::string cp850(const std::wstring& text) {
  return runtime::utf16_to_cp850(std::u16string(text.begin(), text.end())).value_or("<no cp850>");
}

void write(DWORD which, const std::string& bytes) {
  DWORD written = 0;
  if (!::WriteFile(::GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr))
    ::ExitProcess(::GetLastError());
}

// The value of `name`, or nothing when it is not set.
bool variable(const std::wstring& name, std::wstring& value) {
  value.assign(32768, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name.c_str(), value.data(), 32768);
  if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
  value.resize(length);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring value;
  // STAND_IN_IGNORE_BREAK: Ctrl+C does not end it, as a processor that takes the key as its own.
  if (variable(L"STAND_IN_IGNORE_BREAK", value)) ::SetConsoleCtrlHandler(nullptr, TRUE);
  if (variable(L"STAND_IN_SLEEP_MS", value))
    ::Sleep(static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10)));
  std::string report;
  for (int i = 1; i < argc; ++i)
    report += "[" + cp850(argv[i]) + "]\n";
  std::wstring folder(MAX_PATH, L'\0');
  folder.resize(::GetCurrentDirectoryW(MAX_PATH, folder.data()));
  report += "folder=" + cp850(folder) + "\n";
  if (variable(L"STAND_IN_SHOW", value)) {
    std::wstring names = value + L";";
    for (std::size_t at = 0, end; (end = names.find(L';', at)) != std::wstring::npos;
         at = end + 1) {
      const std::wstring name = names.substr(at, end - at);
      std::wstring shown;
      report += cp850(name) + (variable(name, shown) ? "=" + cp850(shown) : " unset") + "\n";
    }
  }
  DWORD input = 0, got = 0;
  char block[512];
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), block, sizeof block, &got, nullptr) &&
         got > 0)
    input += got;
  report += "input=" + std::to_string(input) + "\n";
  write(STD_OUTPUT_HANDLE, report);
  write(STD_ERROR_HANDLE, "done\n");
  return variable(L"STAND_IN_EXIT", value) ? std::wcstol(value.c_str(), nullptr, 10) : 0;
}
