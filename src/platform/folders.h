// folders.h - reading a folder's entries from its descriptor.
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
  link,   // a symbolic link; on Windows any reparse point (a junction too)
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
// first entry on. Descriptors that share one opening share the place where
// reading goes on. Returns the bytes filled, 0 at the end of the folder, -1
// with errno set. A folder removed while it is read ends as at its end.
long read_folder_block(int folder, bool from_start, char* block, std::size_t size);

// Takes the entry at `at` in the `size` bytes of a block filled by
// read_folder_block() into `entry` and moves `at` past it, passing over
// entries that no longer name anything. Returns false at the end of the
// block. Takes no memory and calls nothing of the system; any thread.
bool next_folder_entry(const char* block, std::size_t size, std::size_t& at, folder_entry& entry);

// Returns how many entries the `size` bytes of a block hold, without taking
// them apart; entries that name nothing count too.
std::size_t folder_block_entries(const char* block, std::size_t size);

// Returns the code page 850 form of `name`, a name as the system spells it
// (folder_entry::name), where it differs from the name's own bytes and every
// character has one: on Linux that of a UTF-8 name; on Windows never, as its
// names are code page 850 already.
std::optional<std::string> name_in_code_page_850(std::string_view name);

}  // namespace platform
