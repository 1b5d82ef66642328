// screen_pty_test.cpp - the screen path on a pseudo-terminal of 80 x 25: the bytes it draws.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "runtime/console.h"

using namespace runtime;

namespace {

constexpr const char* start = "\x1b[1;24r\x1b[0;37;40m";
constexpr const char* clear = "\x1b[0;37;40m\x1b[2J\x1b[H";
constexpr const char* finish = "\x1b[r\x1b[0m";

// Runs `body` between console_start() and console_finish() in a child on a
// new 80 x 25 pseudo-terminal in `locale`, and returns the bytes it wrote there.
// `reply` answers the first cursor position request, if any.
std::string screen_bytes(const char* locale, const std::function<void()>& body,
                         const std::string& reply = "") {
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 25;
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
  if (child == 0) {
    ::setenv("LC_ALL", locale, 1);
    ::setenv("TERM", "xterm", 1);
    termios modes{};
    ::tcgetattr(1, &modes);
    modes.c_oflag &= static_cast<tcflag_t>(~OPOST);  // the bytes as written: no LF to CR LF
    ::tcsetattr(1, TCSANOW, &modes);
    console_start();
    body();
    console_finish();
    ::_exit(0);
  }
  std::string screen;
  bool replied = reply.empty();
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 5000) <= 0) break;
    char bytes[4096];
    const ssize_t got = ::read(master, bytes, sizeof bytes);
    if (got <= 0) break;  // EIO: the child has ended
    screen.append(bytes, static_cast<std::size_t>(got));
    if (!replied && screen.find("\x1b[6n") != std::string::npos) {
      replied = true;
      (void)!::write(master, reply.data(), reply.size());
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return screen;
}

// Clear, a banner line, a wrap at column 80, a glyph in UTF-8, the terminal put back.
TEST(ScreenPtyTest, BannerWrapGlyphAndFinish) {
  const std::string x80(80, 'x');
  EXPECT_EQ(screen_bytes("C.UTF-8",
                         [&] {
                           clear_screen();
                           print_line("URLTRAWL");
                           print_text(x80 + "yz");
                           print_line("\x81\x01\t|");
                           print_line(x80);  // the pending state: one line end, one row
                           print_text("*");
                         }),
            std::string(start) + clear + "URLTRAWL\r\n" + x80 + "\r\nyz" + "\xC3\xBC\xE2\x98\xBA" +
                "    |\r\n" + x80 + "\r\n*" + finish + "\x1b[5;2H");
}

// On the scroll region's last row a line end scrolls; the bottom row stays unused.
TEST(ScreenPtyTest, ScrollsAboveTheBottomRow) {
  std::string expected = std::string(start) + clear;
  for (int i = 0; i < 30; ++i)
    expected += "z\r\n";
  EXPECT_EQ(screen_bytes("C.UTF-8",
                         [] {
                           clear_screen();
                           for (int i = 0; i < 30; ++i)
                             print_line("z");
                         }),
            expected + finish + "\x1b[24;1H");
}

// A terminal set without the glyph shows "?".
TEST(ScreenPtyTest, GlyphMissingFromTheSet) {
  EXPECT_EQ(screen_bytes("C", [] { print_text("\x81!"); }),
            std::string(start) + "?!" + finish + "\x1b[1;3H");
}

// After a command that left the cursor on the bottom row, a line end scrolls at once.
TEST(ScreenPtyTest, AfterChildOnTheBottomRow) {
  EXPECT_EQ(screen_bytes(
                "C.UTF-8", [] { console_after_child(); }, "\x1b[25;7R"),
            std::string(start) +
                "\x1b[6n\x1b"
                "7\x1b[1;24r\x1b"
                "8\x1b[0;37;40m" +
                "\x1b[24;7H\r\n" + finish + "\x1b[24;1H");
}

}  // namespace
