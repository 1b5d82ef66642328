// memory.cpp - memory freed on a thread of its own, and the process's quick end.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <thread>

#include "runtime/helper_pool.h"
#include "runtime/system.h"

namespace runtime {

namespace {

// The tasks of free_in_background() that their threads have not done yet,
// each in a place of its own: what they hold stays reachable from here
// until it is freed, also for a leak check at the process's end.
constexpr std::size_t most_frees_pending = 8;
std::atomic<std::function<void()>*> frees_pending[most_frees_pending];

// Waits until no thread of free_in_background() is left: a leak check at
// the end must find what those threads still hold freed.
void wait_for_frees() {
  for (std::atomic<std::function<void()>*>& place : frees_pending)
    for (std::function<void()>* task = place.load(); task; task = place.load())
      place.wait(task);
}

}  // namespace

void free_in_background(std::function<void()> release) {
  if (!address_space_limited()) {
    std::unique_ptr<std::function<void()>> task;
    try {
      task = std::make_unique<std::function<void()>>(std::move(release));
    } catch (const std::bad_alloc&) {
    }
    for (std::atomic<std::function<void()>*>& place : frees_pending) {
      std::function<void()>* none = nullptr;
      if (!task || !place.compare_exchange_strong(none, task.get())) continue;
      std::thread freer = start_helper([&place] {
        std::function<void()>* const held = place.load();
        (*held)();
        delete held;
        platform::give_free_memory_back();
        place.store(nullptr);
        place.notify_all();
      });
      if (!freer.joinable()) {
        place.store(nullptr);
        break;
      }
      freer.detach();
      task.release();
      return;
    }
    if (task) release = std::move(*task);
  }
  release();
}

void exit_at_once(int status) {
  if (platform::leaks_checked_at_exit()) {
    wait_for_frees();
    std::exit(status);
  }
  // A thread of free_in_background() still at work holds memory only: the
  // process's end hands it back at once, so it is not waited for (a run
  // that ends right after its listing phase waited for it several ms).
  platform::exit_now(status);
}

}  // namespace runtime
