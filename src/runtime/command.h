// command.h - run_command: hands one command text to the command processor.
//
// When the environment holds COMSPEC (exact prefix "COMSPEC="), the program
// it names is started with "/C" and the command text and waited for.
// Otherwise the built-in command processor (shell/) carries the command out
// inside the process. Nothing is learnt of the command's outcome.
#pragma once

#include <string_view>

namespace runtime {

inline constexpr int max_command_length = 124;

// Runs `command_text` and returns when it has ended. Raises 5 for a text of
// more than 124 bytes (nothing runs) or a processor that cannot be started,
// 7 when there is no memory to start it.
void run_command(std::string_view command_text);

}  // namespace runtime
