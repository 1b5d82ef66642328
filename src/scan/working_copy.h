// working_copy.h - scan_working_copy: the scan of one listed file's working copy.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/text.h"

namespace scan {

// A working copy this long or longer is scanned in parts on all cores.
inline constexpr std::size_t split_file_length = std::size_t{8} << 20;

// Scans URLTRAWL.inp (channel 1, record mode, created empty when missing)
// for URLs ended by the bytes of `delimiter_set` (taken at the run's first
// scan, for the whole run): appends each URL to the dump file on channel 2,
// prints a "*" per URL, raises `total_url_count` by one for each, and ends
// the console line with " (" + the file's count + ")". Files of any size are
// scanned to their last byte.
void scan_working_copy(std::string_view delimiter_set, runtime::count& total_url_count);

// The same scan of the working copy's bytes `copy` held in memory instead
// (shorter than the length from which a file is scanned in parts): the
// same URLs, stars, dump lines, counts, break checks and raises.
void scan_copy_bytes(std::string_view copy, std::string_view delimiter_set,
                     runtime::count& total_url_count);

}  // namespace scan
