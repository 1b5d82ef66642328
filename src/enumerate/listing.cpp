// listing.cpp - the listing command and the handling of one listing line.
//
// The listing as it is read (columns are byte positions from 1, the line
// lower-cased first):
//
//    Verzeichnis von docs                        <- directory line: the text after
//                                                   the first "verzeichnis von "
//   INDEX    HTM        12.345  22.12.26  12:29 index.htm
//   SUB            <DIR>        22.12.26  12:29 sub
//   ^col 1                                  ^41 ^45
//
// A file line has ":" in column 41 and no "<dir>" anywhere; its name runs from
// column 45 to the end of the line, blanks included. One line can be both
// kinds; it is then a directory line first.
#include "enumerate/listing.h"

#include "runtime/command.h"
#include "runtime/console.h"
#include "runtime/termination.h"
#include "scan/working_copy.h"

namespace enumerate {

using namespace runtime;

text listing_command(std::string_view file_pattern) {
  return concatenate(concatenate("dir ", file_pattern), " >URLTRAWL.dir");
}

void handle_listing_line(std::string_view line, driver::run_state& state) {
  statement_check();
  const text listing_line = lower_case(line);
  statement_check();
  const int p = find_text(listing_line, "verzeichnis von ");
  statement_check();
  if (p > 0) state.current_directory = substring(listing_line, p + 16, max_text_length);
  statement_check();
  const bool is_file_line =
      compare_text(substring(listing_line, 41, 1), ":") && find_text(listing_line, "<dir>") == 0;
  statement_check();
  if (!is_file_line) return;
  statement_check();
  const text file_name = substring(listing_line, 45, max_text_length);
  statement_check();
  print_text(concatenate("Datei: ", file_name));
  statement_check();
  run_command(concatenate(
      concatenate(
          concatenate(concatenate(concatenate("copy ", state.quote_char), state.current_directory),
                      "\\"),
          concatenate(file_name, state.quote_char)),
      " URLTRAWL.inp >nul"));
  statement_check();
  scan::scan_working_copy(state);
}

}  // namespace enumerate
