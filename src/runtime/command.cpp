// command.cpp - run_command: an outside command processor named by COMSPEC, or the built-in one.
//
// Notes: with COMSPEC the named program is started directly (no search along
// PATH) as `program /C text`, in the current directory, with the program's
// environment and console; the break key goes to it while the run waits.
// Without COMSPEC there is no command processor to start on Linux, so the
// built-in one (shell/) carries the command out inside the process.
#include "runtime/command.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/system.h"
#include "runtime/termination.h"
#include "shell/shell.h"

extern char** environ;

namespace runtime {

namespace {

// Returns the value of the first environment entry that begins with exactly
// "COMSPEC=" (letter case counts), or nullptr.
const char* find_comspec() {
  for (char** entry = environ; entry && *entry; ++entry)
    if (std::strncmp(*entry, "COMSPEC=", 8) == 0) return *entry + 8;
  return nullptr;
}

// Waits at most `milliseconds` for `child` to end; true with its `status`
// when it did. Signals do not shorten the wait.
bool wait_for_end(pid_t child, int& status, int milliseconds) {
  for (int waited = 0;; waited += 10) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) return true;
    if (waited >= milliseconds) return false;
    const timespec step{0, 10L * 1000 * 1000};
    ::nanosleep(&step, nullptr);
  }
}

// Ends a child that outlives the run: `signal_number` first, SIGKILL when it
// is still there after a short while.
void end_child(pid_t child, int signal_number) {
  int status = 0;
  ::kill(child, signal_number);
  if (wait_for_end(child, status, 400)) return;
  ::kill(child, SIGKILL);
  (void)wait_for_end(child, status, 200);
}

// Waits for `child`. SIGTERM or SIGHUP to the run is passed on to the child
// and ends the run at once. A break (Ctrl+C on the terminal reaches the child
// as well) ends the run when the child then ends by SIGINT, as a POSIX shell
// takes it, or when it has not ended within a short while; a child that
// takes the key as its own and ends normally leaves the run going on.
void wait_for_child(pid_t child) {
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, 0);
    if (done == child || (done < 0 && errno != EINTR)) break;
    if (termination_marked()) {
      end_child(child, termination_signal_number());
      statement_check();
    }
    if (break_marked()) {
      if (!wait_for_end(child, status, 300))
        end_child(child, SIGTERM);
      else if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGINT)
        clear_marks();
      statement_check();
      break;
    }
  }
}

void run_outside_processor(const char* program, std::string_view command_text) {
  std::string command(command_text);
  char slash_c[] = "/C";
  char* argv[] = {const_cast<char*>(program), slash_c, command.data(), nullptr};

  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) raise_error(out_of_memory);
  // The child gets these signals with their default action, whatever the run does with them.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE, SIGALRM})
    sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t child = 0;
  const int failure = posix_spawn(&child, program, nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (failure != 0) raise_error(failure == ENOMEM ? out_of_memory : illegal_function_call);
  wait_for_child(child);
  console_after_child();
}

}  // namespace

void run_command(std::string_view command_text) {
  if (command_text.size() > static_cast<std::size_t>(max_command_length))
    raise_error(illegal_function_call);
  // The console's bytes reach the screen before the command writes anything.
  console_flush();
  if (const char* program = find_comspec()) {
    run_outside_processor(program, command_text);
    return;
  }
  const int outcome = shell::run_builtin_command(command_text);
  // A break during the command stopped it; here it ends the run.
  statement_check();
  if (outcome >= illegal_function_call) raise_error(outcome);
  if (outcome != 0) mark_run_incomplete();
}

}  // namespace runtime
