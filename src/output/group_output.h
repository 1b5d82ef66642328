// group_output.h - the sort of the dump file and the dropping of duplicates.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/text.h"

namespace output {

// Has the command processor sort urltrawl.dum into urltrawl.out.
void sort_dump_file();

// How write_group_output takes its lines: `quick` takes a short plain line
// that the channel buffer holds whole, while the text store has room to
// spare, with plain bytes; `plain` takes every line through the text values;
// `ahead` takes such a line as `quick` does, with its entry and start lines
// made ahead on other threads from the bytes of a large sorted file, each
// used only where the channel delivers the same bytes. All three give the
// same files, console and errors; tests compare them.
enum class group_steps { ahead, quick, plain };

// Sets the size of the pieces of the sorted file whose lines are made ahead,
// and thereby the smallest file (four pieces) for which this is done, for
// the runs that follow; with `wait_for_each`, the run's thread waits for
// each piece to be made instead of taking its lines itself. Tests meet the
// pieces' edges with small ones, each of them used.
inline constexpr std::size_t default_ahead_piece_bytes = 256 * 1024;
void set_ahead_piece_bytes(std::size_t bytes, bool wait_for_each = false);

// Has `read(offset, size)` called on the helper that read a piece of the
// sorted file for its lines made ahead, right after the read, in the runs
// that follow (nullptr for none). The tests change the file there, as
// another process could, to show that a made line is taken only where the
// channel's buffer holds the very bytes it was made from.
void set_piece_read_hook(void (*read)(std::int64_t offset, std::size_t size));

// Reads urltrawl.out (channel 1), writes an entry and a start line for every
// line whose URL key differs from the line before's, and prints the result
// line, whose duplicates are `total_url_count` less the lines written.
// Channels 1, 2 and 3 stay open.
void write_group_output(runtime::count total_url_count, group_steps steps = group_steps::ahead);

// Returns `line` without a leading "https://", then "http://", then "ftp://"
// (each test on the result of the one before, letter case counting).
runtime::text make_url_key(std::string_view line);
// The same key as a view into `line`, for the quick step.
std::string_view url_key_view(std::string_view line);

}  // namespace output
