// command.h - run_command: hands one command text to the command processor.
//
// When the environment holds COMSPEC (exact prefix "COMSPEC="), the program
// it names is started with "/C" and the command text and waited for.
// Otherwise the built-in command processor (shell/) carries the command out
// inside the process; its outcome counts (an outside program's does not).
// The console's pending bytes are written before any command runs.
#pragma once

#include <string_view>

namespace runtime {

inline constexpr int max_command_length = 124;

// Runs `command_text` and returns when it has ended. Raises 5 for a text of
// more than 124 bytes for a COMSPEC program (nothing runs; the built-in
// processor takes any length) or a processor that cannot be started,
// 7 when there is no memory to start it. A built-in command that fails with
// an error number (5 and above) raises it; one that did not do all of its
// work marks the run incomplete (exit status 1). A break, SIGTERM or SIGHUP
// during the command ends the run ("*Unterbrochen*"), and so does an outside
// program that ends by SIGINT; SIGTERM or SIGHUP is passed on to an outside
// program first.
void run_command(std::string_view command_text);

}  // namespace runtime
