// work_files_test.cpp (Windows) - the run's work files and channels over the descriptor table:
// created anew over a file still open, a read-only result refused, the lock of the folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "runtime/channels.h"
#include "runtime/errors.h"
#include "runtime/work_file.h"
#include "support/raised_by.h"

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
    path = std::string(temp, length) + "urltrawl-work-" + std::to_string(::GetCurrentProcessId()) +
           "-" + std::to_string(::GetTickCount64());
    EXPECT_TRUE(::CreateDirectoryA(path.c_str(), nullptr)) << ::GetLastError();
    EXPECT_TRUE(::SetCurrentDirectoryA(path.c_str()));
  }
  ~in_scratch_folder() {
    ::SetCurrentDirectoryA(saved);
    WIN32_FIND_DATAA entry;
    const HANDLE find = ::FindFirstFileA((path + "\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = path + "\\" + entry.cFileName;
        ::SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileA(name.c_str());
      } while (::FindNextFileA(find, &entry));
      ::FindClose(find);
    }
    ::RemoveDirectoryA(path.c_str());
  }
};

std::string read_whole(const char* name) {
  runtime::opened_work_file opened;
  if (runtime::try_open_work_file(name, opened) != 0) return "(refused)";
  char bytes[256];
  const long long got = platform::read(opened.fd.get(), bytes, sizeof bytes);
  return got < 0 ? "(failed)" : std::string(bytes, static_cast<std::size_t>(got));
}

TEST(WorkFilesWindowsTest, AWorkFileIsCreatedAnewWhileItsOldSelfIsStillOpen) {
  const in_scratch_folder folder;
  runtime::opened_work_file first;
  ASSERT_EQ(runtime::try_create_work_file("URLTRAWL.dir", 0600, runtime::work_file_access::write,
                                          first),
            0);
  ASSERT_EQ(runtime::write_all(first.fd.get(), "old"), 0);
  runtime::opened_work_file reader;
  ASSERT_EQ(runtime::try_open_work_file("urltrawl.DIR", reader), 0);
  // The second run of a command over the same name: the old file is
  // removed while both descriptors still hold it.
  runtime::opened_work_file second;
  ASSERT_EQ(runtime::try_create_work_file("URLTRAWL.dir", 0600, runtime::work_file_access::write,
                                          second),
            0);
  ASSERT_EQ(runtime::write_all(second.fd.get(), "new"), 0);
  char bytes[8];
  EXPECT_EQ(platform::read(reader.fd.get(), bytes, sizeof bytes), 3);
  EXPECT_EQ(std::string(bytes, 3), "old");
  EXPECT_EQ(read_whole("URLTRAWL.dir"), "new");
}

TEST(WorkFilesWindowsTest, AReadOnlyResultIsRefusedAndKept) {
  const in_scratch_folder folder;
  {
    runtime::opened_work_file result;
    ASSERT_EQ(runtime::try_create_work_file("urltrawl.cgp", 0644, runtime::work_file_access::write,
                                            result),
              0);
    ASSERT_EQ(runtime::write_all(result.fd.get(), "kept"), 0);
  }
  ASSERT_TRUE(::SetFileAttributesA("urltrawl.cgp", FILE_ATTRIBUTE_READONLY));
  runtime::opened_work_file again;
  EXPECT_EQ(runtime::try_create_work_file("URLTRAWL.CGP", 0644, runtime::work_file_access::write,
                                          again),
            runtime::path_file_access_error);
  EXPECT_EQ(read_whole("urltrawl.cgp"), "kept");
}

TEST(WorkFilesWindowsTest, ChannelsWriteDeleteAndRefuseWhatIsOpen) {
  const in_scratch_folder folder;
  runtime::open_channel("O", 1, "URLTRAWL.dum");
  runtime::write_channel_bytes(1, "www.example.com\r\n");
  EXPECT_EQ(test_support::raised_by([] { runtime::delete_file("URLTRAWL.*"); }),
            runtime::file_already_open);
  runtime::close_channels({1});
  EXPECT_EQ(read_whole("URLTRAWL.dum"), "www.example.com\r\n");
  runtime::delete_file("urltrawl.*");
  EXPECT_EQ(read_whole("URLTRAWL.dum"), "(refused)");
}

}  // namespace
