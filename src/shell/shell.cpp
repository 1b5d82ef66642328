// shell.cpp - runs one command text: parse, open the redirections, dispatch.
//
// Notes: a command gets its input and output as descriptors of its own and
// never touches the process's standard descriptors, so that the console's
// bytes (flushed by a message, a break or a report while the command runs)
// always reach the real standard output and never a command's output file.
// dir and copy read nothing, so an input redirection is not opened for them
// (a "<name" in a file pattern can make no command read or wait on a file).
// Redirection files are opened with O_NONBLOCK, which is cleared afterwards,
// so that a FIFO under a redirected name gives a message instead of hanging
// the run.
#include "shell/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/file_names.h"
#include "runtime/system.h"
#include "shell/commands.h"

namespace shell {

namespace {

std::string lower_ascii(std::string_view word) {
  std::string lowered(word);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return lowered;
}

// An open descriptor of a redirection, closed when the command has ended.
struct owned_descriptor {
  int fd = -1;
  owned_descriptor() = default;
  owned_descriptor(const owned_descriptor&) = delete;
  owned_descriptor& operator=(const owned_descriptor&) = delete;
  ~owned_descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

int open_without_waiting(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int dispatch(const std::string& name, const parsed_command& parsed, command_io& io) {
  const std::vector<std::string> arguments(parsed.words.begin() + 1, parsed.words.end());
  if (name == "dir") return dir_command(arguments, io);
  if (name == "copy") return copy_command(arguments, io);
  return sort_command(arguments, io);
}

int run_parsed(const parsed_command& parsed) {
  if (parsed.words.empty()) return 0;
  const std::string name = lower_ascii(parsed.words.front());
  if (name != "dir" && name != "copy" && name != "sort") {
    shell_message("Befehl oder Dateiname nicht gefunden: " + parsed.words.front());
    return 1;
  }

  command_io io;
  owned_descriptor input, output;
  if (name == "sort") {
    if (!parsed.input) {
      shell_message("sort ohne Eingabedatei");
      return runtime::illegal_function_call;
    }
    input.fd = open_without_waiting(path_for_name(*parsed.input), O_RDONLY);
    if (input.fd < 0) {
      shell_message("Eingabedatei nicht gefunden: " + *parsed.input);
      return runtime::file_not_found;
    }
    io.input = input.fd;
  }
  // The null device takes nothing worth a descriptor: the results are dropped.
  io.discard = parsed.output && is_null_device(*parsed.output);
  io.console = !parsed.output;
  if (parsed.output && !io.discard) {
    output.fd = open_without_waiting(path_for_name(*parsed.output), O_WRONLY | O_CREAT | O_TRUNC);
    if (output.fd < 0) {
      shell_message("Ausgabedatei kann nicht angelegt werden: " + *parsed.output);
      return runtime::path_file_access_error;
    }
    io.output = output.fd;
  }
  return dispatch(name, parsed, io);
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

}  // namespace

void shell_message(std::string_view message) {
  std::string line(message);
  line += "\r\n";
  runtime::write_diagnostic(line);
}

bool write_output(command_io& io, std::string_view bytes) {
  if (io.discard) return true;
  // The program's own console bytes come first on the same standard output.
  if (io.console) runtime::console_flush();
  if (write_all(io.output, bytes)) return true;
  if (io.write_error == 0) io.write_error = errno;
  return false;
}

int write_error_number(int error) {
  if (error == ENOSPC || error == EDQUOT || error == EFBIG) return runtime::disk_full;
  return runtime::device_io_error;
}

bool break_arrived() {
  return runtime::any_mark();
}

std::string path_for_name(std::string_view name) {
  if (is_null_device(name)) return "/dev/null";
  return runtime::resolve_name(name);
}

int run_builtin_command(std::string_view command_text) {
  try {
    return run_parsed(parse_command_line(command_text));
  } catch (const std::bad_alloc&) {
    // A literal: no memory is taken to say that there is none.
    runtime::write_diagnostic("Zu wenig Arbeitsspeicher f\x81r den Befehl\r\n");
    return runtime::out_of_memory;
  }
}

}  // namespace shell
