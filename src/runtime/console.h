// console.h - print statements, number forms and the console.
//
// A print statement is an optional select_output_channel(), then items
// printed with print_text()/print_number(), and at most one print_line()
// that ends it. Without a selected channel the items go to the console,
// which is either the screen (standard output is a terminal) or redirected
// output (anything else). The fit rule moves an item that does not fit the
// rest of the line onto a new line.
//
// The screen: drawn with VT100/ANSI sequences in the terminal's own size
// (80 x 25 when it cannot be read), light grey on black (no colour set at all
// when NO_COLOR is set and not empty, as that convention asks), a scroll region of
// rows 1 to rows - 1; the program keeps the cursor's row and column itself.
// Bytes are code page 850 and are shown as their glyphs in the terminal's
// character set (UTF-8, or the locale's set through iconv, "?" where it has none).
// A terminal that takes no escape sequences (TERM "dumb", empty or unset) gets
// none: the screen is plain lines in its size, a clear only ends the line
// begun, and the bytes that would move the cursor show as their glyphs.
//
// Redirected output: the bytes unchanged, except CR and LF each become CR LF;
// line width 80.
//
// Console bytes are buffered; console_flush() writes them, and the buffer is
// flushed before a command runs, before a report, at the end of a run, and
// no later than 50 ms after a print while the run goes on (console_keep_live
// at every statement check).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "runtime/text.h"

namespace runtime {

// Sets the redirection flags, reads the terminal's size and character set,
// and on a terminal sets the scroll region and colours. Called once at start.
void console_start();
// Writes the console buffer, and on a terminal puts back the scroll region and
// the normal colours, leaving the screen's content and the cursor where they are.
void console_finish();

bool output_redirected();
bool input_redirected();

// Clears the screen and puts the cursor at row 1, column 1. With output
// redirected it clears the controlling terminal (/dev/tty) if there is one
// that takes escape sequences, and writes nothing to standard output.
void clear_screen();

// Makes `channel` the target of the current print statement. Raises 52 when
// it is outside 1..255 or not open, 54 when it is open in input mode.
void select_output_channel(int channel);

void print_text(std::string_view item);
// Prints number_text(value) followed by one blank, as one item.
void print_number(count value);
// Prints `item`, then the line end; ends the print statement and releases the channel.
void print_line(std::string_view item);
// Writes the line end of the current target.
void end_line();

// For each of `lines` in turn: prints `mark` on the console, then writes the
// line and its line end to `channel`, as print_text(mark);
// select_output_channel(channel); print_line(line) does. For the many URLs
// of a file at once: the console and the channel are looked up once.
void print_marks_and_lines(std::string_view mark, int channel,
                           std::span<const std::string_view> lines);

// Returns the number text of `value`: a sign place ("-" or a blank), then at
// most 7 significant digits in fixed or exponent form.
std::string number_text(count value);
// The same as a text value; raises 14 when the store cannot hold it.
text number_to_text(count value);

// Writes everything buffered for the console to standard output. A write
// that fails (a full disk, the file size limit, EIO) raises its write-out
// error number and does not return then, unless the run is ending already:
// the failure is only recorded then. A reader that went away (EPIPE) loses
// the console's bytes alone; the run goes on and makes its results.
void console_flush();

// Returns the error number of the first console write that failed in this
// run, 0 when none did; finish_run() makes it a normal end's status.
int console_failure();
// Writes the console's buffered bytes when the last write is 50 ms or more
// ago, so that a watcher sees them in time while the run works without
// printing. Looks at the clock: for every 16th statement check.
void console_keep_live();

// Writes report bytes to standard output at once (the buffer is written
// first), without the fit rule. Redirected: the bytes unchanged, no CR LF
// doubling. On the screen they are drawn like screen output, except that CR
// returns to column 1 of its row and LF ends the line, as the system's direct
// console output does, so that the report's CR LF is one line end.
void write_console_direct(std::string_view bytes);

// Writes a line of the program's own (code page 850) to standard error, after
// the console buffer: drawn as write_console_direct() draws when standard
// error is the terminal the screen is on, with bytes of 0x80 and above
// translated to the terminal's set when it is another terminal, and in the
// locale's character set when it is a file or pipe (UTF-8 under a UTF-8
// locale, the code page 850 bytes otherwise). A file name in the line shows
// as the screen shows it: a name the listing took into code page 850 comes
// back in its own spelling, one it kept as raw bytes shows each byte as its
// code page 850 character, so the line stays valid UTF-8.
void write_diagnostic(std::string_view bytes);

// Writes `line` (code page 850, ended with CR LF) as write_diagnostic() does,
// on a line of its own: when standard output and standard error are one
// terminal or file and the console's line is begun, a line end comes first.
void write_diagnostic_line(std::string_view line);

// Sets the redirection flags and reads the terminal's character set, and
// leaves the screen alone: for output that is no run's screen (the usage
// text). Instead of console_start().
void console_start_plain();

// Writes code page 850 text to standard output at once, outside the screen:
// in the locale's character set when output is redirected (UTF-8 under a
// UTF-8 locale, the bytes unchanged otherwise), on a terminal with bytes of
// 0x80 and above in the terminal's set. Raises the write-out error number
// (61 when the disk is full) when the system refuses the bytes.
void write_plain_output(std::string_view bytes);

// Screen only: takes up the cursor where an outside command left it (asks the
// terminal with ESC[6n, waiting at most 200 ms; without an answer the tracked
// position stays), sets the scroll region and colours again, and makes a line
// end at once when the cursor is on the bottom row.
void console_after_child();

// For tests: the console's column (1-based) and cursor row.
int console_column();
int console_row();

}  // namespace runtime
