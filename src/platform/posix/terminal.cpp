// terminal.cpp - the POSIX terminal: a tty through termios and ioctl, the locale's set through
// iconv, the controlling terminal through /dev/tty.
//
// Notes: a signal here ends what waits (EINTR gives up): the only signals
// that interrupt a call are the run's break and termination marks, which the
// run looks at itself right after, and a wait given up puts the terminal's
// modes back first, so that no break leaves a terminal without its echo.
#include "platform/terminal.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// True when the terminal takes no escape sequences: TERM is "dumb", empty or unset.
bool plain_terminal() {
  const char* term = std::getenv("TERM");
  return term == nullptr || *term == '\0' || std::string_view(term) == "dumb";
}

// Writes all of `bytes` to the terminal `fd`; a signal or a failure stops it.
void write_to_tty(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t done = ::write(fd, bytes.data(), bytes.size());
    if (done <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(done));
  }
}

// Opens the controlling terminal with `flags`; -1 when there is none.
int open_own_terminal(int flags) {
  return ::open("/dev/tty", flags | O_NOCTTY | O_CLOEXEC);
}

// Converts one UTF-8 character into the character set of `to_set`; "?" when the
// set has no such character.
std::string converted(iconv_t to_set, std::string utf8) {
  char out[16];
  char* in_at = utf8.data();
  std::size_t in_left = utf8.size();
  char* out_at = out;
  std::size_t out_left = sizeof out;
  ::iconv(to_set, nullptr, nullptr, nullptr, nullptr);
  if (::iconv(to_set, &in_at, &in_left, &out_at, &out_left) == static_cast<std::size_t>(-1) ||
      ::iconv(to_set, nullptr, nullptr, &out_at, &out_left) == static_cast<std::size_t>(-1))
    return "?";
  return std::string(out, static_cast<std::size_t>(out_at - out));
}

bool parse_cursor_report(const std::string& reply, int& row, int& column) {
  for (auto at = reply.find("\x1b["); at != std::string::npos; at = reply.find("\x1b[", at + 1)) {
    int r = 0, c = 0;
    char end = 0;
    if (std::sscanf(reply.c_str() + at + 2, "%d;%d%c", &r, &c, &end) == 3 && end == 'R') {
      row = r;
      column = c;
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_terminal(int fd) {
  return ::isatty(fd) != 0;
}

bool same_terminal(int fd_a, int fd_b) {
  struct stat a {};
  struct stat b {};
  return ::fstat(fd_a, &a) == 0 && ::fstat(fd_b, &b) == 0 && S_ISCHR(a.st_mode) &&
         S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
}

bool same_destination(int fd_a, int fd_b) {
  struct stat a {};
  struct stat b {};
  if (::fstat(fd_a, &a) != 0 || ::fstat(fd_b, &b) != 0) return false;
  return (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev) ||
         (a.st_dev == b.st_dev && a.st_ino == b.st_ino);
}

character_sets convert_to_terminal_set(std::span<std::string> utf8_texts) {
  const std::string saved_locale = std::setlocale(LC_CTYPE, nullptr);
  std::setlocale(LC_CTYPE, "");
  const std::string codeset = ::nl_langinfo(CODESET);
  std::setlocale(LC_CTYPE, saved_locale.c_str());
  const bool utf8 = codeset == "UTF-8";
  if (!utf8) {
    const iconv_t none = reinterpret_cast<iconv_t>(-1);
    const iconv_t to_set = ::iconv_open(codeset.c_str(), "UTF-8");
    for (std::string& text : utf8_texts)
      text = to_set != none ? converted(to_set, text) : text.size() == 1 ? text : "?";
    if (to_set != none) ::iconv_close(to_set);
  }
  return character_sets{utf8};
}

bool takes_characters(int) {
  return false;
}

int write_characters(int, std::string_view) {
  return ENOTTY;
}

bool terminal_size(int fd, int& columns, int& rows) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return false;
  columns = size.ws_col;
  rows = size.ws_row;
  return true;
}

bool start_escape_sequences(int) {
  return !plain_terminal();
}

void end_escape_sequences(int) {}

bool cursor_position(int fd, int& row, int& column) {
  const int tty = open_own_terminal(O_RDWR);
  if (tty < 0) return false;
  termios saved{};
  bool answered = false;
  // Only the controlling terminal answers on /dev/tty: it must be `fd`'s,
  // and the process must be in its foreground (no SIGTTOU, no SIGTTIN).
  if (::tcgetsid(fd) == ::getsid(0) && ::tcgetpgrp(tty) == ::getpgrp() &&
      ::tcgetattr(tty, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    quiet.c_cc[VMIN] = 0;
    quiet.c_cc[VTIME] = 0;
    ::tcsetattr(tty, TCSANOW, &quiet);
    write_to_tty(tty, "\x1b[6n");
    std::string reply;
    const std::int64_t deadline = monotonic_ms() + 200;
    for (std::int64_t left = 200; left > 0 && !answered; left = deadline - monotonic_ms()) {
      pollfd ready{tty, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left)) <= 0) break;
      char bytes[64];
      const ssize_t got = ::read(tty, bytes, sizeof bytes);
      if (got <= 0) break;
      reply.append(bytes, static_cast<std::size_t>(got));
      answered = parse_cursor_report(reply, row, column);
    }
    ::tcsetattr(tty, TCSANOW, &saved);
  }
  ::close(tty);
  return answered;
}

void write_to_own_terminal(std::string_view escape_bytes) {
  if (plain_terminal()) return;
  const int tty = open_own_terminal(O_WRONLY);
  if (tty < 0) return;
  write_to_tty(tty, escape_bytes);
  ::close(tty);
}

void discard_typed_keys(int fd) {
  ::tcflush(fd, TCIFLUSH);
}

void pause_ms(int ms) {
  ::usleep(static_cast<useconds_t>(ms) * 1000);
}

one_key_input::one_key_input(int fd) : fd_(fd) {
  static_assert(sizeof(termios) <= sizeof saved_, "one_key_input must hold a termios");
  termios saved{};
  have_modes_ = ::tcgetattr(fd, &saved) == 0;
  if (have_modes_) {
    std::memcpy(saved_, &saved, sizeof saved);
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &raw);
  }
  ::tcflush(fd, TCIFLUSH);
}

one_key_input::~one_key_input() {
  if (!have_modes_) return;
  termios saved{};
  std::memcpy(&saved, saved_, sizeof saved);
  ::tcsetattr(fd_, TCSANOW, &saved);
}

long one_key_input::read_key() {
  char key = 0;
  return ::read(fd_, &key, 1);
}

std::int64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int move_standard_output_aside(int& error) {
  const int kept = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) {
    error = errno;
    return -1;
  }
  if (::dup2(2, 1) < 0) {
    error = errno;
    ::close(kept);
    return -1;
  }
  return kept;
}

void stop_until_continued() {
  ::raise(SIGSTOP);
}

}  // namespace platform
