// run.h - the run from start to end.
#pragma once

#include <span>
#include <string_view>

#include "runtime/text.h"

namespace driver {

// Returns the command line's pattern `words` (the words after the options)
// as one text: joined by one blank, a word holding a blank or tab put in
// double quotes; leading blanks skipped, the text cut at the first CR or
// NUL, a-z made A-Z.
runtime::text command_line_text(std::span<char* const> words);

// Runs urltrawl on the command line's words `argv` (argc of them, the
// program's name first) and returns its exit status.
int run(int argc, char** argv);

// Runs urltrawl on `line`, the command line's text after the program's
// name (code page 850), where the system hands it over as one text: the
// leading words that begin with "-" are the options, as run() reads them,
// and the rest of the text, its blanks kept, is the pattern (no words are
// joined again). Returns its exit status.
int run_line(std::string_view line);

}  // namespace driver
