// helper_signals.h - test support: whether threads that a step starts take signals.
#pragma once

#ifdef _WIN32
#include <gtest/gtest.h>
#else
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace test_support {

// What signal_helpers_during() saw: the threads that appeared while the
// work ran, and how many of them took the signal sent to each.
struct helper_signals {
  int helpers_seen = 0;
  int taken_on_helpers = 0;
};

#ifdef _WIN32
// Windows has no signals to send a thread: a case that counts them skips there.
template <typename Work>
helper_signals signal_helpers_during(Work work) {
  ADD_FAILURE() << "signals to the helper threads, which Windows has not";
  work();
  return {};
}
#else
namespace helper_signals_detail {

inline std::atomic<pid_t> caller_tid{0};
inline std::atomic<int> taken_elsewhere{0};

inline void note_signal(int) {
  if (::gettid() != caller_tid.load()) taken_elsewhere.fetch_add(1);
}

inline std::vector<pid_t> threads_now() {
  std::vector<pid_t> threads;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks))
      if (entry->d_name[0] != '.') threads.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    ::closedir(tasks);
  }
  return threads;
}

}  // namespace helper_signals_detail

// Runs work() on this thread, which leaves SIGUSR1 open, while a watcher
// sends SIGUSR1 to each thread that appears meanwhile, once: a helper that
// blocks every signal keeps it pending (and drops it when it ends), one that
// does not takes it. Afterwards SIGUSR1 is ignored for a moment, which drops
// what is still pending, and then has its old action back.
template <typename Work>
helper_signals signal_helpers_during(Work work) {
  namespace detail = helper_signals_detail;
  detail::caller_tid = ::gettid();
  detail::taken_elsewhere = 0;
  struct sigaction noting {
  }, saved{};
  noting.sa_handler = detail::note_signal;
  sigemptyset(&noting.sa_mask);
  ::sigaction(SIGUSR1, &noting, &saved);
  sigset_t usr1, previous;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &previous);
  std::vector<pid_t> known = detail::threads_now();
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::thread watcher([&] {
    known.push_back(::gettid());
    while (!done.load()) {
      for (const pid_t thread : detail::threads_now()) {
        if (std::find(known.begin(), known.end(), thread) != known.end()) continue;
        known.push_back(thread);
        seen.fetch_add(1);
        ::syscall(SYS_tgkill, ::getpid(), thread, SIGUSR1);
      }
      ::usleep(50);
    }
  });
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  work();
  done = true;
  watcher.join();
  // A signal sent to a helper just before it took it is counted too.
  ::usleep(1000);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  struct sigaction ignoring {};
  ignoring.sa_handler = SIG_IGN;
  sigemptyset(&ignoring.sa_mask);
  ::sigaction(SIGUSR1, &ignoring, nullptr);
  ::sigaction(SIGUSR1, &saved, nullptr);
  return {seen.load(), detail::taken_elsewhere.load()};
}
#endif

}  // namespace test_support
