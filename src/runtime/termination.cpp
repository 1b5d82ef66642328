// termination.cpp - break marks, the run-time error report, the continue prompt, exit status.
//
// Notes: on Linux the break request is the terminal's interrupt character
// (SIGINT); SIGTERM and SIGHUP end a run as a break does. Pause is left to
// the terminal's own flow control, and the printer echo is left out: there
// is no standard printer. The exit status tells how a run ended (0 normal,
// the error number after a report, 130 after a break or signal) instead of
// always 0, so that a caller can tell a failed run from a good one.
#include "runtime/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "runtime/channels.h"
#include "runtime/console.h"

namespace runtime {

namespace {

volatile sig_atomic_t interrupt_mark = 0;  // SIGINT
volatile sig_atomic_t terminate_mark = 0;  // SIGTERM, SIGHUP

extern "C" void on_break_signal(int signal_number) {
  if (signal_number == SIGINT)
    interrupt_mark = 1;
  else
    terminate_mark = 1;
}

void set_handler(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call returns and the mark is seen
  sigaction(signal_number, &action, nullptr);
}

constexpr std::string_view interrupted_text = "*Unterbrochen*";
constexpr std::string_view continue_prompt =
    "Beliebige Taste zum Fortsetzen dr\x81"
    "cken";

// Reads one key from the terminal without echo, after a short pause whose
// keys are flushed, and puts the terminal mode back.
void wait_for_key() {
  // The short pause before the wait: keys pressed before or during it do not count.
  ::usleep(100 * 1000);
  struct termios saved {};
  const bool have_modes = ::tcgetattr(0, &saved) == 0;
  if (have_modes) {
    struct termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(0, TCSANOW, &raw);
  }
  ::tcflush(0, TCIFLUSH);
  char key = 0;
  while (::read(0, &key, 1) < 0 && errno == EINTR && !terminate_mark) {
  }
  if (have_modes) ::tcsetattr(0, TCSANOW, &saved);
}

std::string hex4(unsigned value) {
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04X", value & 0xFFFFu);
  return digits;
}

}  // namespace

void install_break_handlers() {
  set_handler(SIGINT, on_break_signal);
  set_handler(SIGTERM, on_break_signal);
  set_handler(SIGHUP, on_break_signal);
  // A write past the file size limit must fail with EFBIG (a full disk), not kill the run.
  ::signal(SIGXFSZ, SIG_IGN);
}

void statement_check() {
  if (interrupt_mark || terminate_mark) throw run_end{run_end::kind::interrupted, 0, 0};
}

void end_program() {
  throw run_end{run_end::kind::normal, 0, 0};
}

bool take_command_break() {
  if (terminate_mark) return true;
  if (!interrupt_mark) return false;
  interrupt_mark = 0;
  return true;
}

bool termination_requested() {
  return terminate_mark != 0;
}

void hold_breaks_for_child() {
  ::signal(SIGINT, SIG_IGN);
}

void release_breaks_after_child() {
  set_handler(SIGINT, on_break_signal);
}

void write_error_report(int number, std::uint32_t location) {
  std::string report = "\r\n";
  report += error_message(number);
  report += " in Zeile Keine Zeilennummer in Modul URLTRAWL an Adresse ";
  report += hex4(location >> 16) + ":" + hex4(location);
  report += "\r\n";
  console_flush();
  write_console_direct(report);
}

int finish_run(run_end end) {
  if (end.how == run_end::kind::error) {
    write_error_report(end.number, end.location);
  } else if (end.how == run_end::kind::interrupted) {
    if (!input_redirected()) ::tcflush(0, TCIFLUSH);  // the keyboard buffer is emptied
    console_flush();
    write_console_direct(interrupted_text);
  }
  // Closing writes the channels' buffers; a write that fails there is reported too.
  for (;;) {
    try {
      close_all_channels();
      break;
    } catch (const run_end& close_failure) {
      write_error_report(close_failure.number, close_failure.location);
      if (end.how == run_end::kind::normal) end = close_failure;
    }
  }
  if (end.how != run_end::kind::normal && !output_redirected() && !input_redirected()) {
    console_flush();
    write_console_direct("\r\n");
    write_console_direct(continue_prompt);
    wait_for_key();
    write_console_direct("\r\n");
  }
  console_finish();
  switch (end.how) {
    case run_end::kind::normal:
      return 0;
    case run_end::kind::error:
      return end.number;
    case run_end::kind::interrupted:
      return 130;
  }
  return 0;
}

}  // namespace runtime
