// process.h - the process itself: its standard descriptors, its id, its end.
//
// Declared here for every system; posix/ and win32/ implement it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Opens the null device on each of the standard descriptors 0, 1 and 2
// that is closed (on Windows: each standard handle the process was started
// without), so that no file the run opens later takes its place. Called
// first of all; one that cannot be opened stays closed.
void open_closed_standard_descriptors();

// Where the system hands the command line over as one text (Windows):
// puts the text after the program's name into `text`, as it was typed
// (UTF-16, the blank before it included), and returns true. Where it hands
// it over as words (POSIX: main's argv), returns false.
bool command_line_text(std::u16string& text);

// The process's id, as the system counts processes.
unsigned long process_id();

// Ends the process with `status` at once: no handler registered to run at
// the exit runs, and nothing waits for the other threads (_exit;
// TerminateProcess of the process itself: ExitProcess would end the other
// threads first and then let every DLL clean up, which waits for ever on a
// lock that an ended thread held, such as the heap's of a thread still
// freeing memory). The C library's streams are flushed, though the run
// writes nothing through them.
[[noreturn]] void exit_now(int status);

// ---- The outside command processor ----

// The environment variable that names an outside command processor:
// COMSPEC under POSIX; URLTRAWL_COMSPEC under Windows, where COMSPEC always
// names cmd.exe, whose dir does not write the listing that the run reads.
const char* outside_processor_variable();

// Puts the value of the environment variable `name` into `value` and
// returns true; false when it is not set. Under POSIX the name matches
// exactly, the first entry of it counting; under Windows whatever the case
// of its letters, the value in code page 850 (a character without a form
// there becomes "?").
bool environment_value(const char* name, std::string& value);

// Whether `path` names a file without the current folder's help: beginning
// with "/" under POSIX; with a drive letter, a colon and a backslash or
// slash, or with two of them (a share), under Windows.
bool absolute_path(std::string_view path);

// What stands at `program` for a start.
enum class program_state {
  startable,       // a regular file that the process may execute
  missing,         // nothing by that name, or a part of the path missing
  unreachable,     // its status cannot be read (`error` says why)
  not_a_file,      // a folder or device
  not_executable,  // the process may not execute it (POSIX only)
};
program_state examine_program(const std::string& program, int& error);

// A program that the run started and has not yet seen end.
struct child_process {
  std::intptr_t id = 0;         // the process id; on Windows its handle
  bool ended_by_break = false;  // once ended: by the break key (SIGINT; Ctrl+C)
};

// Starts `program` with the two words "/C" and `command_text` (on Windows
// the command line `"program" /C command_text`), in the current folder,
// with the run's environment and standard descriptors; it takes the break
// key and the ending signals as the system's default does. Under POSIX the
// files it creates are for the run's user alone (the umask
// `creation_mask` | 077, set back after the start): they are the run's work
// files. Returns 0, or the errno of the failure (ENOMEM when memory fails).
int start_processor(const std::string& program, std::string_view command_text,
                    unsigned creation_mask, child_process& child);

// Looks whether `child` has ended: with `block`, waits until it does or a
// signal (on Windows a mark) interrupts the wait. Returns 1 when it has
// ended (its status then in `child`), 0 when it has not (without `block`),
// -1 with errno (EINTR: interrupted).
int wait_for_child(child_process& child, bool block);

// Asks `child` to end with `signal_number` (SIGTERM, SIGKILL); on Windows,
// which has no way to ask a console program, it is ended at once.
void signal_child(const child_process& child, int signal_number);

}  // namespace platform
