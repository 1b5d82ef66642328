// file_names.h - one resolver for names that differ only in letter case.
//
// The system names its files without regard to letter case ("URLTRAWL.dum"
// and "urltrawl.dum" are one file) and takes "\" and "/" alike as separators.
// Linux tells case apart, so every name the program or its built-in command
// processor opens goes through resolve_name() first.
#pragma once

#include <string>
#include <string_view>

namespace runtime {

// Returns the path to hand to the system for `name`. The name is taken
// against the current directory unless it begins with "\" or "/"; "\" and "/"
// both separate its parts. Each part becomes the existing directory entry
// with the same spelling, else the first entry in byte order that equals it
// ignoring ASCII letter case (its own bytes or, for a UTF-8 name, its code
// page 850 form), else the part as given (so a file to be created gets the
// given spelling). Never fails; a missing part simply stays as given.
std::string resolve_name(std::string_view name);

// Returns the absolute, lexically normalised form of a resolved path; two
// names reach one file when these are equal (the open-on-another-channel test).
std::string absolute_path(std::string_view resolved);

}  // namespace runtime
