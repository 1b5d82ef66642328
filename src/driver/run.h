// run.h - the run from start to end.
#pragma once

#include "runtime/text.h"

namespace driver {

// Returns the command line as one text: the words joined by one blank, a word
// holding a blank or tab put in double quotes; leading blanks skipped, the
// text cut at the first CR or NUL, a-z made A-Z.
runtime::text command_line_text(int argc, char** argv);

// Runs urltrawl and returns its exit status.
int run(int argc, char** argv);

}  // namespace driver
