// listing.cpp - the listing command, the parse of one listing line, and its handling.
//
// The listing as it is read (shell/listing_layout.h draws its columns): a
// directory line holds "verzeichnis von " and names the directory after it;
// a file line has ":" in column 41, no "<dir>" anywhere, and its name from
// column 45 to the end of the line. Both tests are made on the line
// lower-cased; one line can be both kinds, and is then a directory line first.
#include "enumerate/listing.h"

#include <algorithm>

#include "runtime/command.h"
#include "runtime/console.h"
#include "runtime/termination.h"
#include "scan/working_copy.h"
#include "shell/listing_layout.h"

namespace enumerate {

using namespace runtime;

text listing_command(std::string_view file_pattern) {
  return concatenate(concatenate("dir ", file_pattern), " >URLTRAWL.dir");
}

listing_entry parse_listing_line(std::string_view lowered_line) {
  using namespace shell;
  listing_entry entry;
  if (const auto mark = lowered_line.find(listing_directory_mark); mark != std::string_view::npos)
    entry.directory = lowered_line.substr(mark + listing_directory_mark.size());
  const bool colon_in_place =
      lowered_line.size() >= listing_colon_column && lowered_line[listing_colon_column - 1] == ':';
  if (colon_in_place && lowered_line.find(listing_subdirectory_mark) == std::string_view::npos) {
    // A line of 41 to 44 bytes has an empty name, at its end.
    const std::size_t name_start = std::min(listing_name_column - 1, lowered_line.size());
    entry.file_name = lowered_line.substr(name_start);
  }
  return entry;
}

void handle_listing_line(std::string_view line, text& current_directory,
                         std::string_view quote_char, std::string_view delimiter_set,
                         count& total_url_count) {
  statement_check();
  const text listing_line = lower_case(line);
  statement_check();
  const listing_entry entry = parse_listing_line(listing_line);
  statement_check();
  if (entry.directory) current_directory.assign(*entry.directory);
  statement_check();
  if (!entry.file_name) return;
  statement_check();
  const text file_name(*entry.file_name);
  statement_check();
  print_text(concatenate("Datei: ", file_name));
  statement_check();
  run_command(concatenate(
      concatenate(
          concatenate(concatenate(concatenate("copy ", quote_char), current_directory), "\\"),
          concatenate(file_name, quote_char)),
      " URLTRAWL.inp >nul"));
  statement_check();
  scan::scan_working_copy(delimiter_set, total_url_count);
}

}  // namespace enumerate
