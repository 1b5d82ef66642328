// listing.cpp - the listing command, the parse of one listing line, and its handling.
//
// The listing as it is read (runtime/listing_layout.h draws its columns): a
// directory line holds "verzeichnis von " and names the directory after it;
// a file line has ":" in column 41, no "<dir>" anywhere, and its name from
// column 45 to the end of the line. Both tests are made on the line
// lower-cased; one line can be both kinds, and is then a directory line first.
#include "enumerate/listing.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "runtime/command.h"
#include "runtime/console.h"
#include "runtime/helper_pool.h"
#include "runtime/listing_layout.h"
#include "runtime/system.h"
#include "runtime/termination.h"
#include "runtime/work_file.h"
#include "scan/working_copy.h"

namespace enumerate {

using namespace runtime;

namespace {

// The bytes read ahead and not yet scanned stay below this bound; on one
// core below the smaller one: there the readers only take turns with the
// run's thread, and every page more held ahead is a page the system must
// clear and map first (a tenth of a one-core run of many files). Files of
// a few MiB need that much to be read ahead at all (8 MiB made a run of 40
// files of 5 MiB a fifth slower); many small ones are bounded by their count.
constexpr std::size_t bytes_read_ahead = std::size_t{32} << 20;
constexpr std::size_t bytes_read_ahead_on_one_core = std::size_t{4} << 20;

bool reading_ahead = false;
// A copy has been made: from now on a working copy can stand for the next.
bool working_copy_made = false;
// The last file scanned without its working copy made.
source_bytes pending_copy;
bool copy_pending = false;

// Makes the working copy of the file scanned last without it, as its copy
// would have made it. Returns 0, 1 or the error number (runtime::write_copy).
int make_pending_copy(bool quietly) {
  if (!copy_pending) return 0;
  copy_pending = false;
  // No copy is made beside the scan while one is pending; should one be, it ends first.
  if (runtime::settle_copy_beside(quietly) != 0) mark_run_incomplete();
  const int outcome = write_copy(pending_copy, quietly);
  pending_copy = {};
  return outcome;
}

void settle_pending_copy() {
  const int outcome = make_pending_copy(false);
  if (outcome >= illegal_function_call) raise_error(outcome);
  if (outcome != 0) mark_run_incomplete();
}

// Waits for the working copy that copy makes beside the scan of its file:
// before the working copy is made anew, and at the run's end.
void settle_copy_beside() {
  if (runtime::settle_copy_beside() != 0) mark_run_incomplete();
}

// Has the file of `copy_command` copied to the working copy, or, where the
// copy would surely succeed and nothing reads the working copy before the
// next copy, reads its source instead. Returns true when the bytes to scan
// are in pending_copy.
bool take_working_copy(std::string_view copy_command) {
  settle_copy_beside();
  if (reading_ahead && working_copy_made) {
    // The file scanned before needs no copy of its own then: this one's
    // bytes take its place.
    if (read_copy_source(copy_command, scan::split_file_length, pending_copy)) {
      copy_pending = true;
      return true;
    }
  }
  // The copy may read the working copy: it holds the last file's bytes
  // first; or the dump: it holds every URL found so far.
  settle_pending_copy();
  scan::write_out_dump();
  run_command(copy_command);
  working_copy_made = true;
  return false;
}

}  // namespace

void start_listing_files() {
  // URLTRAWL_STOP_AFTER_LISTING=1 stops the run once its listing is written
  // and before any listed file is opened, until it is continued: the tests
  // change the folders there as another user could.
  if (std::getenv("URLTRAWL_STOP_AFTER_LISTING")) runtime::stop_until_continued();
  if (!copies_may_be_read_instead()) return;
  // Under a limit of the address space that leaves no room for readers
  // every copy is made.
  const std::size_t bytes_ahead = runtime::bytes_ahead_within_limit(
      runtime::usable_cores() > 1 ? bytes_read_ahead : bytes_read_ahead_on_one_core);
  if (bytes_ahead == 0) return;
  // Eight readers keep ahead of the scan; more only take cores from it.
  // Eight on a machine of one or two cores too: with a single one the scan
  // waited for it file by file (real files on two cores 232 ms, with eight
  // 163), and with a cold page cache eight reads are under way at once.
  const unsigned threads = runtime::reader_threads(8);
  if (threads == 0) return;
  // The readers find each file's URLs too, so that the scan here only hands them on.
  start_reading_ahead(threads, bytes_ahead, scan::split_file_length,
                      read_ahead_hook{scan::find_urls_ahead});
  reading_ahead = true;
}

void end_listing_files() {
  stop_reading_ahead();
  reading_ahead = false;
  settle_pending_copy();
}

void end_working_copy() {
  settle_copy_beside();
}

void end_listing_files_quietly() {
  // A copy still made beside the scan ends as the run's end lets it: a
  // break stops it, anything else waits for it; one that failed says so.
  if (runtime::settle_copy_beside(true) != 0) mark_run_incomplete();
  stop_reading_ahead();
  reading_ahead = false;
  // The run ends with its own report or break already: a copy that fails
  // here is left empty, and its failure adds no second message.
  (void)make_pending_copy(true);
}

text listing_command(std::string_view file_pattern) {
  return concatenate(concatenate("dir ", file_pattern), " >URLTRAWL.dir");
}

listing_entry parse_listing_line(std::string_view lowered_line) {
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

namespace {

// The text values of one listing line, made anew for each line and gone at
// its end as ever, in memory kept from line to line; and the bytes of the
// texts that are only printed or run, built there with the store room that
// their chain of joins would hold claimed beside them.
struct line_texts {
  std::string lowered_bytes;
  text lowered;
  text file_name;
  std::string joined;
  std::string quoted_name;
};
line_texts reused;

// At every end of a line's handling, a raise included, its texts give
// their room back, the file name first, as locals of the line would.
struct line_texts_gone {
  ~line_texts_gone() {
    reused.file_name.assign({});
    reused.lowered.assign({});
  }
};

// Returns lower_case(line)'s bytes in memory kept from line to line.
std::string_view lowered_bytes_of(std::string_view line) {
  std::string& bytes = reused.lowered_bytes;
  bytes.assign(line);
  lower_ascii(bytes);
  return bytes;
}

// Prints "Datei: " + file_name as print_text(concatenate(...)) does.
void print_file_line(std::string_view file_name) {
  expression_builder line(reused.joined, "Datei: ");
  line.append(file_name);
  print_text(line.bytes());
}

// Has the file copied or read (take_working_copy) by the copy command of
// `file_name` under `current_directory`, as take_working_copy(concatenate(
// concatenate(concatenate(concatenate(concatenate("copy ", q), dir), "\\"),
// concatenate(file_name, q)), " URLTRAWL.inp >nul")) does: the results of
// those six joins hold their room while it runs.
bool take_file(std::string_view current_directory, std::string_view file_name,
               std::string_view quote_char) {
  // A quote in the path would end the quoted path early and hand the rest
  // to the command processor as commands of its own; an outside processor
  // lists the names that any user of the folder gave. Such a file is not
  // copied: its working copy is left empty, as a copy that fails leaves it.
  if (!quote_char.empty() && (current_directory.find(quote_char) != std::string_view::npos ||
                              file_name.find(quote_char) != std::string_view::npos)) {
    settle_copy_beside();
    settle_pending_copy();
    std::string shown = std::string(current_directory) + "\\" + std::string(file_name);
    for (char& byte : shown)
      if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) byte = '?';
    write_diagnostic_line(
        "Datei kann nicht kopiert werden, der Name enth\x84lt unzul\x84ssige Zeichen: " + shown +
        "\r\n");
    (void)create_work_file("URLTRAWL.inp");
    working_copy_made = true;
    mark_run_incomplete();
    return false;
  }
  expression_builder command(reused.joined, "copy ");
  command.append(quote_char);
  command.append(current_directory);
  command.append("\\");
  expression_builder quoted_name(reused.quoted_name, file_name);
  quoted_name.append(quote_char);
  command.append(quoted_name.bytes());
  command.append(" URLTRAWL.inp >nul");
  return take_working_copy(command.bytes());
}

}  // namespace

void handle_listing_line(std::string_view line, text& current_directory,
                         std::string_view quote_char, std::string_view delimiter_set,
                         count& total_url_count) {
  // The scans ahead take the run's delimiters before any file is scanned.
  scan::set_scan_ahead_delimiters(delimiter_set);
  statement_check();
  const line_texts_gone gone;
  reused.lowered.assign(lowered_bytes_of(line));  // lower_case(line)
  const text& listing_line = reused.lowered;
  statement_check();
  const listing_entry entry = parse_listing_line(listing_line);
  statement_check();
  if (entry.directory) current_directory.assign(*entry.directory);
  statement_check();
  if (!entry.file_name) return;
  statement_check();
  reused.file_name.assign(*entry.file_name);
  const text& file_name = reused.file_name;
  statement_check();
  print_file_line(file_name);
  statement_check();
  const bool in_memory = take_file(current_directory, file_name, quote_char);
  statement_check();
  // The copy would carry its source's permissions: the results get no more.
  if (in_memory) runtime::note_scanned_permissions(pending_copy.permissions);
  if (in_memory)
    scan::scan_copy_bytes(pending_copy.bytes, pending_copy.notes, delimiter_set, total_url_count);
  else
    scan::scan_working_copy(delimiter_set, total_url_count);
}

}  // namespace enumerate
