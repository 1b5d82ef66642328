// shell.h - the built-in command processor: dir, copy and sort inside the process.
//
// It stands in for the command processor that the system's command texts
// were written for. A command text is parsed into words and at most one
// input and one output redirection; the command runs with standard input and
// output redirected to those files for its duration. Messages go to standard
// error in German, code page 850 (runtime::write_diagnostic).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// A parsed command text. `words` holds the command name first, then its
// arguments with their quotes removed.
struct parsed_command {
  std::vector<std::string> words;
  std::optional<std::string> input;   // the last <name outside quotes
  std::optional<std::string> output;  // the last >name outside quotes
};

// Parses a command text: words separated by blanks, double quotes group.
// Only the last "<name" and the last ">name" outside quotes, with or without
// a blank after the sign, are redirections; every other "<" or ">" word, and
// every "|" and "&", is plain argument text. Never fails (the grammar is
// above the definition in parse.cpp).
parsed_command parse_command_line(std::string_view command_text);

// Returns true when `name` is the null device ("nul" in any letter case).
bool is_null_device(std::string_view name);

// Carries out one command text (dir, copy or sort; the name in any letter
// case) with its redirections opened as descriptors of its own; the
// process's standard descriptors are never changed. dir and copy open no
// input redirection, since they read nothing. Returns 0 when the command did
// its work; 1 when it did not do all of it and the run may go on (a copy
// failed, a pattern matched no file, an output redirection could not be
// created, which leaves no file for its reader, an unknown command); an
// error number (5 and above) that should end the run: the listing or the
// sorted file could not be written (61 for a full disk, else the write's
// number in the errno table), sort failed (7 memory, 57 read, 53 or 75 for
// an input that is missing or not the run's own file), the working copy
// could not be created. A break, SIGTERM or SIGHUP stops the command and
// stays marked, so the run's next statement check ends the run.
int run_builtin_command(std::string_view command_text);

}  // namespace shell
