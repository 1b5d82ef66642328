// working_copy.h - scan_working_copy: the scan of one listed file's working copy.
#pragma once

#include <string_view>

#include "runtime/text.h"

namespace scan {

// Scans URLTRAWL.inp (channel 1, record mode, created empty when missing)
// for URLs ended by the bytes of `delimiter_set` (taken at the run's first
// scan, for the whole run): appends each URL to the dump file on channel 2,
// prints a "*" per URL, raises `total_url_count` by one for each, and ends
// the console line with " (" + the file's count + ")". Files of any size are
// scanned to their last byte.
void scan_working_copy(std::string_view delimiter_set, runtime::count& total_url_count);

}  // namespace scan
