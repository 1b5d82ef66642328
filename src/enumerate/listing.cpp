// listing.cpp - the listing command, the parse of one listing line, and its handling.
//
// The listing as it is read (shell/listing_layout.h draws its columns): a
// directory line holds "verzeichnis von " and names the directory after it;
// a file line has ":" in column 41, no "<dir>" anywhere, and its name from
// column 45 to the end of the line. Both tests are made on the line
// lower-cased; one line can be both kinds, and is then a directory line first.
#include "enumerate/listing.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

#include "runtime/command.h"
#include "runtime/console.h"
#include "runtime/termination.h"
#include "scan/working_copy.h"
#include "shell/listing_layout.h"
#include "shell/shell.h"

namespace enumerate {

using namespace runtime;

namespace {

// The bytes read ahead and not yet scanned stay below this bound.
constexpr std::size_t bytes_read_ahead = std::size_t{32} << 20;

bool reading_ahead = false;
// A copy has been made: from now on a working copy can stand for the next.
bool working_copy_made = false;
// The last file scanned without its working copy made.
shell::source_bytes pending_copy;
bool copy_pending = false;

// Makes the working copy of the file scanned last without it, as its copy
// would have made it. Returns 0, 1 or the error number (shell::write_copy).
int make_pending_copy(bool quietly) {
  if (!copy_pending) return 0;
  copy_pending = false;
  const int outcome = shell::write_copy(pending_copy, quietly);
  pending_copy = {};
  return outcome;
}

void settle_pending_copy() {
  const int outcome = make_pending_copy(false);
  if (outcome >= illegal_function_call) raise_error(outcome);
  if (outcome != 0) mark_run_incomplete();
}

// Has the file of `copy_command` copied to the working copy, or, where the
// copy would surely succeed and nothing reads the working copy before the
// next copy, reads its source instead. Returns true when the bytes to scan
// are in pending_copy.
bool take_working_copy(std::string_view copy_command) {
  if (reading_ahead && working_copy_made &&
      copy_command.size() <= static_cast<std::size_t>(max_command_length)) {
    if (std::optional<shell::source_bytes> source =
            shell::read_copy_source(copy_command, scan::split_file_length)) {
      shell::give_back_bytes(std::move(pending_copy.bytes));
      pending_copy = std::move(*source);
      copy_pending = true;
      return true;
    }
  }
  // The copy may read the working copy: it holds the last file's bytes first.
  settle_pending_copy();
  run_command(copy_command);
  working_copy_made = true;
  return false;
}

}  // namespace

void start_listing_files() {
  // An outside command processor runs every command as given. The variable
  // URLTRAWL_COPY_EVERY_FILE has every copy made, for comparing the two ways.
  if (std::getenv("COMSPEC") || std::getenv("URLTRAWL_COPY_EVERY_FILE")) return;
  // Eight readers keep ahead of the scan; more only take cores from it.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 9u) - 1;
  shell::start_reading_ahead(threads, bytes_read_ahead, scan::split_file_length);
  reading_ahead = true;
}

void end_listing_files() {
  shell::stop_reading_ahead();
  reading_ahead = false;
  settle_pending_copy();
}

void end_listing_files_quietly() {
  shell::stop_reading_ahead();
  reading_ahead = false;
  // The run ends with its own report or break already: a copy that fails
  // here is left empty, and its failure adds no second message.
  (void)make_pending_copy(true);
}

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
  const bool in_memory = take_working_copy(concatenate(
      concatenate(
          concatenate(concatenate(concatenate("copy ", quote_char), current_directory), "\\"),
          concatenate(file_name, quote_char)),
      " URLTRAWL.inp >nul"));
  statement_check();
  if (in_memory)
    scan::scan_copy_bytes(pending_copy.bytes, delimiter_set, total_url_count);
  else
    scan::scan_working_copy(delimiter_set, total_url_count);
}

}  // namespace enumerate
