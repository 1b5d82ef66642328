// sort_ranges.h - many lines sorted by ranges on helpers, and written out in order.
//
// Many lines are sorted by ranges: a sorted sample gives splitters that cut
// them into ranges of about the same size, helpers sort the ranges, and
// each range is written out as soon as it and those before it are sorted,
// while the helpers sort the ranges after it. A large output is built in
// pieces on several threads and written in order. Each step gives the bytes
// the one-thread step gives.
#pragma once

#include <bit>
#include <cstdlib>
#include <thread>

#include "shell/sort_lines.h"

namespace shell {

// Sorts the lines and writes them out: many lines by ranges on all cores,
// written as the ranges are done, or, with one core or short of memory for
// the ranges, on this thread (with helpers for large parts) and then written.
write_end sort_and_write(runtime::helper_pool& pool, const input_buffer& input, line_index& index,
                         command_io& io);

}  // namespace shell
