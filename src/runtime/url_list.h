// url_list.h - the list of URLs on standard output (--urls), and the console moved aside for it.
//
// start_url_list() keeps the standard output the program was given for the
// list alone and puts standard error in its place: the console, the
// commands and every other byte meant for standard output then go to
// standard error, and a terminal there gets the screen. The list is plain
// bytes outside the text store, one URL and LF per line, written in blocks.
// A reader that went away (EPIPE) loses the rest of the list alone: the run
// goes on and makes its results, as it does for the console.
#pragma once

#include <string_view>

namespace runtime {

// Moves standard output aside for the list (the descriptor kept for it is
// not inherited by a command processor) and makes standard error the
// standard output. Returns 0, or the error number when no descriptor is
// left (nothing is changed then). Called once, before the console starts.
int start_url_list();

// Whether start_url_list() has been called.
bool url_list_started();

// Adds `url` and an LF to the list; a full block is written out first.
// Raises the write-out error number (61 for a full disk or the file size
// limit) when the system refuses the bytes.
void add_to_url_list(std::string_view url);

// Writes out what the list holds, as add_to_url_list() does.
void write_out_url_list();

// The same at the end of a run that ends otherwise (an error, a break): a
// failure is passed over, since the run has its end already.
void write_out_url_list_quietly();

}  // namespace runtime
