// signals_blocked.h - the signals blocked on the calling thread while a helper thread is started.
//
// A helper thread inherits the signal mask of the thread that creates it, so
// creating it inside a signals_blocked scope means it never runs a moment with
// a signal open: a break, SIGTERM or SIGHUP always reaches the run's thread,
// where the run looks for it.
//
// Declared here for every system; posix/ and win32/ implement it, and the
// build takes the one of its target. Windows has no signal masks: its break
// comes through a console control handler on a thread the system starts, so
// there the scope does nothing.
#pragma once

namespace platform {

// Blocks every signal but the faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// which only the thread that faults gets) on the calling thread while it
// lives, and sets the mask back after.
class signals_blocked {
 public:
  signals_blocked();
  ~signals_blocked();
  signals_blocked(const signals_blocked&) = delete;
  signals_blocked& operator=(const signals_blocked&) = delete;

 private:
  // The mask to set back, held as bytes so that this header needs no system
  // header: a sigset_t under POSIX (its implementation checks that one
  // fits); unused on Windows.
  unsigned char saved_[128];
};

}  // namespace platform
