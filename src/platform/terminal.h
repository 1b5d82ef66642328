// terminal.h - the terminal of a run: what a descriptor is, the screen's size and escape
// sequences, the cursor, one key, the user's character set, the clock, the console moved aside.
//
// Declared here for every system; posix/ (a tty, termios, the locale through
// iconv) and win32/ (the console and its wide API) implement it. Descriptors
// are the run's ints: 0, 1 and 2 are standard input, output and error.
//
// Text for a terminal is bytes in the terminal's set, made by
// convert_to_terminal_set(). Under POSIX the terminal takes these bytes as
// any file does. A Windows console takes characters instead (its wide API,
// whatever code page it is set to): there the terminal's set is UTF-8, and
// write_characters() hands the text to the console as UTF-16.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// ---- What a descriptor is ----

// Whether `fd` is a terminal: a tty under POSIX, a console (its input or a
// screen buffer) on Windows.
bool is_terminal(int fd);

// Whether `fd_a` and `fd_b` are one terminal (a process has one console on Windows).
bool same_terminal(int fd_a, int fd_b);

// Whether what is written to `fd_a` and `fd_b` lands in one place: one
// terminal, or one file or pipe.
bool same_destination(int fd_a, int fd_b);

// ---- Text for people ----

// Where text of the run goes in which character set.
struct character_sets {
  // A file or pipe takes text in UTF-8 (under POSIX with a UTF-8 locale); code
  // page 850, the run's own bytes, otherwise (always on Windows).
  bool files_take_utf8 = false;
};

// Puts each of `utf8_texts` (each one character, in UTF-8) into the set in
// which a terminal takes text, in place, "?" for one the set has no form of:
// under POSIX the set of the user's locale (LC_CTYPE as the environment sets
// it; the program's own locale stays as it was), on Windows UTF-8 as it is.
// Returns the sets of files and pipes.
character_sets convert_to_terminal_set(std::span<std::string> utf8_texts);

// Whether `fd` is a terminal that takes characters rather than bytes: a
// Windows console. Never under POSIX.
bool takes_characters(int fd);

// Writes `utf8` to `fd`, a terminal that takes characters, as UTF-16.
// Returns 0, or the errno of the failure. Under POSIX no terminal takes
// characters: ENOTTY.
int write_characters(int fd, std::string_view utf8);

// ---- The screen ----

// The size of terminal `fd` in columns and rows (on Windows its window's);
// false when it cannot be read.
bool terminal_size(int fd, int& columns, int& rows);

// Has terminal `fd` take VT100/ANSI escape sequences where it can, and
// returns whether it does: under POSIX when TERM is set and neither empty
// nor "dumb"; on a Windows console when its virtual terminal processing is
// on or could be turned on (the console's mode before is kept for
// end_escape_sequences()).
bool start_escape_sequences(int fd);

// Puts back the mode that start_escape_sequences() changed on terminal `fd`.
void end_escape_sequences(int fd);

// Asks terminal `fd` where its cursor is: `row` and `column` 1-based in its
// window. Under POSIX with ESC[6n on the controlling terminal, when that is
// `fd`'s and the process is in its foreground, waiting at most 200 ms for
// the answer, with the terminal's modes put back after; a signal ends the
// wait. On Windows the console says it at once. False without an answer.
bool cursor_position(int fd, int& row, int& column);

// Writes `escape_bytes` to the terminal that the process belongs to (the
// controlling terminal; the console on Windows), when there is one and it
// takes escape sequences: for a clear of the screen while standard output
// is redirected. A failure is passed over: the screen stays as it was.
void write_to_own_terminal(std::string_view escape_bytes);

// ---- Keys ----

// Throws away what was typed on terminal `fd` and not yet read.
void discard_typed_keys(int fd);

// Waits `ms` milliseconds; under POSIX less when a signal comes.
void pause_ms(int ms);

// Terminal `fd` reading one key at a time, without echo, while this lives:
// keys typed before are thrown away first, and the terminal's modes are put
// back at the end. Where `fd` is no terminal, one byte is a key.
class one_key_input {
 public:
  explicit one_key_input(int fd);
  ~one_key_input();
  one_key_input(const one_key_input&) = delete;
  one_key_input& operator=(const one_key_input&) = delete;

  // Waits for a key. Returns 1 when one came, 0 at the end of the input,
  // -1 with errno set otherwise: EINTR when a signal came (POSIX), or when
  // a tenth of a second went by without a key (Windows, whose break comes
  // on a thread of its own), so that the caller looks at the marks and
  // calls again. On a Windows console a key is a key pressed down, Shift,
  // Ctrl, Alt and the lock keys alone not counted.
  long read_key();

 private:
  int fd_;
  bool have_modes_ = false;
  // The modes to put back, held as bytes so that this header needs no
  // system header: a termios under POSIX (its implementation checks that
  // one fits), the console's input mode on Windows.
  alignas(8) unsigned char saved_[128];
};

// ---- The clock ----

// Milliseconds of a clock that never goes back, to a few milliseconds (the
// cheap coarse clock): for the console's 50 ms.
std::int64_t monotonic_ms();

// ---- The console moved aside (--urls) ----

// Keeps what standard output is on a new descriptor (3 or above, not
// inherited by a program the run starts) and makes standard error's file
// the standard output. Returns the new descriptor, or -1 with `error` set
// to the errno when it cannot be done (nothing is changed then).
int move_standard_output_aside(int& error);

// ---- Job control ----

// Stops the process until another one continues it (SIGSTOP), as a stop
// key of the terminal would. Windows has no job control: the calling
// thread stops until another process resumes it (ResumeThread).
void stop_until_continued();

}  // namespace platform
