// system_files_test.cpp (Windows) - the runtime's files over the descriptor table: scratch files,
// writes and reads at an offset, the room on the disk.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "runtime/system.h"

namespace {

// Runs the test in a folder of its own in the temporary folder, the current
// folder meanwhile; the folder and what it holds go at the end.
struct in_scratch_folder {
  std::string path;
  char saved[MAX_PATH + 1];
  in_scratch_folder() {
    ::GetCurrentDirectoryA(sizeof saved, saved);
    char temp[MAX_PATH + 1];
    const DWORD length = ::GetTempPathA(MAX_PATH + 1, temp);
    path = std::string(temp, length) + "urltrawl-system-" + std::to_string(::GetCurrentProcessId());
    EXPECT_TRUE(::CreateDirectoryA(path.c_str(), nullptr)) << ::GetLastError();
    EXPECT_TRUE(::SetCurrentDirectoryA(path.c_str()));
  }
  ~in_scratch_folder() {
    ::SetCurrentDirectoryA(saved);
    WIN32_FIND_DATAA entry;
    const HANDLE find = ::FindFirstFileA((path + "\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        ::DeleteFileA((path + "\\" + entry.cFileName).c_str());
      } while (::FindNextFileA(find, &entry));
      ::FindClose(find);
    }
    ::RemoveDirectoryA(path.c_str());
  }
  // The number of entries in the folder, "." and ".." left out.
  int entries() const {
    int count = 0;
    WIN32_FIND_DATAA entry;
    const HANDLE find = ::FindFirstFileA((path + "\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return -1;
    do {
      const std::string name = entry.cFileName;
      if (name != "." && name != "..") ++count;
    } while (::FindNextFileA(find, &entry));
    ::FindClose(find);
    return count;
  }
};

TEST(SystemFilesWindowsTest, AScratchFileIsTheRunsAloneAndGoesWithItsDescriptor) {
  const in_scratch_folder folder;
  int error = 0;
  runtime::owned_fd scratch = runtime::create_scratch_file(error);
  ASSERT_TRUE(scratch) << error;
  EXPECT_EQ(runtime::write_all(scratch.get(), "www.scratch.example"), 0);
  char bytes[8];
  EXPECT_EQ(runtime::read_all_at(scratch.get(), 4, bytes, 7), 7);
  EXPECT_EQ(std::string(bytes, 7), "scratch");
  // Its name is there while it is open, and nobody opens it meanwhile.
  ASSERT_EQ(folder.entries(), 1);
  WIN32_FIND_DATAA entry;
  const HANDLE find = ::FindFirstFileA((folder.path + "\\URLTRAWL.*.tmp").c_str(), &entry);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  ::FindClose(find);
  const HANDLE other = ::CreateFileA(entry.cFileName, GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(scratch.close(), 0);
  EXPECT_EQ(folder.entries(), 0);
}

TEST(SystemFilesWindowsTest, RoomOnTheDiskAndTheWritableFolder) {
  const in_scratch_folder folder;
  runtime::disk_room room;
  EXPECT_TRUE(runtime::room_for(room, platform::current_folder, 1));
  EXPECT_GT(room.block, 0u);
  runtime::owned_fd file = runtime::open_file(
      "room.htm", platform::open_write | platform::open_create | platform::open_exclusive);
  ASSERT_TRUE(file) << errno;
  runtime::disk_room of_file;
  EXPECT_TRUE(runtime::room_for(of_file, file.get(), 1));
  EXPECT_EQ(of_file.block, room.block);
  EXPECT_TRUE(runtime::current_folder_writable());
  EXPECT_EQ(runtime::longest_writable_file(), UINT64_MAX);
}

}  // namespace
