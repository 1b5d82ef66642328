// build_folder.h - test support on Windows: the programs the build put beside the tests, and files' bytes.
#pragma once

#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

namespace win32_test {

// The folder of the test program, where the build puts urltrawl.exe and the stand-in.
inline std::wstring build_folder() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/"));
}

// The bytes of the file `path`; "<missing>" when it cannot be read.
inline std::string bytes_of(const std::wstring& path) {
  std::ifstream file(path.c_str(), std::ios::binary);
  if (!file) return "<missing>";
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

}  // namespace win32_test
