// file_names_test.cpp (Windows) - the resolver and the absolute form of paths with drives.
#include "runtime/file_names.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/folders.h"

namespace {

// A drive's root stays the root, and a whole path and one in the current
// folder that reach one file have one absolute form (the test that a file
// is open on another channel).
TEST(FileNamesWindowsTest, DrivesAndTheCurrentFolder) {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring folder =
      std::wstring(temp, length) + L"urltrawl-names-" + std::to_wstring(::GetCurrentProcessId());
  ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring file = folder + L"\\Seite.htm";
  const HANDLE made = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  ::CloseHandle(made);
  wchar_t before[MAX_PATH + 1];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH + 1, before), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(folder.c_str()));

  const std::string whole(folder.begin(), folder.end());  // plain ASCII under wine
  EXPECT_EQ(runtime::resolve_name("C:\\"), "C:/");
  EXPECT_EQ(runtime::resolve_name("c:/"), "c:/");
  EXPECT_EQ(runtime::absolute_path(runtime::resolve_name("Seite.htm")),
            runtime::absolute_path(runtime::resolve_name(whole + "\\Seite.htm")));
  EXPECT_EQ(runtime::absolute_path(runtime::resolve_name(".\\Seite.htm")),
            runtime::absolute_path(runtime::resolve_name(whole + "/x/../Seite.htm")));
  // Letter case tells no names apart on Windows.
  EXPECT_EQ(runtime::absolute_path(runtime::resolve_name("SEITE.HTM")),
            runtime::absolute_path(runtime::resolve_name(whole + "\\seite.htm")));
  std::string opened;
  const int fd = runtime::open_existing(whole + "\\Seite.htm", platform::open_read, opened);
  EXPECT_GE(fd, 0);
  if (fd >= 0) platform::close_file(fd);

  ::SetCurrentDirectoryW(before);
  ::DeleteFileW(file.c_str());
  ::RemoveDirectoryW(folder.c_str());
}

}  // namespace
