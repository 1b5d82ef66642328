// run.cpp - the run from start to end: banner, argument, listing phase, total, group phase.
//
// Notes: Linux hands the command line over as words; the words after the
// options are joined with one blank and a word holding a blank or tab among
// other characters is put in double quotes, which is the text a typed
// command line would have been. Several words are several patterns to the
// built-in dir: an unquoted *.htm that the shell expanded into names lists
// each of them in turn. Words in UTF-8 whose characters all exist in code
// page 850 are taken in code page 850, so that an umlaut on the command line
// is shown and matched as one.
// Windows hands the command line over as one text, already in code page
// 850 (main.cpp): run_line() takes its options from its leading words and
// the rest as it was typed, as DOS handed it over.
#include "driver/run.h"

#include <algorithm>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "driver/run_state.h"
#include "driver/usage.h"
#include "driver/version.h"
#include "enumerate/listing.h"
#include "output/group_output.h"
#include "runtime/channels.h"
#include "runtime/codepage.h"
#include "runtime/command.h"
#include "runtime/console.h"
#include "runtime/helper_pool.h"
#include "runtime/system.h"
#include "runtime/termination.h"
#include "runtime/text.h"
#include "runtime/url_list.h"
#include "runtime/work_file.h"
#include "scan/url_scanner.h"

namespace driver {

using namespace runtime;

namespace {

constexpr std::string_view title_line =
    "URLTRAWL - URLs aus Datei(en) als NetCaptor Gruppe anlegen.";
constexpr std::string_view notice_text = "Freie Software f\x81r die Kommandozeile, Version ";
constexpr std::string_view version_date = " vom 14. Juni 2007.";
constexpr std::string_view web_page_line =
    "Anleitung: die Handbuchseite (man urltrawl) und die README-Datei des Projekts.";
constexpr std::string_view syntax_line = "Syntax: URLTRAWL Dateiname";
constexpr std::string_view redirecting_pattern_line =
    "Der Dateiname enth\x84lt <, > oder | und bezeichnet daher keine Datei.\r\n";
constexpr std::string_view unwritable_folder_line =
    "Der aktuelle Ordner kann nicht beschrieben werden, URLTRAWL legt hier seine "
    "Arbeitsdateien und Ergebnisse an.\r\n"
    "Den Lauf in einem beschreibbaren Ordner starten, mit dem Pfad in der Dateiangabe, "
    "z. B.: cd ~ && urltrawl 'pages/*.htm'\r\n";
constexpr std::string_view unclosed_quote_line =
    "Der Dateiname enth\x84lt eine ungerade Zahl von Anf\x81hrungszeichen und bezeichnet daher "
    "keine Datei.\r\n";

// Returns why no file can bear the name `file_pattern`, "" when one can. Any
// DOS or Windows command processor takes "<", ">" and "|" as a redirection
// or a pipe, and an unclosed double quote would swallow the listing
// command's own " >URLTRAWL.dir", so that a ">name" earlier in the pattern
// became the redirection.
std::string_view pattern_fault(std::string_view file_pattern) {
  if (file_pattern.find_first_of("<>|") != std::string_view::npos) return redirecting_pattern_line;
  if (std::count(file_pattern.begin(), file_pattern.end(), '"') % 2 != 0)
    return unclosed_quote_line;
  return {};
}

// The channels of the listing phase: the listing read, the dump written.
constexpr int listing_channel = 9;
constexpr int dump_channel = 2;

// The longest command-line text that a run takes: the announcement line
// puts 41 bytes around it and must still be one text value; the listing
// command puts 18.
constexpr std::size_t longest_command_line = max_text_length - 41;

std::string joined_words(std::span<char* const> words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (i > 0) joined += ' ';
    // A word of blanks and tabs alone is taken as it is, so that a blank
    // argument still gives the syntax line and a lone tab shows as a tab.
    const bool needs_quotes = word.find_first_of(" \t") != std::string_view::npos &&
                              word.find_first_not_of(" \t") != std::string_view::npos;
    if (needs_quotes) joined += '"';
    joined += word;
    if (needs_quotes) joined += '"';
  }
  if (auto in_cp850 = utf8_to_cp850(joined)) return *in_cp850;
  return joined;
}

// Returns the pattern's bytes as the run takes them from `joined`, the text
// after the options: leading blanks skipped, cut at the first CR or NUL.
std::string trimmed_pattern(std::string_view joined) {
  std::string_view rest = joined;
  while (!rest.empty() && rest.front() == ' ')
    rest.remove_prefix(1);
  if (auto stop = rest.find_first_of(std::string_view("\r\0", 2)); stop != std::string_view::npos)
    rest = rest.substr(0, stop);
  return std::string(rest);
}

// Returns the bytes of command_line_text(words) before a-z is made A-Z.
std::string command_line_bytes(std::span<char* const> words) {
  return trimmed_pattern(joined_words(words));
}

// Returns `bytes` with a-z made A-Z, as a text.
text upper_cased(std::string bytes) {
  for (char& c : bytes)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  return text(bytes);
}

void run_sequence(const std::string& pattern_bytes, run_state& state) {
  statement_check();
  clear_screen();
  statement_check();
  print_line(title_line);
  statement_check();
  print_line(concatenate(concatenate(notice_text, program_version), version_date));
  statement_check();
  print_line(web_page_line);
  statement_check();
  text_to_buffer(" ");
  statement_check();
  state.file_pattern = lower_case(upper_cased(pattern_bytes));
  statement_check();
  state.delimiter_set = scan::build_delimiter_set();
  statement_check();
  state.quote_char = text_of_code(34);
  statement_check();
  if (compare_text(state.file_pattern, spaces(text_length(state.file_pattern)))) {
    print_line("");
    print_line(syntax_line);
    end_program();
  }
  statement_check();
  print_line(concatenate(
      concatenate(
          concatenate(concatenate("Alle Dateien namens ", state.quote_char), state.file_pattern),
          state.quote_char),
      " werden untersucht."));
  statement_check();
  if (const std::string_view fault = pattern_fault(state.file_pattern); !fault.empty()) {
    write_diagnostic(fault);
    raise_error(bad_file_name);
  }
  // From here on the run touches its work files: no other run may share them.
  statement_check();
  lock_run_folder();
  // A folder the run cannot write would take no listing, and the listing's
  // open would end the run with 53 after all: it does so at once, saying why.
  statement_check();
  if (!current_folder_writable()) {
    write_diagnostic_line(unwritable_folder_line);
    raise_error(file_not_found);
  }

  // Listing phase: every listed file is copied to the working copy and scanned.
  // A listing command that cannot write its listing leaves none to be read.
  statement_check();
  remove_work_file("URLTRAWL.dir");
  statement_check();
  run_command(enumerate::listing_command(state.file_pattern));
  statement_check();
  state.current_directory = text();
  statement_check();
  open_channel("I", listing_channel, "URLTRAWL.dir");
  // Written for its owner alone; now it may be read by whom its folders let list their names.
  set_channel_permissions(listing_channel, listing_permissions());
  statement_check();
  open_channel("O", dump_channel, "URLTRAWL.dum");
  statement_check();
  enumerate::start_listing_files();
  statement_check();
  state.total_url_count = 0;
  text line;
  for (;;) {
    statement_check();
    if (end_of_channel(listing_channel)) break;
    statement_check();
    select_input_channel(listing_channel);
    read_line(line);
    statement_check();
    enumerate::handle_listing_line(line, state.current_directory, state.quote_char,
                                   state.delimiter_set, state.total_url_count);
  }
  statement_check();
  enumerate::end_listing_files();
  statement_check();
  close_all_channels();

  statement_check();
  print_line("");
  statement_check();
  print_text("Insgesamt");
  print_number(state.total_url_count);
  print_line(" URls. ");

  // Group phase: sorted, duplicates dropped, the two result files written.
  statement_check();
  output::sort_dump_file();
  statement_check();
  output::write_group_output(state.total_url_count);
  statement_check();
  if (url_list_started()) write_out_url_list();
  statement_check();
  close_all_channels();
  statement_check();
  delete_file("urltrawl.out");
  statement_check();
  delete_file("urltrawl.dum");
  // A long file's working copy may still be in the making beside the run.
  statement_check();
  enumerate::end_working_copy();
  statement_check();
  end_program();
}

}  // namespace

text command_line_text(std::span<char* const> words) {
  return upper_cased(command_line_bytes(words));
}

namespace {

// The start-up message for a run without memory, written without the console.
void write_no_memory_message() {
  static constexpr char no_memory[] = "\r\nSpeicherkapazit\x84t reicht nicht aus\r\n";
  (void)write_all(1, std::string_view(no_memory, sizeof no_memory - 1));
}

// Returns whether `failure` says that a thread could not be started: the
// memory for its stack was refused.
bool no_room_for_thread(const std::system_error& failure) {
  return failure.code() == std::errc::resource_unavailable_try_again;
}

}  // namespace

namespace {

// The run over `pattern_bytes`, the command line's text after the options
// that `line` read.
int run_pattern(const command_line_request& line, const std::string& pattern_bytes);

// What a command line that is no run's gives: the usage line on standard
// error for a refused one, the usage text or version for their request.
int answer_request(const command_line_request& line) {
  if (line.request == usage_request::refused) {
    write_diagnostic(line.refusal);
    return refused_command_line_status;
  }
  return print_usage(line.request);
}

}  // namespace

int run(int argc, char** argv) {
  // --help and --version print their text and end before the run begins; a
  // command line that is refused ends there too, having touched nothing.
  const command_line_request line = read_command_line(argc, argv);
  if (line.request != usage_request::none) return answer_request(line);
  const std::span<char* const> words(argv + line.first_pattern_word,
                                     static_cast<std::size_t>(argc - line.first_pattern_word));
  return run_pattern(line, command_line_bytes(words));
}

int run_line(std::string_view line_text) {
  std::string pattern;
  const command_line_request line = read_command_line_text(line_text, pattern);
  if (line.request != usage_request::none) return answer_request(line);
  return run_pattern(line, trimmed_pattern(pattern));
}

namespace {

int run_pattern(const command_line_request& line, const std::string& pattern_bytes) {
  if (const std::size_t length = pattern_bytes.size(); length > longest_command_line) {
    write_diagnostic(too_long_refusal(length, longest_command_line));
    return refused_command_line_status;
  }
  if (line.url_list) {
    if (const int number = start_url_list()) return number;
  }
  keep_freed_memory();
  fit_helpers_to_address_space();
  if (!hold_memory_reserve()) {
    write_no_memory_message();
    return out_of_memory;
  }
  // The data area: the text store and the run state. Without it nothing can run.
  std::optional<run_state> state;
  try {
    state.emplace();
    console_start();
  } catch (const std::bad_alloc&) {
    write_no_memory_message();
    return out_of_memory;
  }
  install_break_handlers();
  run_end end;
  try {
    run_sequence(pattern_bytes, *state);
  } catch (const run_end& how) {
    end = how;
  } catch (const std::bad_alloc&) {
    // A failed allocation anywhere in the run is error 7 of the run.
    end = run_end{run_end::kind::error, out_of_memory, location_of({__FILE__, __LINE__})};
  } catch (const std::system_error& failure) {
    if (!no_room_for_thread(failure)) throw;
    end = run_end{run_end::kind::error, out_of_memory, location_of({__FILE__, __LINE__})};
  }
  // A run that ends within the listing phase leaves the working copy as its copies would have.
  try {
    enumerate::end_listing_files_quietly();
  } catch (const run_end&) {
  } catch (const std::bad_alloc&) {
  }
  try {
    return finish_run(end);
  } catch (const std::bad_alloc&) {
    // Not even the report found memory: the short message stands for it.
    write_no_memory_message();
    return end.how == run_end::kind::error ? end.number : out_of_memory;
  }
}

}  // namespace

}  // namespace driver
