// beneath.h - opening what a listing found again, without following what another user may have
// turned.
//
// A listing names a file by the folder it was found in and its name there.
// Between the listing and the read, anyone who may write a folder on the
// way can swap a part of that path for a symbolic link to somewhere else;
// opening the path string again would then read what the link points at,
// with the rights of the run. These opens follow no link below a folder
// that is already open, so each part is the entry of that name, and the
// caller checks the identity of the folder reached against the listing's.
#pragma once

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
// symbolic link (on Windows no junction either) is followed on the way, not
// even in the last part; one there fails with ELOOP. Takes the whole path
// in one call where the system can (platform::open_folder_beneath_at_once),
// else (and for a path longer than it takes at once) one open without
// following a link for each part, so any depth is reached. Returns the
// descriptor, empty with errno set.
owned_fd open_folder_beneath(owned_fd top, std::string_view below);

// The same beneath `top`, which stays open and the caller's.
owned_fd open_folder_beneath(int top, std::string_view below);

// Opens the entry `name` of the open folder `folder` with `flags`. An
// entry that is a symbolic link is followed only where the system's links
// are followed at all (platform::links_followed: not on Windows) and
// `may_follow(owner)` allows its owner; the owner looked at is the owner of
// the link that is then read, also when the entry is swapped meanwhile. A
// link refused fails with ELOOP and sets `link_refused`. Returns the
// descriptor, empty with errno set.
owned_fd open_in_folder(int folder, const char* name, platform::open_flags flags,
                        bool (*may_follow)(platform::file_owner owner), bool& link_refused);

}  // namespace runtime
