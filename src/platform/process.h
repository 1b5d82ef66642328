// process.h - the process itself: its standard descriptors, its id, its end.
//
// Declared here for every system; posix/ and win32/ implement it.
#pragma once

#include <string>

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
// ExitProcess, which ends them first). The C library's streams are flushed,
// though the run writes nothing through them.
[[noreturn]] void exit_now(int status);

}  // namespace platform
