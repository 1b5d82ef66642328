// console.cpp - print statements, the fit rule, number texts, the screen and redirected output.
//
// Notes:
// - The screen is a terminal drawn with VT100 sequences. The program keeps the
//   cursor itself and does its own wrapping: a byte put at the pending column
//   (last column + 1) first gets a line end, CR LF, whose LF scrolls the scroll
//   region (rows 1 to rows - 1) on its last row. Cursor moves are absolute.
// - Console bytes are collected in a buffer and written by console_flush(): when
//   the buffer is large, when a print call ends 50 ms or more after the last
//   write, at a statement check when the last write is 50 ms or more ago,
//   before a report, a diagnostic or a command, and at the end of a run.
// - The redirected column is an 8-bit counter, like the screen's: past 255 it
//   starts again from 0.
// - write_console_direct() and write_diagnostic() stand for the system's direct
//   console output, where CR returns to column 1 of the same row and LF ends
//   the line, so that the report's CR LF is one line end; in printed text CR
//   and LF each end the line.
// - After an outside command the scroll region is set again between DECSC and
//   DECRC, so the cursor stays where the command left it even when the terminal
//   does not answer the cursor query.
#include "runtime/console.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "platform/terminal.h"
#include "runtime/channels.h"
#include "runtime/codepage.h"
#include "runtime/errors.h"
#include "runtime/system.h"

namespace runtime {

namespace {

constexpr std::string_view grey_on_black = "\x1b[0;37;40m";
constexpr std::string_view normal_attributes = "\x1b[0m";
constexpr std::string_view clear_and_home = "\x1b[2J\x1b[H";
constexpr std::size_t flush_size = 16384;
constexpr long progress_interval_ms = 50;
constexpr int no_channel = 0;

struct console_state {
  bool output_redirected = true;
  bool input_redirected = true;
  bool screen = false;  // standard output is a terminal: the screen path
  // The screen takes characters (a Windows console): its bytes go out through
  // platform::write_characters.
  bool screen_takes_characters = false;
  // The terminal takes no escape sequences (TERM is "dumb", empty or unset):
  // the screen is drawn as plain lines, and nothing moves the cursor or sets colours.
  bool plain = false;
  bool terminal_set = false;     // the scroll region and colours are in place
  bool escapes_started = false;  // platform::start_escape_sequences() took the terminal
  int columns = 80;              // the line width; the terminal's on the screen
  int rows = 25;
  int column = 1;  // 1..columns + 1 on the screen, an 8-bit counter redirected
  int row = 1;
  int selected = no_channel;
  bool colours = true;    // false with NO_COLOR in the environment
  std::string unwritten;  // console bytes not yet written
  std::int64_t last_flush_ms = 0;
};
console_state con;
// The error number of the first console write that failed (0: none).
int console_write_failure = 0;

// Each byte's glyph in the terminal's character set.
std::array<std::string, 256> glyphs;
bool glyphs_loaded = false;
// Files and pipes take the program's text in UTF-8 (read with the glyphs).
bool locale_utf8 = false;

std::int64_t now_ms() {
  return platform::monotonic_ms();
}

// Flushes when the buffer is large or a watcher has waited long enough.
// The clock is looked at only every so many times it could matter: the
// calls come millions of times in a run, each well within a millisecond.
constexpr unsigned calls_between_clock_looks = 16;
unsigned calls_since_clock_look = 0;

// True when the console's bytes have waited long enough to go out.
bool waited_long_enough() {
  if (++calls_since_clock_look < calls_between_clock_looks) return false;
  calls_since_clock_look = 0;
  return now_ms() - con.last_flush_ms >= progress_interval_ms;
}

void settle() {
  if (con.unwritten.size() >= flush_size || waited_long_enough()) console_flush();
}

// Fills the glyph table: each byte's glyph of the code page 850 table, in the
// terminal's character set.
void load_glyphs() {
  for (int byte = 0; byte < 256; ++byte) {
    glyphs[byte].clear();
    append_utf8(cp850_glyph(static_cast<unsigned char>(byte)), glyphs[byte]);
  }
  locale_utf8 = platform::convert_to_terminal_set(glyphs).files_take_utf8;
  glyphs_loaded = true;
}

// Writes text for a terminal to `fd`: as characters where the terminal takes
// them, as bytes otherwise. Returns 0 or the errno of the failure.
int write_terminal_text(int fd, bool takes_characters, std::string_view text) {
  return takes_characters ? platform::write_characters(fd, text) : write_all(fd, text);
}

// Code page 850 text shown on a terminal other than the screen: the bytes of
// 0x80 and above as their glyphs.
std::string terminal_text(std::string_view bytes) {
  if (!glyphs_loaded) load_glyphs();
  std::string shown;
  for (const char byte : bytes) {
    const auto code = static_cast<unsigned char>(byte);
    shown += code < 0x80 ? std::string(1, byte) : glyphs[code];
  }
  return shown;
}

// The program's own code page 850 text in the locale's character set, for
// a file or pipe: UTF-8 under a UTF-8 locale, the bytes unchanged otherwise.
std::string in_locale_set(std::string_view cp850) {
  if (!glyphs_loaded) load_glyphs();
  return locale_utf8 ? cp850_to_utf8(cp850) : std::string(cp850);
}

// The screen's colours, light grey on black; none with NO_COLOR set.
std::string_view colours() {
  return con.colours ? grey_on_black : std::string_view();
}

std::string cursor_to(int row, int column) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

std::string scroll_region() {
  return "\x1b[1;" + std::to_string(con.rows - 1) + "r";
}

// ---- The screen ----

void move_cursor() {
  if (con.plain) return;
  con.unwritten += cursor_to(con.row, std::min(con.column, con.columns));
}

void screen_line_end() {
  con.unwritten += "\r\n";  // on the scroll region's last row the LF scrolls it
  con.column = 1;
  if (con.row < con.rows - 1) ++con.row;
}

void screen_glyph(unsigned char byte) {
  if (con.column > con.columns) screen_line_end();
  con.unwritten += glyphs[byte];
  ++con.column;
}

void screen_clear() {
  if (con.plain) {  // what was shown stays; the new text begins a line of its own
    if (con.column > 1) screen_line_end();
    return;
  }
  con.unwritten += colours();
  con.unwritten += clear_and_home;
  con.row = con.column = 1;
}

// Puts one byte on the screen. `direct` is the system's direct console output:
// CR returns to column 1 of the row instead of ending the line.
void screen_byte(unsigned char byte, bool direct) {
  // A plain terminal shows the cursor movers and the form feed as their glyphs,
  // so that the cursor stays where the program counts it.
  if (con.plain && (byte == 11 || byte == 12 || (byte >= 28 && byte <= 31))) {
    screen_glyph(byte);
    return;
  }
  switch (byte) {
    case 7:
      con.unwritten += '\a';
      break;
    case 9:
      do
        screen_glyph(' ');
      while (con.column <= con.columns && (con.column - 1) % 8 != 0);
      break;
    case 13:
      if (direct) {
        con.unwritten += '\r';
        con.column = 1;
        break;
      }
      [[fallthrough]];
    case 10:
      screen_line_end();
      break;
    case 11:
      con.row = con.column = 1;
      move_cursor();
      break;
    case 12:
      screen_clear();
      break;
    case 28:
      if (con.column < con.columns) ++con.column;
      move_cursor();
      break;
    case 29:
      con.column = std::max(std::min(con.column, con.columns) - 1, 1);
      move_cursor();
      break;
    case 30:
      con.row = std::max(con.row - 1, 1);
      move_cursor();
      break;
    case 31:
      con.row = std::min(con.row + 1, con.rows - 1);
      move_cursor();
      break;
    default:
      screen_glyph(byte);
  }
}

void draw(std::string_view bytes, bool direct) {
  for (const char byte : bytes)
    screen_byte(static_cast<unsigned char>(byte), direct);
}

// ---- Redirected output ----

void redirected_byte(unsigned char byte) {
  if (byte == '\r' || byte == '\n')
    con.unwritten += "\r\n";
  else
    con.unwritten += static_cast<char>(byte);
  if (byte == '\t')
    con.column = ((con.column - 1) / 8 + 1) * 8 + 1;
  else if (byte >= '\n' && byte <= '\r')
    con.column = 1;
  else
    ++con.column;
  con.column &= 0xFF;
}

// ---- Print statements ----

// True when `item` holds a byte that moves the column other than by one:
// TAB, LF, VT, FF or CR.
bool has_column_mover(std::string_view item) {
  const char* at = item.data();
  const char* const end = at + item.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time: a byte less 9 + 128, as a signed byte, below -128 + 5.
  const __m128i shift = _mm_set1_epi8(static_cast<char>('\t' + 128));
  const __m128i movers = _mm_set1_epi8(static_cast<char>(-128 + 5));
  for (; end - at >= 16; at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    if (_mm_movemask_epi8(_mm_cmpgt_epi8(movers, _mm_sub_epi8(block, shift))) != 0) return true;
  }
#endif
  for (; at < end; ++at)
    if (*at >= '\t' && *at <= '\r') return true;
  return false;
}

// The fit rule: an item longer than the rest of its line starts a new one,
// unless it is empty or the line holds nothing yet.
void fit(std::string_view item, int used, int width) {
  if (!item.empty() && used != 0 && static_cast<int>(item.size()) > width - used) end_line();
}

void print_item(std::string_view item) {
  if (con.selected != no_channel) {
    const int width = channel_line_width(con.selected);
    if (width != 255) fit(item, channel_column(con.selected), width);
    write_channel_bytes(con.selected, item);
    return;
  }
  fit(item, con.column - 1, con.columns);
  if (con.screen)
    draw(item, false);
  else if (item.size() == 1 && static_cast<unsigned char>(item[0]) >= ' ') {
    // One printing byte, as the run's stars are: the common case, at once.
    con.unwritten.push_back(item[0]);
    con.column = (con.column + 1) & 0xFF;
  } else if (!has_column_mover(item)) {
    // No byte that moves the column but by one: the item at once, as byte by byte.
    con.unwritten += item;
    con.column = (con.column + static_cast<int>(item.size() & 0xFF)) & 0xFF;
  } else {
    for (const char byte : item)
      redirected_byte(static_cast<unsigned char>(byte));
  }
  settle();
}

}  // namespace

void console_start() {
  console_flush();
  con = console_state{};
  con.output_redirected = !platform::is_terminal(1);
  con.input_redirected = !platform::is_terminal(0);
  con.last_flush_ms = now_ms();
  const char* no_colour = std::getenv("NO_COLOR");
  con.colours = no_colour == nullptr || *no_colour == '\0';
  load_glyphs();
  if (con.output_redirected) return;
  con.screen = true;
  con.screen_takes_characters = platform::takes_characters(1);
  if (int columns = 0, rows = 0; platform::terminal_size(1, columns, rows)) {
    // The pending column (columns + 1) and the rows stay 8-bit; a scroll region needs 2 rows.
    con.columns = std::clamp(columns, 8, 254);
    con.rows = std::clamp(rows, 3, 255);
  }
  con.escapes_started = platform::start_escape_sequences(1);
  con.plain = !con.escapes_started;
  if (con.plain) return;
  con.unwritten += scroll_region();  // DECSTBM puts the cursor at row 1, column 1
  con.unwritten += colours();
  con.terminal_set = true;
  // Written with the screen's first bytes, once the break key is the run's:
  // a key that ended the program before would leave the terminal set.
}

void console_finish() {
  if (con.terminal_set) {
    con.unwritten += "\x1b[r";
    if (con.colours) con.unwritten += normal_attributes;
    move_cursor();
    con.terminal_set = false;
  }
  console_flush();
  if (con.escapes_started) {
    platform::end_escape_sequences(1);
    con.escapes_started = false;
  }
}

bool output_redirected() {
  return con.output_redirected;
}
bool input_redirected() {
  return con.input_redirected;
}

void clear_screen() {
  if (con.screen) {
    screen_clear();
    settle();
    return;
  }
  con.row = con.column = 1;
  platform::write_to_own_terminal(std::string(colours()) + std::string(clear_and_home) +
                                  std::string(con.colours ? normal_attributes : ""));
}

void select_output_channel(int channel) {
  if (channel < 1 || channel > 255 || !channel_is_open(channel))
    raise_error(bad_file_name_or_number);
  if (channel_mode_of(channel) == channel_mode::input) raise_error(bad_file_mode);
  con.selected = channel;
}

void print_text(std::string_view item) {
  print_item(item);
}

void print_number(count value) {
  print_item(number_text(value) + " ");
}

void print_line(std::string_view item) {
  // A channel without a line width takes the line as it stands.
  if (con.selected != no_channel && channel_line_width(con.selected) == 255) {
    write_channel_line(con.selected, item);
    con.selected = no_channel;
    return;
  }
  print_item(item);
  end_line();
  con.selected = no_channel;
}

void print_marks_and_lines(std::string_view mark, int channel,
                           std::span<const std::string_view> lines) {
  const bool at_once = !con.screen && con.selected == no_channel && mark.size() == 1 &&
                       static_cast<unsigned char>(mark[0]) >= ' ' && channel >= 1 &&
                       channel <= 255 && channel_is_open(channel) &&
                       channel_mode_of(channel) == channel_mode::output &&
                       channel_line_width(channel) == 255;
  if (!at_once) {
    for (const std::string_view line : lines) {
      print_text(mark);
      select_output_channel(channel);
      print_line(line);
    }
    return;
  }
  // What print_item does for a one-byte printing item on redirected output,
  // and print_line for a channel without a line width.
  for (const std::string_view line : lines) {
    const int used = con.column - 1;
    if (used != 0 && 1 > con.columns - used) end_line();
    con.unwritten.push_back(mark[0]);
    con.column = (con.column + 1) & 0xFF;
    settle();
    write_channel_line(channel, line);
  }
}

void end_line() {
  if (con.selected != no_channel) {
    write_channel_bytes(con.selected, "\r\n");
    return;
  }
  if (con.screen) {
    screen_line_end();
  } else {
    con.unwritten += "\r\n";
    con.column = 1;
  }
  settle();
}

std::string number_text(count value) {
  std::string result = value < 0 ? "-" : " ";
  const double magnitude = std::fabs(static_cast<double>(value));
  if (!std::isfinite(magnitude)) return result + (std::isnan(magnitude) ? "NAN" : "INF");
  // A whole number of up to seven digits is its digits: the common case, without the expansion.
  if (magnitude < 1e7 && magnitude == std::floor(magnitude)) {
    char digits[8];
    char* first = std::end(digits);
    auto rest = static_cast<std::uint32_t>(magnitude);
    do {
      *--first = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest != 0);
    return result.append(first, std::end(digits));
  }
  // The decimal expansion to 16 significant digits: d.ddddddddddddddde+XX.
  char expansion[32];
  std::snprintf(expansion, sizeof expansion, "%.15e", magnitude);
  std::string digits = expansion[0] + std::string(expansion + 2, 15);
  int exponent = std::atoi(expansion + 18);  // the power of ten of the first digit
  auto drop_trailing_zeros = [&digits] {
    while (digits.size() > 1 && digits.back() == '0')
      digits.pop_back();
  };
  drop_trailing_zeros();
  if (digits.size() > 7) {
    const bool round_up = digits[7] >= '5';
    digits.resize(7);
    if (round_up) {
      int at = 6;
      while (at >= 0 && digits[at] == '9')
        digits[at--] = '0';
      if (at >= 0) {
        ++digits[at];
      } else {
        digits = "1";
        ++exponent;
      }
    }
    drop_trailing_zeros();
  }
  // |value| = digits x 10^k
  const int n = static_cast<int>(digits.size());
  const int k = exponent - (n - 1);
  if (std::abs(k) > 7 || n + k > 7) {
    result += digits[0];
    if (n > 1) result += "." + digits.substr(1);
    char exponent_text[16];
    std::snprintf(exponent_text, sizeof exponent_text, "E%c%02d", exponent < 0 ? '-' : '+',
                  std::abs(exponent));
    return result + exponent_text;
  }
  if (n + k <= 0) return result + "." + std::string(-(n + k), '0') + digits;
  if (k >= 0) return result + digits + std::string(k, '0');
  return result + digits.substr(0, n + k) + "." + digits.substr(n + k);
}

text number_to_text(count value) {
  return text(number_text(value));
}

void console_flush() {
  // Taken out first: a signal that stops the write must not leave the bytes
  // to be written a second time. A write the system refuses loses them.
  const std::string bytes = std::move(con.unwritten);
  con.unwritten.clear();
  con.last_flush_ms = now_ms();
  if (bytes.empty()) return;
  const int error = write_terminal_text(1, con.screen_takes_characters, bytes);
  if (error == 0 || error == EPIPE || error == EINTR) return;
  // A terminal that went away sends SIGHUP with its EIO: the run ends as interrupted.
  if (stop_for_marks()) return;
  if (console_write_failure == 0)
    console_write_failure = error_number_of(error, system_operation::write_out);
  if (!run_end_entered()) raise_error(console_write_failure);
}

int console_failure() {
  return console_write_failure;
}

void console_keep_live() {
  if (!con.unwritten.empty() && now_ms() - con.last_flush_ms >= progress_interval_ms)
    console_flush();
}

void write_console_direct(std::string_view bytes) {
  console_flush();
  if (con.screen) {
    draw(bytes, true);
    console_flush();
  } else if (!con.output_redirected && platform::takes_characters(1)) {
    // A console outside the screen (the usage text's run) takes the glyphs.
    (void)platform::write_characters(1, terminal_text(bytes));
  } else {
    (void)write_all(1, bytes);
  }
}

void write_diagnostic(std::string_view bytes) {
  console_flush();
  if (!platform::is_terminal(2)) {
    (void)write_all(2, in_locale_set(bytes));
    return;
  }
  const bool takes_characters = platform::takes_characters(2);
  if (con.screen && platform::same_terminal(1, 2)) {
    draw(bytes, true);
    const std::string drawn = std::move(con.unwritten);
    con.unwritten.clear();
    (void)write_terminal_text(2, takes_characters, drawn);
    return;
  }
  (void)write_terminal_text(2, takes_characters, terminal_text(bytes));
}

void write_diagnostic_line(std::string_view line) {
  const bool one_destination = platform::same_destination(1, 2);
  if (one_destination && con.column > 1)
    write_diagnostic("\r\n" + std::string(line));
  else
    write_diagnostic(line);
}

void console_start_plain() {
  console_flush();
  con = console_state{};
  con.output_redirected = !platform::is_terminal(1);
  con.input_redirected = !platform::is_terminal(0);
  load_glyphs();
}

void write_plain_output(std::string_view bytes) {
  const int error = con.output_redirected ? write_all(1, in_locale_set(bytes))
                                          : write_terminal_text(1, platform::takes_characters(1),
                                                                terminal_text(bytes));
  if (error != 0) raise_error(error_number_of(error, system_operation::write_out));
}

void console_after_child() {
  if (!con.screen || con.plain) return;
  console_flush();  // the query goes after every byte before it
  int row = 0, column = 0;
  const bool answered = platform::cursor_position(1, row, column);
  // DECSTBM homes the cursor; DECSC and DECRC around it keep it where it is.
  con.unwritten +=
      "\x1b"
      "7" +
      scroll_region() +
      "\x1b"
      "8";
  con.unwritten += colours();
  con.terminal_set = true;
  if (answered) {
    con.row = std::clamp(row, 1, con.rows);
    con.column = std::clamp(column, 1, con.columns);
    if (con.row == con.rows) {  // the bottom row: a line end at once scrolls the scroll region
      con.row = con.rows - 1;
      move_cursor();
      screen_line_end();
    }
  }
  console_flush();
}

int console_column() {
  return con.column;
}
int console_row() {
  return con.row;
}

}  // namespace runtime
