// command.cpp - run_command: an outside command processor named by COMSPEC, or the built-in one.
//
// Notes: with COMSPEC the named program is started directly (no search along
// PATH) as `program /C text`, in the current directory, with the program's
// environment and console; the break key reaches it and the run alike (one
// process group), and the run waits to see how the program takes it, as a
// POSIX shell does. A program that outlives a signal to the run is ended
// (SIGTERM, then SIGKILL) within a second, so that no wait hangs the run.
// Without COMSPEC there is no command processor to start on Linux, so the
// built-in one (shell/) carries the command out inside the process.
// COMSPEC must name a regular executable file by an absolute path: a
// relative one would be found in the current folder, where another user of
// a shared folder may have put a program under that name.
// The start, the wait and the signals are platform/process.h's; on Windows
// the variable is URLTRAWL_COMSPEC, a wait looks at the marks every 100 ms,
// and a child that must end is ended at once.
#include "runtime/command.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/process.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/system.h"
#include "runtime/termination.h"
#include "shell/shell.h"

namespace runtime {

namespace {

// The name of the variable that names the outside processor, and its value
// where it is set: COMSPEC (letter case counts), on Windows URLTRAWL_COMSPEC.
const char* processor_variable() {
  return platform::outside_processor_variable();
}

bool find_comspec(std::string& program) {
  return platform::environment_value(processor_variable(), program);
}

// The signals that end a child, with the numbers POSIX gives them.
constexpr int sigterm = 15;
constexpr int sigkill = 9;

// Waits at most `milliseconds` for `child` to end; true when it did.
// Signals do not shorten the wait.
bool wait_for_end(platform::child_process& child, int milliseconds) {
  for (int waited = 0;; waited += 10) {
    const int done = platform::wait_for_child(child, false);
    if (done == 1 || (done < 0 && errno != EINTR)) return true;
    if (waited >= milliseconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Ends a child that outlives the run: `signal_number` first, SIGKILL when it
// is still there after a short while.
void end_child(platform::child_process& child, int signal_number) {
  platform::signal_child(child, signal_number);
  if (wait_for_end(child, 400)) return;
  platform::signal_child(child, sigkill);
  (void)wait_for_end(child, 200);
}

// Waits for `child`. SIGTERM or SIGHUP to the run is passed on to the child
// and ends the run at once. A break (Ctrl+C on the terminal reaches the child
// as well) ends the run when the child then ends by SIGINT, as a POSIX shell
// takes it, or when it has not ended within a short while; a child that
// takes the key as its own and ends normally leaves the run going on.
void wait_for_child(platform::child_process& child) {
  for (;;) {
    const int done = platform::wait_for_child(child, true);
    if (done == 1 || (done < 0 && errno != EINTR)) break;
    if (termination_marked()) {
      end_child(child, termination_signal_number());
      statement_check();
    }
    if (break_marked()) {
      if (wait_for_end(child, 300)) break;
      end_child(child, sigterm);
      statement_check();
    }
  }
  // A child ended by the break key: the key was meant for the run as well.
  if (child.ended_by_break) end_run(run_end{run_end::kind::interrupted, 0, 0});
  // A child that took the key as its own and ended otherwise: the run goes on.
  if (break_marked() && !termination_marked()) clear_marks();
}

// The most bytes of a name or pattern that a cause line shows.
constexpr std::size_t shown_subject_length = 160;

// Returns `subject` as a cause line shows it: a control byte as "?" (it
// could steer the terminal), and cut after 160 bytes with "...".
std::string shown_subject(std::string_view subject) {
  std::string shown(subject.substr(0, shown_subject_length));
  for (char& byte : shown)
    if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) byte = '?';
  if (subject.size() > shown_subject_length) shown += "...";
  return shown;
}

// Returns " (detail)" for the errno `error` of a stat or a start that failed.
std::string error_detail(int error) {
  switch (error) {
    case EACCES:
      return " (Zugriff verweigert)";
    case ENOEXEC:
      return " (kein Programm, das das System starten kann)";
    case ELOOP:
      return " (zu viele Verweise)";
    default:
      return " (Systemfehler " + std::to_string(error) + ")";
  }
}

// Returns why `program`, the value of COMSPEC, is no processor the run
// starts (German, code page 850), or "" when it is an absolute path to a
// regular file that the run may execute.
std::string unstartable_cause(const std::string& program) {
  if (program.empty()) return std::string(processor_variable()) + " ist leer";
  const std::string quoted = "\"" + shown_subject(program) + "\"";
  if (!platform::absolute_path(program)) return quoted + " ist kein absoluter Pfad";
  int error = 0;
  switch (platform::examine_program(program, error)) {
    case platform::program_state::startable:
      return {};
    case platform::program_state::missing:
      return quoted + " gibt es nicht";
    case platform::program_state::unreachable:
      return quoted + " ist nicht erreichbar" + error_detail(error);
    case platform::program_state::not_a_file:
      return quoted + " ist keine Datei";
    case platform::program_state::not_executable:
      return quoted + " ist nicht ausf\x81hrbar";
  }
  return {};
}

void say_unstartable(std::string_view cause) {
  write_diagnostic_line("Der Befehlsprozessor aus " + std::string(processor_variable()) +
                        " kann nicht gestartet werden: " + std::string(cause) + ".\r\n");
}

void run_outside_processor(const std::string& program, std::string_view command_text) {
  if (const std::string cause = unstartable_cause(program); !cause.empty()) {
    say_unstartable(cause);
    raise_error(illegal_function_call);
  }
  // What the processor makes here are the run's work files: for the run's
  // user alone, as the built-in processor makes them. It may copy a page of
  // a folder that others may not enter, and the run learns nothing of the
  // folders it lists.
  platform::child_process child;
  const int failure = platform::start_processor(program, command_text, creation_mask(), child);
  if (failure == ENOMEM) raise_error(out_of_memory);
  if (failure != 0) {
    say_unstartable("\"" + shown_subject(program) + "\" l\x84sst sich nicht starten" +
                    error_detail(failure));
    raise_error(illegal_function_call);
  }
  wait_for_child(child);
  console_after_child();
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns the line (German, code page 850, CR LF) that says why
// `command_text` is not run: its length, and the file a copy is for or the
// pattern a listing is for. A listing of several patterns comes, as a rule,
// from a shell that expanded an unquoted pattern into many names: the line
// then says to quote it.
std::string too_long_cause(std::string_view command_text) {
  std::string line = "Befehl zu lang (" + std::to_string(command_text.size()) +
                     " statt h\x94"
                     "chstens " +
                     std::to_string(max_command_length) + " Bytes)";
  const shell::parsed_command parsed = shell::parse_command_line(command_text);
  if (!parsed.words.empty() && equals_ignoring_case(parsed.words.front(), "copy") &&
      parsed.words.size() > 1) {
    line += " f\x81r die Datei \"" + shown_subject(parsed.words[1]) + "\"";
  } else if (!parsed.words.empty() && equals_ignoring_case(parsed.words.front(), "dir")) {
    std::string patterns;
    std::size_t pattern_count = 0;
    for (std::size_t i = 1; i < parsed.words.size(); ++i) {
      const std::string& word = parsed.words[i];
      if (equals_ignoring_case(word, "/s") || equals_ignoring_case(word, "/a")) continue;
      if (pattern_count++ > 0) patterns += ' ';
      patterns += word;
    }
    line += " f\x81r die Dateiangabe \"" + shown_subject(patterns) + "\"";
    if (pattern_count > 1)
      line += "; die Befehlszeile hatte " + std::to_string(pattern_count) +
              " W\x94rter: die Dateiangabe in Anf\x81hrungszeichen setzen, etwa urltrawl "
              "'*.htm'";
  }
  return line + "\r\n";
}

}  // namespace

void run_command(std::string_view command_text) {
  // The limit is the command tail's of the processor that COMSPEC names; the
  // built-in one takes a text of any length.
  std::string program;
  const bool outside = find_comspec(program);
  if (outside && command_text.size() > static_cast<std::size_t>(max_command_length)) {
    // The report names only the error; this line says which command and why.
    write_diagnostic_line(too_long_cause(command_text));
    raise_error(illegal_function_call);
  }
  // The console's bytes reach the screen before the command writes anything.
  console_flush();
  if (outside) {
    run_outside_processor(program, command_text);
    return;
  }
  const int outcome = shell::run_builtin_command(command_text);
  // A break during the command stopped it; here it ends the run.
  statement_check();
  if (outcome >= illegal_function_call) raise_error(outcome);
  if (outcome != 0) mark_run_incomplete();
}

bool copies_may_be_read_instead() {
  std::string program;
  return !find_comspec(program) && std::getenv("URLTRAWL_COPY_EVERY_FILE") == nullptr;
}

void start_reading_ahead(unsigned threads, std::size_t bytes_ahead, std::size_t longest,
                         read_ahead_hook hook) {
  shell::start_reading_ahead(threads, bytes_ahead, longest, hook);
}

void stop_reading_ahead() {
  shell::stop_reading_ahead();
}

bool read_copy_source(std::string_view command_text, std::size_t longest, source_bytes& source) {
  return shell::read_copy_source(command_text, longest, source);
}

int write_copy(const source_bytes& source, bool quietly) {
  return shell::write_copy(source, quietly);
}

bool copy_beside_running(copy_beside_source& source) {
  return shell::copy_beside_running(source);
}

int settle_copy_beside(bool run_ending) {
  return shell::settle_copy_beside(run_ending);
}

}  // namespace runtime
