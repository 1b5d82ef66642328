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
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/console.h"
#include "runtime/errors.h"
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

void run_outside_processor(const char* program, std::string_view command_text) {
  std::string command(command_text);
  char slash_c[] = "/C";
  char* argv[] = {const_cast<char*>(program), slash_c, command.data(), nullptr};

  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) raise_error(out_of_memory);
  // The child gets the break key with its default action, whatever the run does with it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  hold_breaks_for_child();
  pid_t child = 0;
  const int failure = posix_spawn(&child, program, nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (failure != 0) {
    release_breaks_after_child();
    raise_error(failure == ENOMEM ? out_of_memory : illegal_function_call);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  release_breaks_after_child();
  console_after_child();
}

}  // namespace

void run_command(std::string_view command_text) {
  if (command_text.size() > static_cast<std::size_t>(max_command_length))
    raise_error(illegal_function_call);
  if (const char* program = find_comspec()) {
    // An outside program writes to the console itself: everything before it comes first.
    console_flush();
    run_outside_processor(program, command_text);
  } else {
    (void)shell::run_builtin_command(command_text);
  }
}

}  // namespace runtime
