// group_output.h - the sort of the dump file and the dropping of duplicates.
#pragma once

#include <string_view>

#include "runtime/text.h"

namespace output {

// Has the command processor sort urltrawl.dum into urltrawl.out.
void sort_dump_file();

// How write_group_output takes its lines: `quick` takes a short plain line
// that the channel buffer holds whole, while the text store has room to
// spare, with plain bytes; `plain` takes every line through the text values.
// Both give the same files, console and errors; tests compare them.
enum class group_steps { quick, plain };

// Reads urltrawl.out (channel 1), writes an entry and a start line for every
// line whose URL key differs from the line before's, and prints the result
// line, whose duplicates are `total_url_count` less the lines written.
// Channels 1, 2 and 3 stay open.
void write_group_output(runtime::count total_url_count, group_steps steps = group_steps::quick);

// Returns `line` without a leading "https://", then "http://", then "ftp://"
// (each test on the result of the one before, letter case counting).
runtime::text make_url_key(std::string_view line);
// The same key as a view into `line`, for the quick step.
std::string_view url_key_view(std::string_view line);

}  // namespace output
