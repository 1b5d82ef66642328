// junction.h (Windows) - test support: a junction made as another user could make one.
#pragma once

#include <windows.h>

#include <cstring>
#include <string>

namespace test_support {

// Makes `link` a junction to the folder `target` (a whole path); false where
// the system cannot.
inline bool make_junction(const std::wstring& link, const std::wstring& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  const HANDLE folder =
      ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  // A mount point's reparse data: the substitute name (an NT path) and the
  // print name, one after the other, each ended with a NUL.
  const std::wstring substitute = L"\\??\\" + target;
  struct mount_point {
    DWORD tag;
    WORD data_length, reserved;
    WORD substitute_offset, substitute_length, print_offset, print_length;
    WCHAR names[1024];
  } data{};
  data.tag = IO_REPARSE_TAG_MOUNT_POINT;
  data.substitute_length = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
  data.print_offset = static_cast<WORD>(data.substitute_length + sizeof(WCHAR));
  data.print_length = static_cast<WORD>(target.size() * sizeof(WCHAR));
  std::memcpy(data.names, substitute.data(), data.substitute_length);
  std::memcpy(data.names + substitute.size() + 1, target.data(), data.print_length);
  data.data_length = static_cast<WORD>(8 + data.print_offset + data.print_length + sizeof(WCHAR));
  DWORD returned = 0;
  const bool made = ::DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, &data, 8 + data.data_length,
                                      nullptr, 0, &returned, nullptr);
  ::CloseHandle(folder);
  return made;
}

}  // namespace test_support
