// last_error_test.cpp (Windows) - real failures of the system through errno to their error numbers.
#include "platform/win32/last_error.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "runtime/system.h"
#include "win32/scratch_folder.h"

using runtime::error_number_of;
using runtime::system_operation;

namespace {

using win32_test::scratch_folder;

// Opens `path` as the Windows side will: the given access and sharing.
HANDLE open(const std::wstring& path, DWORD access, DWORD sharing, DWORD disposition) {
  return ::CreateFileW(path.c_str(), access, sharing, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int last_errno() {
  return platform::win32::errno_of_last_error(::GetLastError());
}

TEST(LastErrorWindowsTest, MissingFileAndMissingFolder) {
  const scratch_folder folder;
  EXPECT_EQ(open(folder / L"missing.htm", GENERIC_READ, share_all, OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(error_number_of(last_errno(), system_operation::input_open), 53);
  EXPECT_EQ(open(folder / L"missing\\page.htm", GENERIC_READ, share_all, OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(error_number_of(last_errno(), system_operation::input_open), 76);
  EXPECT_EQ(open(folder / L"missing\\out.txt", GENERIC_WRITE, share_all, CREATE_ALWAYS),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(error_number_of(last_errno(), system_operation::output_open), 76);
}

TEST(LastErrorWindowsTest, CreateNewOverAnExistingName) {
  const scratch_folder folder;
  const HANDLE first = open(folder / L"work.tmp", GENERIC_WRITE, share_all, CREATE_NEW);
  ASSERT_NE(first, INVALID_HANDLE_VALUE) << ::GetLastError();
  EXPECT_EQ(open(folder / L"work.tmp", GENERIC_WRITE, share_all, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(last_errno(), EEXIST);
  ::CloseHandle(first);
}

// A file that another handle holds without sharing cannot be opened or
// deleted: 70, as a lock refuses it on Linux. Held with delete sharing, the
// file can be deleted while it is open.
TEST(LastErrorWindowsTest, SharingViolationGives70) {
  const scratch_folder folder;
  const HANDLE held = open(folder / L"held.htm", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << ::GetLastError();
  EXPECT_EQ(open(folder / L"held.htm", GENERIC_READ, share_all, OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(error_number_of(last_errno(), system_operation::input_open), 70);
  EXPECT_FALSE(::DeleteFileW((folder / L"held.htm").c_str()));
  EXPECT_EQ(error_number_of(last_errno(), system_operation::remove), 70);
  ::CloseHandle(held);

  const HANDLE shared = open(folder / L"shared.htm", GENERIC_READ, share_all, CREATE_NEW);
  ASSERT_NE(shared, INVALID_HANDLE_VALUE) << ::GetLastError();
  EXPECT_TRUE(::DeleteFileW((folder / L"shared.htm").c_str())) << ::GetLastError();
  ::CloseHandle(shared);
}

TEST(LastErrorWindowsTest, LockHeldByAnotherHandleGives70) {
  const scratch_folder folder;
  const HANDLE first = open(folder / L"lock", GENERIC_READ | GENERIC_WRITE, share_all, CREATE_NEW);
  ASSERT_NE(first, INVALID_HANDLE_VALUE) << ::GetLastError();
  const HANDLE second =
      open(folder / L"lock", GENERIC_READ | GENERIC_WRITE, share_all, OPEN_EXISTING);
  ASSERT_NE(second, INVALID_HANDLE_VALUE) << ::GetLastError();
  OVERLAPPED at{};
  ASSERT_TRUE(
      ::LockFileEx(first, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
      << ::GetLastError();
  OVERLAPPED again{};
  EXPECT_FALSE(
      ::LockFileEx(second, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &again));
  EXPECT_EQ(error_number_of(last_errno(), system_operation::record_open), 70);
  ::CloseHandle(second);
  ::CloseHandle(first);
}

// (An open for writing of a read-only file is refused by Windows too, but
// wine run as root, as CI runs it, lets it through.)
TEST(LastErrorWindowsTest, ReadOnlyFileRefusesItsDeletion) {
  const scratch_folder folder;
  const HANDLE made = open(folder / L"urltrawl.cgp", GENERIC_WRITE, share_all, CREATE_NEW);
  ASSERT_NE(made, INVALID_HANDLE_VALUE) << ::GetLastError();
  ::CloseHandle(made);
  ASSERT_TRUE(::SetFileAttributesW((folder / L"urltrawl.cgp").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(::DeleteFileW((folder / L"urltrawl.cgp").c_str()));
  EXPECT_EQ(error_number_of(last_errno(), system_operation::remove), 75);
}

TEST(LastErrorWindowsTest, PipeWithoutItsReaderIsEpipe) {
  HANDLE reader = nullptr, writer = nullptr;
  ASSERT_TRUE(::CreatePipe(&reader, &writer, nullptr, 0)) << ::GetLastError();
  ::CloseHandle(reader);
  DWORD written = 0;
  EXPECT_FALSE(::WriteFile(writer, "x", 1, &written, nullptr));
  EXPECT_EQ(last_errno(), EPIPE);
  ::CloseHandle(writer);
}

// The failures a test cannot make here (a full disk, a write-protected
// medium, a cancelled read) and one that no row names.
TEST(LastErrorWindowsTest, Table) {
  struct row {
    unsigned long last_error;
    int error;
  } rows[] = {
      {ERROR_DISK_FULL, ENOSPC},
      {ERROR_HANDLE_DISK_FULL, ENOSPC},
      {1295, ENOSPC},
      {ERROR_WRITE_PROTECT, EROFS},
      {ERROR_OPERATION_ABORTED, EINTR},
      {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
      {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
      {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
      {ERROR_CRC, EIO},
      {ERROR_NOT_SUPPORTED, EINVAL},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.last_error);
    EXPECT_EQ(platform::win32::errno_of_last_error(r.last_error), r.error);
  }
}

}  // namespace
