// listing.h - the listing of the files to examine: its command, its lines parsed and handled.
//
// The layout of a listing line is runtime/listing_layout.h's. parse_listing_line
// only reads a line; handle_listing_line acts on what it found: it keeps the
// directory, prints the file's name, has the file copied and scanned.
#pragma once

#include <optional>
#include <string_view>

#include "runtime/text.h"

namespace enumerate {

// Returns "dir " + the file pattern + " >URLTRAWL.dir".
runtime::text listing_command(std::string_view file_pattern);

// What one listing line holds. Both are views into the parsed line, each
// running to its end.
struct listing_entry {
  // Set for a directory line: the text after the first directory mark.
  std::optional<std::string_view> directory;
  // Set for a file line: the text from the name column on (empty, at the
  // line's end, for a line of 41 to 44 bytes).
  std::optional<std::string_view> file_name;
};

// Parses one listing line that is already lower-cased (A-Z only): a
// directory line, a file line, both, or neither. Never fails, takes no store room.
listing_entry parse_listing_line(std::string_view lowered_line);

// Handles one line of the listing, lower-cased first: a directory line sets
// `current_directory`; a file line prints "Datei: " and its name, has the
// file copied to URLTRAWL.inp (its path in `quote_char`s) and scans it with
// `delimiter_set`, raising `total_url_count` by its URLs. Raises what the
// text operations, the command and the scan raise.
void handle_listing_line(std::string_view line, runtime::text& current_directory,
                         std::string_view quote_char, std::string_view delimiter_set,
                         runtime::count& total_url_count);

// The working copy without a copy per file. With the built-in command
// processor (no COMSPEC), every listed file after the first is scanned
// straight from its source where the copy would surely have copied it, and
// URLTRAWL.inp is made from the bytes scanned only when a copy that follows
// might read it, or at the end of the listing phase; so it ends holding the
// last listed file's bytes as each copy would have left it.

// Starts the listing phase's reading ahead of the listed files (after the
// listing command and the opens of the listing and the dump).
void start_listing_files();

// Ends it: the threads stop, and the working copy is made for the last file
// scanned without one. Raises the error number of a copy that cannot be created.
void end_listing_files();

// Waits for the working copy that copy makes beside the scan of a long
// file (runtime/command.h), which may go on through the group phase; one
// that failed says so and marks the run incomplete. At the run's normal end.
void end_working_copy();

// The same at every other end of the run (an error, a break): raises
// nothing; a break, SIGTERM or SIGHUP stops a copy still made beside the scan.
void end_listing_files_quietly();

}  // namespace enumerate
