// sort_runs.h - an input larger than the memory of a sort: sorted runs written aside, then merged.
//
// An input of more than sort_run_bytes is read a part at a time, each part
// cut at the last line beginning in it; each part's lines are sorted as a
// whole input is and written, each with CR LF, to a run: a scratch file
// that no other user can open and that goes with its descriptor. The runs
// are then merged into the output, at most most_merge_ways at once: as soon
// as that many are written they are merged into one, so that at most one
// more is open at a time. Equal lines are equal bytes, so the
// output is the one sorting the whole input in memory gives.
#pragma once

#include <bit>
#include <cstdlib>
#include <thread>

#include "shell/sort_ranges.h"

namespace shell {

// The input bytes of one part, the memory of a sort being about twice them.
extern std::size_t sort_run_bytes;

// 0, or the error number of a read that failed or was broken, after its message.
int read_failure(read_end end, int error);

// 0, or the error number of a write of the output that failed or was broken.
int write_outcome(write_end end, const command_io& io);

// The input bytes of a part for this sort: sort_run_bytes, and under a
// limit of the address space no more than a quarter of the room it leaves
// now, so that a part's sort (about twice its bytes) and the merge (about
// once) fit beside what the run already maps (the threads' stacks, the
// memory its earlier steps keep): a larger limit never ends a sort that a
// smaller one lets end.
std::size_t bytes_of_a_part();

// Sorts an input that holds more than `part` bytes: `input` holds its
// first bytes, read up to there.
int sort_in_runs(runtime::helper_pool& pool, input_buffer& input, command_io& io, std::size_t part);

}  // namespace shell
