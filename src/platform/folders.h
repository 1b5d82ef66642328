// folders.h - reading a folder's entries from its descriptor, opening beneath it, its name.
//
// A folder is read in blocks of the system's own entries, as one call gives
// them (getdents64 on Linux; GetFileInformationByHandleEx with
// FileIdBothDirectoryInfo on Windows), and a block is taken apart entry by
// entry afterwards, on any thread: dir hands the blocks of a large folder to
// its helpers while the next ones are still being read.
//
// Names are bytes as the program spells them when it opens the entry again:
// on Linux the system's own bytes (mostly UTF-8), on Windows the system's
// UTF-16 in code page 850 through the project's table. A Windows name that
// has no code page 850 form is given by its 8.3 short name where the volume
// keeps one; where it keeps none, its code page 850 form with "?" for each
// character that has none (`name_lost`), which names no file ("?" is no
// character of a Windows name), so that the listing shows it and refuses it.
//
// Opening beneath an open folder without following links takes the opens of
// platform/files.h (open_file with open_no_follow, which on Windows opens
// through the folder's handle and refuses a junction or symbolic link with
// ELOOP); what differs between the systems is here: a whole path in one
// call, and whether links are followed at all.
//
// Declared here for every system; posix/ and win32/ implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What an entry is, as far as the folder tells.
enum class entry_kind : unsigned char {
  unknown,  // the folder does not say (some Linux file systems): ask its status
  file,
  folder,
  link,   // a symbolic link; on Windows a junction too (other reparse points are files)
  other,  // a device, a pipe, a socket
};

// One entry of a folder, as next_folder_entry() takes it from a block.
struct folder_entry {
  std::string_view name;  // in the block, or in `spelled`
  entry_kind kind = entry_kind::unknown;
  bool hidden = false;     // hidden or a system file by its attributes (Windows)
  bool name_lost = false;  // "?" stand in the name for characters it cannot carry
  // Windows gives the status of an entry with its name: then `status_known`,
  // and the size and time of the entry itself (a link's own, not its target's).
  bool status_known = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970-01-01 00:00 UTC
  char spelled[256];          // where a name made here lies
};

// The size of a block that the readers of a folder use: room for a few
// hundred entries at the least.
inline constexpr std::size_t folder_block_bytes = std::size_t{1} << 15;

// Reads the next entries of the folder open on `folder` into `block` (of
// `size` bytes, folder_block_bytes or more); with `from_start`, from its
// first entry on (where a folder just opened begins anyway). Descriptors
// that share one opening share the place where reading goes on. Returns the
// bytes filled, 0 at the end of the folder, -1 with errno set. A folder
// removed while it is read ends as at its end.
long read_folder_block(int folder, bool from_start, char* block, std::size_t size);

// Takes the entry at `at` in the `size` bytes of a block filled by
// read_folder_block() into `entry` and moves `at` past it, passing over
// entries that no longer name anything. Returns false at the end of the
// block. Calls nothing of the system (on Linux it takes no memory either);
// any thread.
bool next_folder_entry(const char* block, std::size_t size, std::size_t& at, folder_entry& entry);

// Returns how many entries the `size` bytes of a block hold, without taking
// them apart; entries that name nothing count too.
std::size_t folder_block_entries(const char* block, std::size_t size);

// Returns the code page 850 form of `name`, a name as the system spells it
// (folder_entry::name), where it differs from the name's own bytes and every
// character has one: on Linux that of a UTF-8 name; on Windows never, as its
// names are code page 850 already.
std::optional<std::string> name_in_code_page_850(std::string_view name);

// ---- Opening beneath a folder ----

// Opens for reading its entries the folder `below` ("/" between its parts,
// none of them empty, "." or "..") beneath the open folder `top` in one
// call, following no link on the way nor in the last part (ELOOP) and never
// leaving `top` (Linux: openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH).
// Returns the descriptor, -1 with errno: ENOSYS (or EPERM, a filter) where
// the system has no such call, EAGAIN where a rename on the way raced it,
// ENAMETOOLONG where the path is longer than it takes at once; the caller
// then opens the parts one by one. Windows has no such call: ENOSYS.
int open_folder_beneath_at_once(int top, const char* below);

// Returns whether links met beneath a folder may be followed at all, where
// their owner allows: true under POSIX; false under Windows, where a junction
// or symbolic link is listed as itself and never followed.
bool links_followed();

// Reads the text of the link open on `link` (open_path_only, open_no_follow)
// into `dest`, of `size` bytes; the text is not ended with a NUL. Returns
// its length (`size` when it may not have fit), -1 with errno.
long long read_link(int link, char* dest, std::size_t size);

// ---- The current folder ----

// Returns the whole path of the current folder, as the system spells it:
// under Windows in code page 850, "/" between its parts ("C:/Seiten") and
// "?" for a character without a code page 850 form. Nothing, with errno
// set, when it has none.
std::optional<std::string> current_folder_name();

// Returns whether `name` is a whole path, not one taken in the current
// folder: one that begins with "/" (or "\" under Windows), and under
// Windows one that begins with a drive ("C:").
bool is_whole_path(std::string_view name);

// Returns whether the system takes names that differ only in the case of
// their ASCII letters for one name: under Windows; under POSIX they are
// two, and the resolver finds the spelling that exists.
bool names_ignore_case();

// Returns whether names may begin with a drive ("C:"): under Windows; under
// POSIX "c:" is a name like any other.
bool system_has_drives();

}  // namespace platform
