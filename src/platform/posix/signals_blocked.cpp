// signals_blocked.cpp - the POSIX signals_blocked: the thread's mask through pthread_sigmask.
#include "platform/signals_blocked.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <initializer_list>

namespace platform {

signals_blocked::signals_blocked() {
  static_assert(sizeof(sigset_t) <= sizeof saved_, "signals_blocked must hold a sigset_t");
  sigset_t all, saved;
  sigfillset(&all);
  // A fault cannot wait: blocked, it ends the process without the report
  // a sanitizer's handler would give. Only the thread that faults gets it.
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
    sigdelset(&all, fault);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  std::memcpy(saved_, &saved, sizeof saved);
}

signals_blocked::~signals_blocked() {
  sigset_t saved;
  std::memcpy(&saved, saved_, sizeof saved);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace platform
