// last_error.cpp - the Windows failures and the errno values they stand for.
#include "platform/win32/last_error.h"

#include <windows.h>

#include <array>
#include <cerrno>

namespace platform::win32 {

namespace {

struct last_error_row {
  DWORD last_error;
  int error;
};

// clang-format off
constexpr std::array<last_error_row, 29> last_error_table{{
  {ERROR_FILE_NOT_FOUND,          ENOENT},
  {ERROR_PATH_NOT_FOUND,          ENOTDIR},       // a folder on the way is missing
  {ERROR_DIRECTORY,               ENOTDIR},
  {ERROR_INVALID_NAME,            ENAMETOOLONG},  // a name the file system cannot hold: 64
  {ERROR_BAD_PATHNAME,            ENAMETOOLONG},
  {ERROR_FILENAME_EXCED_RANGE,    ENAMETOOLONG},
  {ERROR_ACCESS_DENIED,           EACCES},
  {ERROR_CANT_ACCESS_FILE,        EACCES},
  {ERROR_SHARING_VIOLATION,       EBUSY},         // another handle does not share: 70
  {ERROR_LOCK_VIOLATION,          EBUSY},
  {ERROR_WRITE_PROTECT,           EROFS},
  {ERROR_HANDLE_DISK_FULL,        ENOSPC},
  {ERROR_DISK_FULL,               ENOSPC},
  {1295,                          ENOSPC},        // ERROR_DISK_QUOTA_EXCEEDED, not in mingw-w64's headers
  {ERROR_FILE_TOO_LARGE,          EFBIG},
  {ERROR_FILE_EXISTS,             EEXIST},
  {ERROR_ALREADY_EXISTS,          EEXIST},
  {ERROR_BROKEN_PIPE,             EPIPE},
  {ERROR_NO_DATA,                 EPIPE},         // a pipe whose reader has gone
  {ERROR_OPERATION_ABORTED,       EINTR},         // a call cancelled after a break
  {ERROR_NOT_ENOUGH_MEMORY,       ENOMEM},
  {ERROR_OUTOFMEMORY,             ENOMEM},
  {ERROR_TOO_MANY_OPEN_FILES,     EMFILE},
  {ERROR_INVALID_HANDLE,          EBADF},
  {ERROR_CANT_RESOLVE_FILENAME,   ELOOP},         // links that lead round in a circle
  {ERROR_CRC,                     EIO},
  {ERROR_READ_FAULT,              EIO},
  {ERROR_WRITE_FAULT,             EIO},
  {ERROR_IO_DEVICE,               EIO},
}};
// clang-format on

}  // namespace

int errno_of_last_error(unsigned long last_error) {
  for (const last_error_row& row : last_error_table)
    if (row.last_error == last_error) return row.error;
  return EINVAL;
}

}  // namespace platform::win32
