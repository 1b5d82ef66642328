// listing.h - the listing of the files to examine, read line by line.
#pragma once

#include <string_view>

#include "driver/run_state.h"
#include "runtime/text.h"

namespace enumerate {

// Returns "dir " + the file pattern + " >URLTRAWL.dir".
runtime::text listing_command(std::string_view file_pattern);

// Handles one line of the listing: a directory line sets
// state.current_directory; a file line prints "Datei: " and its name, has
// the file copied to URLTRAWL.inp and scans it.
void handle_listing_line(std::string_view line, driver::run_state& state);

}  // namespace enumerate
