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

// Writes out the dump's waiting lines now: before a command that may read
// the dump as the file it copies.
void write_out_dump();

// The same scan of the working copy's bytes `copy` held in memory instead
// (shorter than the length from which a file is scanned in parts): the
// same URLs, stars, dump lines, counts, break checks and raises. `found` is
// what find_urls_ahead() found in these bytes, or empty: where the store
// rule cannot raise for the longest of those URLs, they are handed on as
// found (each in the block of the bytes where it ends, after that block's
// break check), else the bytes are scanned.
void scan_copy_bytes(std::string_view copy, std::string_view found, std::string_view delimiter_set,
                     runtime::count& total_url_count);

// Scanning ahead: the URLs of a file read ahead are found on the thread
// that read it, so that the run's own scan only hands them on.

// Takes the delimiter set for the scans ahead: the run's, on the run's
// thread, before its first file is scanned. Later calls change nothing.
void set_scan_ahead_delimiters(std::string_view delimiter_set);

// Finds the URLs of a whole file's `bytes` (shorter than split_file_length)
// as scan_copy_bytes() would, on any thread, and writes them into `found`
// with where each ends and the state the scan ends in. Leaves `found`
// empty where that would take more than `most` bytes, memory runs short,
// a URL would reach the length at which the scan raises 5, or no delimiter
// set was taken yet. Raises nothing.
void find_urls_ahead(std::string_view bytes, std::size_t most, std::string& found) noexcept;

}  // namespace scan
