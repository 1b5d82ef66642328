// main.cpp - the program's entry: hands the command line to the run.
//
// Notes: closed standard descriptors are opened on /dev/null before anything
// else, so that the first file the run opens cannot become its standard
// input, output or error. Where the system hands the command line over as
// one text (Windows, in UTF-16), it is taken in code page 850; a character
// that code page has no form for refuses the command line (exit status 2),
// as a run could neither show nor match it.
#include <string>

#include "driver/run.h"
#include "driver/usage.h"
#include "runtime/codepage.h"
#include "runtime/console.h"
#include "runtime/system.h"
#include "runtime/work_file.h"

namespace {

int run_command_line(int argc, char** argv) {
  std::u16string line;
  if (!runtime::command_line_text(line)) return driver::run(argc, argv);
  if (const auto in_cp850 = runtime::utf16_to_cp850(line)) return driver::run_line(*in_cp850);
  char16_t unmappable = u'?';
  for (const char16_t character : line) {
    if (runtime::utf16_to_cp850(std::u16string_view(&character, 1))) continue;
    unmappable = character;
    break;
  }
  runtime::write_diagnostic(driver::unmappable_refusal(unmappable));
  return driver::refused_command_line_status;
}

}  // namespace

int main(int argc, char** argv) {
  runtime::open_closed_standard_descriptors();
  const int status = run_command_line(argc, argv);
  runtime::remove_lock_files();
  runtime::exit_at_once(status);
}
