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
// A listed file that the run copies to its working copy only to read it
// once can be read without the copy: read_copy_source() reads the source of
// such a copy as copy would copy it, and write_copy() makes the copy from
// those bytes later, when the working copy must exist. Files the last dir
// listed are read ahead, in listing order, on threads of their own.

// A copy source's bytes, as many as copy would copy, and the permissions
// that copy would give the copy.
struct source_bytes {
  std::string bytes;
  unsigned permissions = 0;
  std::string source_name;  // the source as the command text names it
  std::string destination;  // the copy's name as the command text names it
  std::string notes;        // what the reader's hook noted on the bytes; empty when nothing
  unsigned reader = static_cast<unsigned>(-1);  // the thread that read it ahead, if one did
};

// Work on a file's bytes on the thread that read them ahead, before the
// run takes them: writes into `notes` at most `most` bytes or leaves it
// empty; raises nothing and may run on several threads at once.
struct read_ahead_hook {
  void (*on_read)(std::string_view bytes, std::size_t most, std::string& notes) noexcept = nullptr;
};

// Starts reading ahead the files that the last dir listed, on up to
// `threads` threads, with at most about `bytes_ahead` bytes read and not yet
// taken; files of `longest` bytes or more are not read. Notes the run's work
// files as they are now (the working copy is noted again whenever copy or
// write_copy makes it). A thread that cannot be started leaves its share to
// read_copy_source().
// `hook` is called on each file a thread read; its notes count among the
// bytes ahead, at most half the file's size and 1 KiB more.
void start_reading_ahead(unsigned threads, std::size_t bytes_ahead, std::size_t longest,
                         read_ahead_hook hook = {});

// Stops the threads that read ahead and forgets what they read.
void stop_reading_ahead();

// Gives the memory of `source`'s bytes and notes, which the run is done
// with, back to the thread that read them ahead, to read later files into or
// free on its own thread; what it does not take stays in `source`.
void give_back_memory(source_bytes& source);

// For `command_text` of the form `copy "<source>" <destination> >nul`,
// when the source is the next file that the last dir listed under that name,
// opens as a readable regular file of less than `longest` bytes, is none of
// the run's work files (nor any working copy made in the run), reads without
// failure, and its copy would surely fit (within the file-size limit, room on
// the disk): takes it as copy would take it, puts its bytes into `source`
// (whose earlier bytes go back to the readers: give_back_memory()) and
// returns true. Otherwise false, `source` is left as it was and nothing is
// taken, so the copy itself runs with its messages and outcomes. Only after
// start_reading_ahead().
bool read_copy_source(std::string_view command_text, std::size_t longest, source_bytes& source);

// Makes the copy of `source` under its destination name as copy makes it:
// created anew with the source's permissions, then the bytes. Returns 0; 1
// when a write failed (the copy is then left empty and copy's message is
// written); the error number when the copy cannot be created (after copy's
// message). `quietly` writes no message: for a run that is ending already.
int write_copy(const source_bytes& source, bool quietly = false);

}  // namespace shell
