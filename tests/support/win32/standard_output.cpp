// standard_output.cpp (Windows) - test support: standard output on a temporary file for a while.
//
// Descriptors 1 and 2 are the platform layer's: its table takes the file's
// handle in place of the standard one, and the process's standard handle follows.
#include "support/standard_output.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/win32/descriptors.h"
#include "support/run_program.h"

namespace test_support {

std::string output_of(int descriptor, const std::function<void()>& body) {
  const DWORD which = descriptor == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  const temp_dir dir;
  const std::wstring path = (path_of(dir.path) / L"stdout").native();
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "CreateFileW: error " << ::GetLastError();
    return {};
  }
  const HANDLE standard = ::GetStdHandle(which);
  void* const before = platform::win32::exchange_handle(descriptor, file);
  ::SetStdHandle(which, file);
  body();
  ::SetStdHandle(which, standard);
  ::CloseHandle(static_cast<HANDLE>(platform::win32::exchange_handle(descriptor, before)));
  return read_file(dir.path, "stdout");
}

}  // namespace test_support
