// pty_program.cpp - test support: a pseudo-terminal for the program.
#include "support/pty_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace test_support {

namespace {

std::string modes_of(int fd) {
  struct termios modes {};
  tcgetattr(fd, &modes);
  return std::string(reinterpret_cast<const char*>(&modes), sizeof modes);
}

}  // namespace

pty_result run_on_pty(
    const std::string& dir, const std::vector<std::string>& args, int columns, int rows,
    std::function<bool(const std::string&, const std::function<void(const std::string&)>&)>
        on_output,
    const std::map<std::string, std::optional<std::string>>& env, const std::string& stdout_path,
    bool answer_cursor_requests) {
  struct winsize size {};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) throw std::runtime_error("forkpty");
  if (child == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    setenv("LANG", "C.UTF-8", 1);
    setenv("TERM", "xterm", 1);
    unsetenv("COMSPEC");
    unsetenv("LC_ALL");
    for (const auto& [name, value] : env)
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    if (!stdout_path.empty()) {
      const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || dup2(out, 1) < 0) _exit(122);
      close(out);
    }
    std::vector<std::string> argv_storage{URLTRAWL_BINARY};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(121);
  }

  pty_result result;
  // A break key would otherwise throw away output that the test has not read yet.
  struct termios modes {};
  tcgetattr(master, &modes);
  modes.c_lflag |= NOFLSH;
  tcsetattr(master, TCSANOW, &modes);
  result.modes_before = modes_of(master);
  const auto send = [master](const std::string& keys) {
    (void)!write(master, keys.data(), keys.size());
  };
  bool watching = static_cast<bool>(on_output);
  std::size_t answered = 0;
  // Read until the child closes the terminal; the watcher is also called every
  // 100 ms of silence, so it can answer a prompt that prints nothing more.
  for (int quiet_rounds = 0; quiet_rounds < 300;) {
    struct pollfd poller {
      master, POLLIN, 0
    };
    const int ready = poll(&poller, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      char buffer[65536];
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) break;  // EIO: the child closed the terminal
      result.screen.append(buffer, static_cast<std::size_t>(got));
      quiet_rounds = 0;
    } else {
      ++quiet_rounds;  // 30 s of silence: a hung program, the assertions then fail
    }
    // Answer cursor position requests as a terminal would (row 1, column 1 is enough here).
    for (std::size_t at; answer_cursor_requests &&
                         (at = result.screen.find("\x1b[6n", answered)) != std::string::npos;) {
      answered = at + 4;
      send("\x1b[1;1R");
    }
    if (watching) watching = on_output(result.screen, send);
  }
  int status = 0;
  waitpid(child, &status, 0);
  result.modes_after = modes_of(master);
  close(master);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace test_support
