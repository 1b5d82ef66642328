// file_names.h - one resolver for names that differ only in letter case.
//
// The system names its files without regard to letter case ("URLTRAWL.dum"
// and "urltrawl.dum" are one file) and takes "\" and "/" alike as separators.
// Linux tells case apart, so every name the program or its built-in command
// processor opens goes through resolve_name() first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace runtime {

// Returns the path to hand to the system for `name`, relative when `name`
// is (parts joined by "/", empty parts dropped). The name is taken
// against the current directory unless it begins with "\" or "/" (or, where
// names have drives, with a drive's root: "C:\" becomes "C:/"); "\" and "/"
// both separate its parts. Each part becomes the existing directory entry
// with the same spelling, else the first entry in byte order that equals it
// ignoring ASCII letter case (its own bytes or, for a UTF-8 name, its code
// page 850 form), else the part as given (so a file to be created gets the
// given spelling). "." and ".." pass as they are. Never fails; a missing
// part, and every part below it, simply stays as given. A part that exists
// as spelled costs one fstatat; only a part that does not makes its directory
// be listed, and that listing is kept for the next lookups until the
// directory changes.
std::string resolve_name(std::string_view name);

// Returns whether `name` matches `pattern` by the system's wild-card rules,
// ignoring ASCII letter case: "*" any run of bytes, "?" one byte, and the
// extension rules of the dir command ("*." names without an extension,
// "noext.*" matches "noext", a "?" before the dot or the end may take
// nothing; the rules in full above the definition). "*.*" matches every name.
bool wild_card_match(std::string_view pattern, std::string_view name);

// Opens `name` for reading (flags are added to open_read) without a lookup of
// its spelling first: the name as spelled is tried, and only when that does
// not exist is it resolved as resolve_name() does and opened again. Returns
// the descriptor, or -1 with errno set; `path` receives the path opened.
int open_existing(std::string_view name, platform::open_flags flags, std::string& path);

// Returns the absolute, lexically normalised form of a resolved path; two
// names reach one file when these are equal (the open-on-another-channel test).
// Relative paths are taken against the current directory; "//", "." and ".."
// are folded without asking the file system (links are not followed), and
// ASCII letters lowered where the system's names ignore case (Windows).
std::string absolute_path(std::string_view resolved);

// Returns `name` with the ASCII letters A-Z made a-z; every other byte stays.
// Names are compared in this form wherever letter case must not count.
std::string fold_name(std::string_view name);

// Returns how many directory listings the resolver has read since the start
// (tests show with it that exact spellings never list a directory).
std::uint64_t resolver_directory_reads();

}  // namespace runtime
