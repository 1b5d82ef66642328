// termination.h - how a run ends: statement checks, break, report, continue prompt.
//
// The terminal's interrupt character (SIGINT) is the break request; SIGTERM
// and SIGHUP end a run the same way. Their handlers only set marks;
// statement_check() takes them. Pause is the terminal's own flow control.
#pragma once

#include "runtime/errors.h"

namespace runtime {

// Puts the signal handlers in place. Called once at start.
void install_break_handlers();

// Ends the run with "*Unterbrochen*" when a break, SIGTERM or SIGHUP has been
// marked; returns otherwise. Called before every step of the run.
void statement_check();

// Ends the run normally. Never returns.
[[noreturn]] void end_program();

// For the built-in command processor: returns true, and clears the interrupt
// mark, when a break arrived while a built-in command runs (it ends that
// command, not the run). SIGTERM and SIGHUP marks stay and end the run at its
// next statement_check().
bool take_command_break();
// True while SIGTERM or SIGHUP is marked.
bool termination_requested();

// Ignores the break key while an outside command runs (the key goes to it),
// and takes it again afterwards.
void hold_breaks_for_child();
void release_breaks_after_child();

// Ends the run as `end` says: writes the report or "*Unterbrochen*", closes
// every channel, shows the continue prompt where neither input nor output is
// redirected, puts the terminal back, and returns the exit status
// (0 normal, the error number, 130 for a break or signal).
int finish_run(run_end end);

// Writes the run-time error report for `number` at `location`, byte for byte.
void write_error_report(int number, std::uint32_t location);

}  // namespace runtime
