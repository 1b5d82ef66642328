// marks.cpp - the Windows marks: a console control handler, and a thread that nudges the run's.
//
// Notes: the system runs the control handler on a thread it starts for the
// event, so a mark never interrupts the run's thread by itself: the handler
// cancels the synchronous I/O that thread is blocked in (CancelSynchronousIo
// on a handle of the thread kept for it; the call fails with
// ERROR_OPERATION_ABORTED, EINTR to the files), and the nudging thread does
// it again every 100 ms while a mark is set, for a call that began to block
// just after the mark. When the console is closed (or the user logs off, or
// the system shuts down) the process ends as soon as the handler returns,
// so for those the handler does not return: the run ends as for SIGTERM and
// its own end ends the process (the system ends it after a few seconds all
// the same).
#include "platform/marks.h"

#include <windows.h>

namespace platform {

std::atomic<int> break_mark{0};
std::atomic<int> termination_mark{0};

namespace {

constexpr int sigterm = 15;
constexpr DWORD nudge_interval_ms = 100;

std::atomic<HANDLE> run_thread{nullptr};  // a handle of the run's thread, for the cancels
std::atomic<DWORD> run_thread_id{0};
HANDLE nudge_wanted = nullptr;  // an auto-reset event: a mark was set
bool handler_installed = false;

bool any_mark() {
  return break_mark.load() != 0 || termination_mark.load() != 0;
}

void cancel_run_thread_io() {
  if (const HANDLE thread = run_thread.load()) (void)CancelSynchronousIo(thread);
}

DWORD WINAPI nudge_while_marked(void*) {
  for (;;) {
    if (WaitForSingleObject(nudge_wanted, INFINITE) != WAIT_OBJECT_0) return 0;
    while (any_mark()) {
      Sleep(nudge_interval_ms);
      if (any_mark()) cancel_run_thread_io();
    }
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break_mark.store(1);
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      termination_mark.store(1);
      break;
    default:
      return FALSE;
  }
  cancel_run_thread_io();
  if (nudge_wanted) SetEvent(nudge_wanted);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // Returning would end the process now, before the run has ended.
  for (;;)
    Sleep(INFINITE);
}

}  // namespace

void install_marks() {
  clear_marks();
  // The handle of an earlier run thread is not closed: a handler on the
  // system's thread may be about to cancel through it, and a closed handle's
  // number may come back for another thread.
  HANDLE thread = nullptr;
  if ((run_thread.load() == nullptr || run_thread_id.load() != GetCurrentThreadId()) &&
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0,
                      FALSE, DUPLICATE_SAME_ACCESS)) {
    run_thread.store(thread);
    run_thread_id.store(GetCurrentThreadId());
  }
  if (!nudge_wanted) {
    nudge_wanted = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (nudge_wanted) {
      // Without the thread a mark is still seen by the cancel of the handler
      // and at the next check; only a call that blocks just after it is not
      // woken.
      if (const HANDLE nudger = CreateThread(nullptr, 64 * 1024, nudge_while_marked, nullptr,
                                             STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr))
        CloseHandle(nudger);
    }
  }
  if (!handler_installed) {
    // A program started with Ctrl+C ignored (a new process group) takes it again, as the
    // POSIX handlers take SIGINT whatever the parent left.
    (void)SetConsoleCtrlHandler(nullptr, FALSE);
    handler_installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  }
}

void clear_marks() {
  break_mark.store(0);
  termination_mark.store(0);
}

int termination_signal() {
  return sigterm;
}

bool on_run_thread() {
  return GetCurrentThreadId() == run_thread_id.load();
}

}  // namespace platform
