// shell.cpp - placeholder until the built-in command processor lands.
#include "shell/shell.h"

namespace shell {
parsed_command parse_command_line(std::string_view) { return {}; }
bool is_null_device(std::string_view) { return false; }
int run_builtin_command(std::string_view) { return 1; }
}  // namespace shell
