#include "runtime/helper_pool.h"

#include <algorithm>
#include <cassert>

namespace runtime {

unsigned helper_threads(unsigned most) {
  if (address_space_limited()) return 1;
  // Asked once: the C library reads the count of processors from a file each time.
  static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores, 1u, std::max(most, 1u));
}

helper_pool::~helper_pool() {
  {
    const std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_)
    helper.join();
}

void helper_pool::begin_job(void (*work)(void*) noexcept, void* context) {
  if (!started_) start();
  {
    const std::lock_guard lock(mutex_);
    assert(!open_ && "one job at a time");
    work_ = work;
    context_ = context;
    open_ = true;
    ++job_;
  }
  wake_.notify_all();
}

void helper_pool::end_job() {
  std::unique_lock lock(mutex_);
  assert(open_ && "a job is ended once, after it began");
  open_ = false;
  left_.wait(lock, [&] { return working_ == 0; });
}

void helper_pool::start() {
  started_ = true;
  try {
    helpers_.reserve(wanted_);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (unsigned i = 0; i < wanted_; ++i) {
    std::thread helper = start_helper([this] { serve(); });
    if (!helper.joinable()) break;
    helpers_.push_back(std::move(helper));
  }
}

void helper_pool::serve() noexcept {
  std::unique_lock lock(mutex_);
  std::uint64_t last_job = 0;
  for (;;) {
    wake_.wait(lock, [&] { return quit_ || (open_ && job_ != last_job); });
    if (quit_) return;
    last_job = job_;
    ++working_;
    void (*const work)(void*) noexcept = work_;
    void* const context = context_;
    lock.unlock();
    work(context);
    lock.lock();
    if (--working_ == 0) left_.notify_all();
  }
}

}  // namespace runtime
