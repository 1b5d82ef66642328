// shell.cpp - runs one command text: parse, open the redirections, dispatch.
//
// Notes: a command gets its input and output as descriptors of its own and
// never touches the process's standard descriptors, so that the console's
// bytes (flushed by a message, a break or a report while the command runs)
// always reach the real standard output and never a command's output file.
// dir and copy read nothing, so an input redirection is not opened for them
// (a "<name" in a file pattern can make no command read or wait on a file).
// Redirections are work files (runtime/work_file.h): an output is created
// anew, so a link or another user's file under its name is replaced and never
// written through; sort's input is read only when it is a regular file of the
// run's user with one link, and a FIFO under its name never blocks.
#include "shell/shell.h"

#include <cerrno>
#include <new>
#include <string>

#include "platform/files.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/file_names.h"
#include "runtime/system.h"
#include "runtime/work_file.h"
#include "shell/commands.h"

namespace shell {

namespace {

std::string lower_ascii(std::string_view word) {
  std::string lowered(word);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return lowered;
}

// Returns why a work file could not be opened or created, as " (reason)"
// for a message, from the error number it gave.
std::string refusal_reason(int number) {
  return runtime::refusal_reason(number);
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
  runtime::opened_work_file input, output;
  if (name == "sort") {
    if (!parsed.input) {
      shell_message("sort ohne Eingabedatei");
      return runtime::illegal_function_call;
    }
    // The input is read only as the run's own file: no link, FIFO or other user's file.
    if (const int number = runtime::try_open_work_file(*parsed.input, input)) {
      shell_message("Eingabedatei kann nicht gelesen werden: " + *parsed.input +
                    refusal_reason(number));
      return number;
    }
    io.input = input.fd.get();
  }
  // The null device takes nothing worth a descriptor: the results are dropped.
  io.discard = parsed.output && is_null_device(*parsed.output);
  io.console = !parsed.output;
  if (parsed.output && !io.discard) {
    // Created anew: a link or file planted under the name is replaced, never written through.
    // For its owner alone while it is written: the listing gets the
    // permissions its folders allow once the run has it (work_file.h).
    if (const int number =
            runtime::try_create_work_file(*parsed.output, runtime::private_permissions,
                                          runtime::work_file_access::write, output)) {
      // The reader of the file finds none and says so with its own error.
      shell_message("Ausgabedatei kann nicht angelegt werden: " + *parsed.output +
                    refusal_reason(number));
      return 1;
    }
    io.output = output.fd.get();
  }
  return dispatch(name, parsed, io);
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
  const int error = runtime::write_all(io.output, bytes);
  if (error == 0) return true;
  if (io.write_error == 0) io.write_error = error;
  return false;
}

int write_error_number(int error) {
  return runtime::error_number_of(error, runtime::system_operation::write_out);
}

bool break_arrived() {
  return runtime::any_mark();
}

std::string path_for_name(std::string_view name) {
  if (is_null_device(name)) return platform::null_device_name();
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
