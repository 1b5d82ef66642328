// dir_output.h - one folder's part of dir's listing, and its files remembered for the copies.
//
// A folder's entry lines are made in pieces of its listing, on helpers for a
// large folder, each piece into its own buffer along with what dir remembers
// of its files; the alias numbers, which count in listing order, are given
// before on the run's thread. The run's thread then writes the pieces in
// order, writing out at the bytes where a line at a time would write out,
// says which files cannot be copied and remembers the files, so the
// listing, its messages and the files remembered are the same on any number
// of threads.
#pragma once

#include "runtime/listing_layout.h"
#include "shell/dir_entries.h"

namespace shell {

// Writes the directory line, the entry lines and the summary of one
// directory, and remembers its files for the copies that follow.
void write_directory(const directory_place& place, const directory_entries& found, dir_run& run);

}  // namespace shell
