// run.h - the run from start to end.
#pragma once

#include <span>

#include "runtime/text.h"

namespace driver {

// Returns the command line's pattern `words` (the words after the options)
// as one text: joined by one blank, a word holding a blank or tab put in
// double quotes; leading blanks skipped, the text cut at the first CR or
// NUL, a-z made A-Z.
runtime::text command_line_text(std::span<char* const> words);

// Runs urltrawl and returns its exit status.
int run(int argc, char** argv);

}  // namespace driver
