// usage.h - the options of the command line, the usage text and the version.
//
// A command line that is exactly one of the words "--help", "-h" or "/?"
// asks for the usage text, exactly "--version" for the version; the program
// then prints it, touches no file and ends with status 0. Otherwise the
// leading words that begin with "-" are options: "--urls" asks for the list
// of URLs on standard output, "--" ends the options, and any other such
// word (an unknown one, or "--help" among other words) refuses the command
// line before anything is shown or touched: a short usage line on standard
// error and exit status 2. The words after the options are the file pattern.
#pragma once

#include <string>
#include <string_view>

namespace driver {

enum class usage_request {
  none,     // a run over a file pattern
  help,     // the usage text
  version,  // the version line
  refused,  // a word that is no option: the usage line, exit status 2
};

// The exit status of a command line that is refused before the run.
inline constexpr int refused_command_line_status = 2;

// What the command line asks for, its options read.
struct command_line_request {
  usage_request request = usage_request::none;
  bool url_list = false;       // --urls: the URLs on standard output, the console on standard error
  int first_pattern_word = 1;  // the index in argv of the first word after the options
  std::string refusal;         // for `refused`: the lines for standard error (code page 850, CR LF)
};

// Reads the command line `argv` (argc words, the program's name first).
command_line_request read_command_line(int argc, char** argv);

// Reads `line`, a command line that the system hands over as one text
// (Windows; the text after the program's name): its leading words, as
// blanks and tabs part them, are read as read_command_line() reads words,
// and `pattern` gets the text from the first word after the options on, as
// it was typed, its blanks and quotes kept (empty when there is none), or
// the whole text where there are no options.
command_line_request read_command_line_text(std::string_view line, std::string& pattern);

// Returns the line for standard error (code page 850, CR LF) of a command
// line whose pattern, `length` bytes, is longer than the `longest` that the
// run's texts can take.
std::string too_long_refusal(std::size_t length, std::size_t longest);

// Returns the line for standard error (code page 850, CR LF) of a command
// line that holds `character` (a UTF-16 code unit) that code page 850 has
// no form for: the run could neither show nor match it.
std::string unmappable_refusal(char16_t character);

// Returns the usage text: German, code page 850, every line ended with CR LF.
std::string_view usage_text();

// Returns the version line, "urltrawl " and the version, ended with CR LF.
std::string version_line();

// Prints what `request` asks for on standard output (not a screen: nothing is
// cleared or coloured) and returns the exit status: 0, the error number of a
// write that failed (61 for a full disk, a file past its size limit or a
// closed pipe), reported as every run-time error is, or 130 after a break.
int print_usage(usage_request request);

}  // namespace driver
