// beneath.h - opening what a listing found again, without following what another user may have turned.
//
// A listing names a file by the folder it was found in and its name there.
// Between the listing and the read, anyone who may write a folder on the
// way can swap a part of that path for a symbolic link to somewhere else;
// opening the path string again would then read what the link points at,
// with the rights of the run. These opens follow no link below a folder
// that is already open, so each part is the entry of that name, and the
// caller checks the identity of the folder reached against the listing's.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "platform/files.h"
#include "runtime/system.h"

namespace runtime {

// The identity of a file or folder: its device and inode, as fstat gives them.
using file_identity = platform::file_identity;

// Returns the identity of the open `fd`; false with errno when fstat fails.
bool identity_of(int fd, file_identity& identity);

// Opens, for reading its entries, the folder `below` beneath the open
// folder `top`, which it takes over and closes as soon as it is not needed
// (so that at most two descriptors are held at a time): parts separated by
// "/", none of them "." or ".." (an empty `below` gives `top` itself). No
// symbolic link is followed on the way, not
// even in the last part; one there fails with ELOOP. Uses openat2 with
// RESOLVE_NO_SYMLINKS where the kernel has it, else (and for a path longer
// than the kernel takes at once) one openat with O_NOFOLLOW for each part,
// so any depth is reached. Returns the descriptor, empty with errno set.
owned_fd open_folder_beneath(owned_fd top, std::string_view below);

// The same beneath `top`, which stays open and the caller's.
owned_fd open_folder_beneath(int top, std::string_view below);

// Opens the entry `name` of the open folder `folder` with `flags`
// (O_CLOEXEC is added). An entry that is a symbolic link is followed only
// when `may_follow(owner)` allows its owner; the owner looked at is the
// owner of the link that is then read, also when the entry is swapped
// meanwhile. A link refused fails with ELOOP and sets `link_refused`.
// Returns the descriptor, empty with errno set.
owned_fd open_in_folder(int folder, const char* name, int flags, bool (*may_follow)(uid_t owner),
                        bool& link_refused);

}  // namespace runtime
