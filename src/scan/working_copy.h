// working_copy.h - scan_working_copy: the scan of one listed file's working copy.
#pragma once

#include "driver/run_state.h"

namespace scan {

// Scans URLTRAWL.inp (channel 1, record mode, created empty when missing):
// appends each URL to the dump file on channel 2, prints a "*" per URL,
// raises state.total_url_count, and ends the console line with " (" + the
// file's count + ")". Files of any size are scanned to their last byte.
void scan_working_copy(driver::run_state& state);

}  // namespace scan
