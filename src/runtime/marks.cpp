// marks.cpp - what the run does with the marks: the stop of a retry, and the run's ending.
//
// Notes: the marks themselves are set by the system's handlers
// (platform/marks.h); the run takes them in statement_check() and in every
// retry.
#include <chrono>

#include "runtime/errors.h"
#include "runtime/system.h"

namespace runtime {

namespace {

bool run_ending = false;
std::chrono::steady_clock::time_point run_end_began;

// The break that ends a run is still marked while the run writes its last
// words, so a slow reader of the console must not make the ending give
// "*Unterbrochen*" or the report up at once: the ending's calls go on while
// it is younger than this, woken every 100 ms by the nudges, and only a call
// still blocked after it gives up. That keeps the whole end within a second.
constexpr std::chrono::milliseconds ending_grace{500};

bool ending_grace_over() {
  return std::chrono::steady_clock::now() - run_end_began >= ending_grace;
}

}  // namespace

void install_signal_marks() {
  run_ending = false;
  platform::install_marks();
}

void enter_run_end() {
  run_ending = true;
  run_end_began = std::chrono::steady_clock::now();
}

bool run_end_entered() {
  return run_ending;
}

bool stop_for_marks() {
  if (!any_mark()) return false;
  if (run_ending) return ending_grace_over();
  // Only the run's thread may end the run; a helper thread gives its call up.
  if (platform::on_run_thread()) end_run(run_end{run_end::kind::interrupted, 0, 0});
  return true;
}

}  // namespace runtime
