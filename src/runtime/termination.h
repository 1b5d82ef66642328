// termination.h - how a run ends: statement checks, break, report, continue prompt.
//
// The terminal's interrupt character (SIGINT) is the break request; SIGTERM
// and SIGHUP end a run the same way. Their handlers only set marks;
// statement_check() takes them. Pause is the terminal's own flow control.
#pragma once

#include "runtime/errors.h"
#include "runtime/system.h"

namespace runtime {

// Puts the signal handlers in place (system.h: install_signal_marks). Called
// once at start.
void install_break_handlers();

namespace statement_checks {
// The checks until the console is looked at again (console_keep_live).
extern int before_console_look;
// What a check does beyond the marks: the console's look, and the end.
void look_at_console_and_marks();
}  // namespace statement_checks

// Ends the run with "*Unterbrochen*" when a break, SIGTERM or SIGHUP has been
// marked; returns otherwise. Called before every step of the run, millions
// of times, so it is made here; every 16th check lets the console write
// bytes that waited 50 ms.
inline void statement_check() {
  if (--statement_checks::before_console_look <= 0 || any_mark())
    statement_checks::look_at_console_and_marks();
}

// Ends the run normally. Never returns.
[[noreturn]] void end_program();

// Records that the run did not do all of its work (a file that could not be
// copied, a pattern that matched no file): a normal end then gives exit
// status 1 instead of 0.
void mark_run_incomplete();

// Ends the run as `end` says: writes the report or "*Unterbrochen*", closes
// every channel, shows the continue prompt where neither input nor output is
// redirected, puts the terminal back, and returns the exit status (0 normal,
// 1 normal but not whole, the error number, 130 for a break or signal). Each
// end is final: a failure met while closing is reported, and becomes the
// end, only after a normal end; after a report or a break it is passed over.
// A mark set while ending stops what blocks (the continue prompt's wait
// included) instead of ending the run again.
int finish_run(run_end end);

// Writes the run-time error report for `number` at `location`, byte for byte.
void write_error_report(int number, std::uint32_t location);

// Stops the process (SIGSTOP) until another one continues it: the point
// between the listing and the reads where the end-to-end tests change the
// folders as another user could, at a moment they know.
void stop_until_continued();

}  // namespace runtime
