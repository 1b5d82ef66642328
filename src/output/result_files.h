// result_files.h - the group file urltrawl.cgp and the start batch file starthtm.bat.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace output {

// Creates or empties urltrawl.cgp (channel 2) and starthtm.bat (channel 3)
// and writes the header line "[CaptorGroup]".
void open_result_files();

// Hands the group title of `url_key` (the key with every "=" replaced by
// "--") to `piece` in pieces, in order: each run of bytes without "=" as it
// stands, and "--" for each "=". The pieces joined are the title; none is a
// text value, so a title of any length takes no store room.
template <class Piece>
void for_each_title_piece(std::string_view url_key, Piece&& piece) {
  for (;;) {
    const std::size_t equals = url_key.find('=');
    if (const std::string_view run = url_key.substr(0, equals); !run.empty()) piece(run);
    if (equals == std::string_view::npos) return;
    piece(std::string_view("--"));
    url_key.remove_prefix(equals + 1);
  }
}

// Writes title + "=" + key to the group file as the pieces of one print
// statement, so that the line is as long as its key makes it (up to three
// times 32,767 bytes) and takes no store room of its own.
void write_group_entry(std::string_view url_key);

// Writes "start " + the line to the start batch file as one print statement
// of two pieces, with &, |, <, > and ^ escaped by a "^" and % doubled so the
// batch file runs nothing but start. Takes no store room.
void write_start_line(std::string_view sorted_line);

// Appends `line` to `out` with the escaping of write_start_line.
void append_batch_escaped(std::string& out, std::string_view line);

// Returns the line as it stands after "start ": the escaping above applied.
std::string batch_escaped(std::string_view sorted_line);

}  // namespace output
