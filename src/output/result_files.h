// result_files.h - the group file urltrawl.cgp and the start batch file starthtm.bat.
#pragma once

#include <string>
#include <string_view>

#include "runtime/text.h"

namespace output {

// Creates or empties urltrawl.cgp (channel 2) and starthtm.bat (channel 3)
// and writes the header line "[CaptorGroup]".
void open_result_files();

// Returns the URL key with every "=" replaced by "--".
runtime::text make_group_title(std::string_view url_key);

// Writes title + "=" + key to the group file.
void write_group_entry(std::string_view url_key);

// Writes "start " + the line to the start batch file, with &, |, <, > and ^
// escaped by a "^" and % doubled so the batch file runs nothing but start.
void write_start_line(std::string_view sorted_line);

// Appends `line` to `out` with the escaping of write_start_line.
void append_batch_escaped(std::string& out, std::string_view line);

// Returns the line as it stands after "start ": the escaping above applied.
std::string batch_escaped(std::string_view sorted_line);

}  // namespace output
