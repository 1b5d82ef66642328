// shell.h - the built-in command processor: dir, copy and sort inside the process.
//
// It stands in for the command processor that the system's command texts
// were written for. A command text is parsed into words and at most one
// input and one output redirection; the command runs with standard input and
// output redirected to those files for its duration. Messages go to standard
// error in German, code page 850 (runtime::write_diagnostic).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/command.h"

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

// Returns the source of a command text that is exactly `copy "<source>"
// URLTRAWL.inp >nul` with no double quote in the source: the text that
// parse_command_line() gives the words copy, <source> and URLTRAWL.inp and
// the output nul, found without that parse. nullopt for any other text
// (which may still parse that way). Never fails.
std::optional<std::string_view> own_copy_source(std::string_view command_text);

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

// ---- Copies onto the working copy that no one reads but the run ----
//
// The built-in side of runtime/command.h's listed files read in place of
// their copies (each function there says what it does); the files are read
// ahead on threads of their own.
using runtime::read_ahead_hook;
using runtime::source_bytes;

void start_reading_ahead(unsigned threads, std::size_t bytes_ahead, std::size_t longest,
                         read_ahead_hook hook = {});
void stop_reading_ahead();
bool read_copy_source(std::string_view command_text, std::size_t longest, source_bytes& source);
int write_copy(const source_bytes& source, bool quietly = false);
bool copy_beside_running(runtime::copy_beside_source& source);
int settle_copy_beside(bool run_ending = false);

// Gives the memory of `source`'s bytes and notes, which the run is done
// with, back to the thread that read them ahead, to read later files into or
// free on its own thread; what it does not take stays in `source`.
void give_back_memory(source_bytes& source);

}  // namespace shell
