// marks.cpp - the POSIX marks: signal handlers, and a timer that nudges the run's thread.
//
// Notes: the first mark starts a POSIX timer that sends SIGALRM to the run's
// thread every 100 ms (timer_settime may be called in a handler), so a call
// that began to block just after the mark was set is interrupted too and
// its retry sees the mark. SIGPIPE is ignored: a reader that went away is an
// EPIPE of the write, which the console treats as lost output, not a death
// of the run.
#include "platform/marks.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

static_assert(std::atomic<int>::is_always_lock_free, "the signal handlers set the marks");

std::atomic<int> break_mark{0};
std::atomic<int> termination_mark{0};

namespace {

volatile sig_atomic_t termination_signal_number = SIGTERM;
volatile sig_atomic_t timer_running = 0;
bool timer_made = false;
timer_t mark_timer{};
pid_t run_thread = 0;  // the thread that installed the marks: the run's own

constexpr long nudge_interval_ns = 100L * 1000 * 1000;

// Starts the timer that interrupts blocking calls while a mark is set.
void start_nudges() {
  if (!timer_made || timer_running) return;
  timer_running = 1;
  itimerspec every{};
  every.it_value.tv_nsec = nudge_interval_ns;
  every.it_interval.tv_nsec = nudge_interval_ns;
  timer_settime(mark_timer, 0, &every, nullptr);
}

extern "C" void on_mark_signal(int signal_number) {
  const int saved_errno = errno;
  if (signal_number == SIGINT) {
    break_mark.store(1);
  } else {
    termination_signal_number = signal_number;
    termination_mark.store(1);
  }
  start_nudges();
  errno = saved_errno;
}

// SIGALRM of the timer: its only work is to interrupt a blocking call.
extern "C" void on_nudge(int) {}

void set_handler(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call returns EINTR and the mark is seen
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_marks() {
  clear_marks();
  set_handler(SIGALRM, on_nudge);
  run_thread = ::gettid();
  if (!timer_made) {
    // The nudges go to the run's thread, whose calls are the ones to end;
    // helper threads (a parallel scan or sort) are left alone.
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event._sigev_un._tid = run_thread;  // sigev_notify_thread_id, which glibc does not name
    event.sigev_signo = SIGALRM;
    timer_made = timer_create(CLOCK_MONOTONIC, &event, &mark_timer) == 0;
  }
  set_handler(SIGINT, on_mark_signal);
  set_handler(SIGTERM, on_mark_signal);
  set_handler(SIGHUP, on_mark_signal);
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
}

void clear_marks() {
  break_mark.store(0);
  termination_mark.store(0);
  if (timer_made && timer_running) {
    const itimerspec stopped{};
    timer_settime(mark_timer, 0, &stopped, nullptr);
  }
  timer_running = 0;
}

int termination_signal() {
  return termination_signal_number;
}

bool on_run_thread() {
  return ::gettid() == run_thread;
}

}  // namespace platform
