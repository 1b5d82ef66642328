// pty_program.h - test support: runs build/urltrawl on a pseudo-terminal and reads its screen
// bytes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct pty_result {
  std::string screen;  // every byte the program wrote to the terminal
  int exit_status = -1;
  std::string modes_before, modes_after;  // the terminal's modes (termios bytes)
};

// Runs the program in `dir` on a new pseudo-terminal of `columns` x `rows`
// with LANG=C.UTF-8 and TERM=xterm, answering a cursor position request. `on_output`
// sees the screen bytes so far after each read and may write keys to the
// terminal through `send`; it returns false to stop being called. `env` sets
// variables in the program's environment, or takes them out (nullopt).
// With `stdout_path`, standard output goes to that file; the terminal stays
// the controlling one and standard input and error. Without
// `answer_cursor_requests` the terminal is one that never answers them.
pty_result run_on_pty(const std::string& dir, const std::vector<std::string>& args, int columns,
                      int rows,
                      std::function<bool(const std::string& screen,
                                         const std::function<void(const std::string&)>& send)>
                          on_output = nullptr,
                      const std::map<std::string, std::optional<std::string>>& env = {},
                      const std::string& stdout_path = "", bool answer_cursor_requests = true);

}  // namespace test_support
