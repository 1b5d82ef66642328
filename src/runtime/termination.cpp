// termination.cpp - break marks, the run-time error report, the continue prompt, exit status.
//
// Notes: on Linux the break request is the terminal's interrupt character
// (SIGINT); SIGTERM and SIGHUP end a run as a break does. Pause is left to
// the terminal's own flow control, and the printer echo is left out: there
// is no standard printer. The exit status tells how a run ended (0 normal,
// 1 normal but without all of its work, the error number after a report,
// 130 after a break or signal) instead of always 0, so that a caller can
// tell a failed run from a good one. The marks themselves live in system.cpp,
// where every retry after a signal looks at them.
#include "runtime/termination.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/terminal.h"
#include "runtime/channels.h"
#include "runtime/console.h"
#include "runtime/system.h"
#include "runtime/url_list.h"

namespace runtime {

namespace {

bool run_incomplete = false;

constexpr std::string_view interrupted_text = "*Unterbrochen*";
constexpr std::string_view continue_prompt =
    "Beliebige Taste zum Fortsetzen dr\x81"
    "cken";

// Reads one key from the terminal without echo, after a short pause whose
// keys are flushed, and puts the terminal mode back.
void wait_for_key() {
  // The short pause before the wait: keys pressed before or during it do not count.
  platform::pause_ms(100);
  platform::one_key_input keyboard(0);
  // A signal while waiting ends the wait as a key would (the retry gives up).
  (void)retry_call([&] { return keyboard.read_key(); });
}

std::string hex4(unsigned value) {
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04X", value & 0xFFFFu);
  return digits;
}

}  // namespace

void install_break_handlers() {
  install_signal_marks();
}

namespace statement_checks {

constexpr int checks_between_console_looks = 16;
int before_console_look = checks_between_console_looks;

void look_at_console_and_marks() {
  if (before_console_look <= 0) {
    before_console_look = checks_between_console_looks;
    console_keep_live();
  }
  if (any_mark()) end_run(run_end{run_end::kind::interrupted, 0, 0});
}

}  // namespace statement_checks

void end_program() {
  end_run(run_end{run_end::kind::normal, 0, 0});
}

void mark_run_incomplete() {
  run_incomplete = true;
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
  // From here on a mark stops what blocks; it does not end the run again.
  enter_run_end();
  if (end.how == run_end::kind::error) {
    write_error_report(end.number, end.location);
  } else if (end.how == run_end::kind::interrupted) {
    if (!input_redirected()) platform::discard_typed_keys(0);  // the keyboard buffer is emptied
    console_flush();
    write_console_direct(interrupted_text);
  }
  // A run that ended early still hands on the URLs of the start lines it wrote.
  if (end.how != run_end::kind::normal) write_out_url_list_quietly();
  // Closing writes the channels' buffers. A write that fails there is the
  // run's failure after a normal end; after a report or a break the run has
  // ended already and keeps that end.
  for (;;) {
    try {
      close_all_channels();
      break;
    } catch (const run_end& close_failure) {
      if (end.how != run_end::kind::normal) continue;
      if (any_mark()) {  // a signal stopped the write-out: the run was interrupted
        end = run_end{run_end::kind::interrupted, 0, 0};
        console_flush();
        write_console_direct(interrupted_text);
      } else {
        end = close_failure;
        write_error_report(end.number, end.location);
      }
    }
  }
  if (end.how != run_end::kind::normal && !output_redirected() && !input_redirected()) {
    console_flush();
    write_console_direct("\r\n");
    write_console_direct(continue_prompt);
    clear_marks();  // the prompt waits for a key, or for a new signal
    wait_for_key();
    write_console_direct("\r\n");
  }
  console_finish();
  switch (end.how) {
    case run_end::kind::normal:
      // The console's last bytes are written only now: a failure there is the run's.
      if (const int number = console_failure()) return number;
      return run_incomplete ? 1 : 0;
    case run_end::kind::error:
      return end.number;
    case run_end::kind::interrupted:
      return 130;
  }
  return 0;
}

void stop_until_continued() {
  platform::stop_until_continued();
}

}  // namespace runtime
