// marks.h - the break and termination marks, set from outside the run, and
// the nudges that wake a call blocked while one is set.
//
// Declared here for every system; posix/ and win32/ implement it.
//
// POSIX: SIGINT sets the break mark, SIGTERM and SIGHUP the termination
// mark. The handlers are installed without SA_RESTART, so a blocking call
// returns EINTR. A signal that comes just before a call blocks would be
// missed; so once a mark is set a timer sends SIGALRM to the run's thread
// every 100 ms until the marks are cleared, and each one interrupts the call
// again.
//
// Windows: a console control handler, which the system runs on a thread of
// its own, sets the break mark for Ctrl+C and Ctrl+Break and the
// termination mark when the console window is closed, the user logs off or
// the system shuts down. It cancels the synchronous I/O the run's thread is
// blocked in (the call fails with ERROR_OPERATION_ABORTED, which the files
// answer as EINTR), and so does a thread of the marks' own every 100 ms
// until the marks are cleared.
//
// The marks are read with atomic loads, which cost what reading a plain
// int does; the run looks at them millions of times.
#pragma once

#include <atomic>

namespace platform {

// 1 while set, 0 otherwise. Only the handlers set them; clear_marks()
// clears them.
extern std::atomic<int> break_mark;        // SIGINT; Ctrl+C, Ctrl+Break
extern std::atomic<int> termination_mark;  // SIGTERM, SIGHUP; the console closed

// Puts the handlers in place, clears the marks and takes the calling thread
// as the run's own: the one whose blocked calls the nudges interrupt. Under
// POSIX it also ignores SIGXFSZ and SIGPIPE (a write past the size limit
// fails with EFBIG, a write to a closed pipe with EPIPE). Called at the
// start of a run; calling it again takes the calling thread anew.
void install_marks();

// Clears both marks and stops the nudges that a mark started.
void clear_marks();

// The signal that set the termination mark last: SIGTERM (15) or SIGHUP (1);
// on Windows always 15, as a closed console ends the run as SIGTERM does.
int termination_signal();

// Whether the caller is the thread that called install_marks() last.
bool on_run_thread();

}  // namespace platform
