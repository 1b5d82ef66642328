// last_error.h - a Windows failure as the errno value that the errno table knows.
//
// The Windows side of the platform layer answers with errno values, as the
// POSIX side does, so that the one errno table (runtime/errno_table.cpp)
// decides the error number on both. Private to src/platform/win32/.
#pragma once

namespace platform::win32 {

// Returns the errno value for `last_error`, a code of GetLastError(): a
// missing file ENOENT, a missing folder on the way ENOTDIR (so an input
// open gives 76 without a second look), a refused access EACCES, a sharing
// or lock refusal EBUSY, a full disk or quota ENOSPC, a cancelled call EINTR,
// and so on; EINVAL for a code that no row names.
int errno_of_last_error(unsigned long last_error);

}  // namespace platform::win32
