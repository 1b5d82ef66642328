// shell.cpp - runs one command text: parse, redirect, dispatch, restore.
//
// Notes: dir and copy read nothing, so an input redirection is not opened
// for them (a "<name" in a file pattern can make no command read or
// wait on a file). Redirection files are opened with O_NONBLOCK, which is
// cleared afterwards, so that a FIFO under a redirected name gives a message
// instead of hanging the run. Standard input and output are saved with
// dup() and put back with dup2() when the command has ended.
#include "shell/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "runtime/console.h"
#include "runtime/file_names.h"
#include "shell/commands.h"

namespace shell {

namespace {

std::string lower_ascii(std::string_view word) {
  std::string lowered(word);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return lowered;
}

int open_without_waiting(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Standard input or output put onto a file for the length of one command;
// the original goes back when this ends, however the command ended.
struct redirected_fd {
  int target = -1;  // 0 or 1
  int saved = -1;   // a duplicate of the original
  redirected_fd() = default;
  redirected_fd(const redirected_fd&) = delete;
  redirected_fd& operator=(const redirected_fd&) = delete;
  ~redirected_fd() {
    if (saved < 0) return;
    ::dup2(saved, target);
    ::close(saved);
  }
};

// Puts `fd` in place of `target` and closes `fd`; returns false (with a
// message) when that fails.
bool redirect(int target, int fd, redirected_fd& held) {
  held.target = target;
  held.saved = ::fcntl(target, F_DUPFD_CLOEXEC, 3);
  const bool done = held.saved >= 0 && ::dup2(fd, target) >= 0;
  ::close(fd);
  if (!done) shell_message("Umleitung nicht m\x94glich");
  return done;
}

// Where write_output() sends a command's results: standard output (possibly
// redirected), or nowhere.
bool output_discarded = false;
bool output_is_console = false;

int dispatch(const parsed_command& parsed) {
  const std::string name = lower_ascii(parsed.words.front());
  const std::vector<std::string> arguments(parsed.words.begin() + 1, parsed.words.end());
  if (name == "dir") return dir_command(arguments);
  if (name == "copy") return copy_command(arguments);
  return sort_command(arguments);
}

int run_parsed(const parsed_command& parsed) {
  if (parsed.words.empty()) return 0;
  const std::string name = lower_ascii(parsed.words.front());
  if (name != "dir" && name != "copy" && name != "sort") {
    shell_message("Befehl oder Dateiname nicht gefunden: " + parsed.words.front());
    return 1;
  }

  redirected_fd input_held, output_held;
  if (parsed.input && name == "sort") {
    const int fd = open_without_waiting(path_for_name(*parsed.input), O_RDONLY);
    if (fd < 0) {
      shell_message("Eingabedatei nicht gefunden: " + *parsed.input);
      return 1;
    }
    if (!redirect(0, fd, input_held)) return 1;
  }
  // The null device takes nothing worth a descriptor: the results are dropped.
  output_discarded = parsed.output && is_null_device(*parsed.output);
  output_is_console = !parsed.output;
  if (parsed.output && !output_discarded) {
    const int fd =
        open_without_waiting(path_for_name(*parsed.output), O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
      shell_message("Ausgabedatei kann nicht angelegt werden: " + *parsed.output);
      return 1;
    }
    if (!redirect(1, fd, output_held)) return 1;
  }
  return dispatch(parsed);
}

}  // namespace

void shell_message(std::string_view message) {
  std::string line(message);
  line += "\r\n";
  runtime::write_diagnostic(line);
}

bool write_output(std::string_view bytes) {
  if (output_discarded) return true;
  // The program's own console bytes come first on the same standard output.
  if (output_is_console) runtime::console_flush();
  return write_all(1, bytes);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string path_for_name(std::string_view name) {
  if (is_null_device(name)) return "/dev/null";
  return runtime::resolve_name(name);
}

int run_builtin_command(std::string_view command_text) {
  try {
    return run_parsed(parse_command_line(command_text));
  } catch (const std::bad_alloc&) {
    shell_message("Zu wenig Arbeitsspeicher f\x81r den Befehl");
    return 1;
  }
}

}  // namespace shell
