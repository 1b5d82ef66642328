// group_output.h - the sort of the dump file and the dropping of duplicates.
#pragma once

#include <string_view>

#include "runtime/text.h"

namespace output {

// Has the command processor sort urltrawl.dum into urltrawl.out.
void sort_dump_file();

// Reads urltrawl.out (channel 1), writes an entry and a start line for every
// line whose URL key differs from the line before's, and prints the result
// line, whose duplicates are `total_url_count` less the lines written.
// Channels 1, 2 and 3 stay open.
void write_group_output(runtime::count total_url_count);

// Returns `line` without a leading "https://", then "http://", then "ftp://"
// (each test on the result of the one before, letter case counting).
runtime::text make_url_key(std::string_view line);

}  // namespace output
