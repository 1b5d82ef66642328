// command_line.h - the text after the program's name in a Windows command line.
//
// Private to src/platform/win32/ (and its tests).
#pragma once

#include <string>

namespace platform::win32 {

// Returns what follows the program's name in `line`, a command line as
// GetCommandLineW gives it: the name runs up to the closing quote when it
// begins with one (to the end where none closes it), else up to the first
// blank or tab, as the system's own parsing takes it. The blank or tab after
// it stays, as all of the rest does.
std::u16string text_after_program_name(const wchar_t* line);

}  // namespace platform::win32
