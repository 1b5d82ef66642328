// usage.h - the command lines that ask for the usage text or the version instead of a run.
//
// A command line that is exactly one of the words "--help", "-h" or "/?"
// asks for the usage text, exactly "--version" for the version; the program
// then prints it, touches no file and ends with status 0. Every other
// command line, "--help" among other words included, is a file pattern.
#pragma once

#include <string>
#include <string_view>

namespace driver {

enum class usage_request {
  none,     // a run over a file pattern
  help,     // the usage text
  version,  // the version line
};

// Returns what the command line `argv` (argc words, the program's name first) asks for.
usage_request usage_request_of(int argc, char** argv);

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
