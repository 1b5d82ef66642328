// scratch_folder.h - test support on Windows: a folder of the test's own in the temporary folder.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace win32_test {

// Removes everything below `folder` and the folder itself, read-only files
// too. A junction or link goes as itself: what it points at stays.
inline void remove_tree(const std::wstring& folder) {
  WIN32_FIND_DATAW entry;
  const HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring whole = folder + L"\\" + name;
      ::SetFileAttributesW(whole.c_str(), FILE_ATTRIBUTE_NORMAL);
      const bool link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if (!link && (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        remove_tree(whole);
      else if (!::DeleteFileW(whole.c_str()))
        ::RemoveDirectoryW(whole.c_str());
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(folder.c_str());
}

// A new folder in the temporary folder, named by the process, the clock and
// a count (two folders made within one tick of the clock).
inline std::wstring make_scratch_path() {
  static std::atomic<unsigned> made{0};
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring path = std::wstring(temp, length) + L"urltrawl-test-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(made++);
  if (!::CreateDirectoryW(path.c_str(), nullptr)) ADD_FAILURE() << ::GetLastError();
  return path;
}

// A folder of the test's own, removed with what it holds at the end.
struct scratch_folder {
  std::wstring path = make_scratch_path();
  scratch_folder() = default;
  scratch_folder(const scratch_folder&) = delete;
  scratch_folder& operator=(const scratch_folder&) = delete;
  ~scratch_folder() { remove_tree(path); }
  std::wstring operator/(const std::wstring& name) const { return path + L"\\" + name; }
};

// The same with its path as bytes, for the calls that take code page 850
// names: the temporary folder's path is plain ASCII (under wine
// C:\users\NAME\Temp), so its bytes are its characters.
struct byte_scratch_folder {
  scratch_folder folder;
  std::string path = std::string(folder.path.begin(), folder.path.end());
  std::string operator/(const char* name) const { return path + "\\" + name; }
};

// A scratch folder that is the current folder while it lives.
template <typename Folder>
struct current_scratch : Folder {
  wchar_t before[MAX_PATH + 1] = {};
  current_scratch() {
    ::GetCurrentDirectoryW(MAX_PATH + 1, before);
    const std::wstring wide(Folder::path.begin(), Folder::path.end());
    if (!::SetCurrentDirectoryW(wide.c_str())) ADD_FAILURE() << ::GetLastError();
  }
  ~current_scratch() { ::SetCurrentDirectoryW(before); }
};
using current_scratch_folder = current_scratch<scratch_folder>;
using current_byte_scratch_folder = current_scratch<byte_scratch_folder>;

}  // namespace win32_test
