// descriptors.h - the table from the descriptor numbers of platform/files.h to handles.
//
// For the other modules of src/platform/win32/ that hold a handle behind a
// descriptor (a folder's entries, a console, a pipe to a child): they take
// the handle of a descriptor here, or give a handle of theirs a descriptor
// that close_file() closes. 0, 1 and 2 are the standard handles. Private to
// src/platform/win32/. (A HANDLE is a void*; this header needs no system
// header.)
#pragma once

namespace platform::win32 {

// The handle behind `fd`; INVALID_HANDLE_VALUE with errno EBADF for a
// descriptor that is not open. The handle stays the table's.
void* handle_of(int fd);

// Gives `handle` the lowest free descriptor not below `lowest`, and the
// table the handle. Returns the descriptor.
int descriptor_of(void* handle, int lowest = 0);

// Puts `handle` behind `fd`, open or not, as dup2 puts a file on a
// descriptor, and returns the handle that `fd` had (INVALID_HANDLE_VALUE
// when none), which the caller closes.
void* exchange_handle(int fd, void* handle);

}  // namespace platform::win32
