// system_files_test.cpp (Windows) - the runtime's files over the descriptor table: scratch files,
// writes and reads at an offset, the room on the disk.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "runtime/system.h"
#include "win32/scratch_folder.h"

namespace {

using in_scratch_folder = win32_test::current_byte_scratch_folder;

// The number of entries in `folder`, "." and ".." left out.
int entries_in(const std::string& folder) {
  int count = 0;
  WIN32_FIND_DATAA entry;
  const HANDLE find = ::FindFirstFileA((folder + "\\*").c_str(), &entry);
  // An existing folder without entries still matches its own "." and gives 0, so -1 means that the
  // search itself failed.
  if (find == INVALID_HANDLE_VALUE) return -1;
  do {
    const std::string name = entry.cFileName;
    if (name != "." && name != "..") ++count;
  } while (::FindNextFileA(find, &entry));
  ::FindClose(find);
  return count;
}

TEST(SystemFilesWindowsTest, AScratchFileIsTheRunsAloneAndGoesWithItsDescriptor) {
  // The folder is made the current one and starts out empty, so the entry counts below see only
  // what the test makes.
  const in_scratch_folder folder;
  int error = 0;
  runtime::owned_fd scratch = runtime::create_scratch_file(error);
  ASSERT_TRUE(scratch) << error;
  EXPECT_EQ(runtime::write_all(scratch.get(), "www.scratch.example"), 0);
  char bytes[8];
  EXPECT_EQ(runtime::read_all_at(scratch.get(), 4, bytes, 7), 7);
  // The length is passed because nothing ends the bytes with a null.
  EXPECT_EQ(std::string(bytes, 7), "scratch");
  // Its name is there while it is open, and nobody opens it meanwhile.
  ASSERT_EQ(entries_in(folder.path), 1);
  WIN32_FIND_DATAA entry;
  const HANDLE find = ::FindFirstFileA((folder.path + "\\URLTRAWL.*.tmp").c_str(), &entry);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  ::FindClose(find);
  // The bare name resolves against the current folder. This open shares everything, so a sharing
  // violation can only come from how the scratch file's own handle was opened.
  const HANDLE other = ::CreateFileA(entry.cFileName, GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(scratch.close(), 0);
  EXPECT_EQ(entries_in(folder.path), 0);
}

TEST(SystemFilesWindowsTest, RoomOnTheDiskAndTheWritableFolder) {
  const in_scratch_folder folder;
  runtime::disk_room room;
  EXPECT_TRUE(runtime::room_for(room, platform::current_folder, 1));
  EXPECT_GT(room.block, 0u);
  // Declared after the folder, the descriptor's owner is destroyed before the folder's tree is
  // removed.
  runtime::owned_fd file = runtime::open_file(
      "room.htm", platform::open_write | platform::open_create | platform::open_exclusive);
  ASSERT_TRUE(file) << errno;
  runtime::disk_room of_file;
  EXPECT_TRUE(runtime::room_for(of_file, file.get(), 1));
  // Path and descriptor lead to the same volume, so both queries must report one block size; the
  // second starts from a fresh disk_room, not from the first one's result.
  EXPECT_EQ(of_file.block, room.block);
  EXPECT_TRUE(runtime::current_folder_writable());
  EXPECT_EQ(runtime::longest_writable_file(), UINT64_MAX);
}

}  // namespace
