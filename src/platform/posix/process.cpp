// process.cpp - the POSIX process: standard descriptors on /dev/null, getpid, _exit.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

// Wraps the process's own descriptors, environment and exit, and runs an outside command processor
// as a child. The child functions share one child_process: start_processor() fills it on success,
// signal_child() sends to its id, and wait_for_child() collects its end. Once that wait has
// returned 1, the id is the system's to reuse, so neither may be called with it again.
extern char** environ;

namespace platform {

void open_closed_standard_descriptors() {
  for (int standard = 0; standard <= 2; ++standard) {
    if (::fcntl(standard, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken: this one, as the lower ones are open.
    int opened = -1;
    do
      opened = ::open("/dev/null", standard == 0 ? O_RDONLY : O_WRONLY);
    while (opened == -1 && errno == EINTR);
    // The numbers differ when a lower descriptor stayed closed: if 0 could not be opened, the open
    // for 1 may return 0, which is copied to 1 and closed again.
    if (opened >= 0 && opened != standard) {
      ::dup2(opened, standard);
      ::close(opened);
    }
  }
}

bool command_line_text(std::u16string&) {
  return false;
}

unsigned long process_id() {
  return static_cast<unsigned long>(::getpid());
}

void exit_now(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

const char* outside_processor_variable() {
  return "COMSPEC";
}

bool environment_value(const char* name, std::string& value) {
  const std::size_t length = std::strlen(name);
  // The "=" test rejects longer names: for "COMSPEC" (length 7), "COMSPEC2=x" matches seven
  // characters but has "2" at index 7.
  for (char** entry = environ; entry && *entry; ++entry)
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
      value = *entry + length + 1;
      return true;
    }
  return false;
}

bool absolute_path(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

program_state examine_program(const std::string& program, int& error) {
  struct stat status {};
  if (::stat(program.c_str(), &status) != 0) {
    error = errno;
    return error == ENOENT || error == ENOTDIR ? program_state::missing
                                               : program_state::unreachable;
  }
  if (!S_ISREG(status.st_mode)) return program_state::not_a_file;
  // AT_EACCESS checks with the effective ids, which count when a program is executed; the default
  // would take the real ones.
  if (::faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0)
    return program_state::not_executable;
  return program_state::startable;
}

int start_processor(const std::string& program, std::string_view command_text,
                    unsigned creation_mask, child_process& child) {
  // argv needs writable, null-terminated text, and a string_view promises neither, hence the
  // copies.
  std::string path(program);
  std::string command(command_text);
  char slash_c[] = "/C";
  char* argv[] = {path.data(), slash_c, command.data(), nullptr};

  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return ENOMEM;
  // The child gets these signals with their default action, whatever the run does with them.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE, SIGALRM})
    sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // The child inherits the mask at the spawn. It belongs to the whole process, so it is put back
  // on failure too; 022 becomes 077 meanwhile.
  const mode_t saved_mask = ::umask(static_cast<mode_t>(creation_mask | 077));
  pid_t started = 0;
  const int failure = posix_spawn(&started, path.c_str(), nullptr, &attributes, argv, environ);
  ::umask(saved_mask);
  posix_spawnattr_destroy(&attributes);
  if (failure == 0) child = child_process{started, false};
  return failure;
}

int wait_for_child(child_process& child, bool block) {
  int status = 0;
  const pid_t done = ::waitpid(static_cast<pid_t>(child.id), &status, block ? 0 : WNOHANG);
  if (done < 0) return -1;
  if (done == 0) return 0;
  // Only death by SIGINT counts; a child that catches it and exits with 130 leaves this false.
  child.ended_by_break = WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
  return 1;
}

void signal_child(const child_process& child, int signal_number) {
  ::kill(static_cast<pid_t>(child.id), signal_number);
}

}  // namespace platform
