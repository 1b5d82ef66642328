#include "runtime/helper_pool.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

namespace runtime {

namespace {

// A helper's stack under an address-space limit, and what it takes of the
// address space with its guard page and the C library's own bookkeeping.
constexpr std::size_t limited_stack_bytes = std::size_t{2} << 20;
constexpr std::size_t limited_stack_cost = limited_stack_bytes + (std::size_t{64} << 10);
// The most the bytes read ahead take of the helpers' share under a limit.
constexpr std::size_t most_ahead_in_share = std::size_t{32} << 20;
// The address space a heap of the C library reserves, and the most heaps
// the threads are spread over under a limit.
constexpr std::uint64_t heap_reserve = std::uint64_t{64} << 20;
constexpr unsigned most_heaps = 8;

unsigned cores() {
  // Asked once: the C library reads the count of processors from a file
  // each time. All of them, also where the process may run on fewer: a
  // step's helpers beyond those cores cost no more than a few per cent
  // there (real files pinned to one or two cores, either way).
  static const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  return count;
}

// What the helpers may take under a limit of the address space, measured once.
struct limited_share {
  bool limited = false;
  std::uint64_t room = 0;  // the room the limit left at the run's start
  address_space_share share;
};

const limited_share& measured_share() {
  static const limited_share measured = [] {
    limited_share limited;
    // URLTRAWL_ONE_THREAD: the run as under a limit that leaves no room for
    // helpers, for comparing the two.
    if (std::getenv("URLTRAWL_ONE_THREAD")) {
      limited.limited = true;
      return limited;
    }
    if (!address_space_limited()) return limited;
    limited.limited = true;
    limited.room = address_space_room();
    limited.share = share_of_address_space(limited.room, cores());
    if (limited.share.helpers > 0)
      keep_thread_memory_small(limited_stack_bytes, limited.share.heaps);
    return limited;
  }();
  return measured;
}

}  // namespace

address_space_share share_of_address_space(std::uint64_t room, unsigned cores) {
  const std::uint64_t quarter = room / 4;
  // Half of the quarter for the bytes read ahead, up to what reading ahead
  // wants; the rest for stacks, those of two teams at once (the readers
  // beside a step's helpers) and of two threads of their own beside them
  // (a working copy made beside its scan, a file closed in the background).
  const std::uint64_t ahead = std::min<std::uint64_t>(quarter / 2, most_ahead_in_share);
  const std::uint64_t single_threads = 2 * limited_stack_cost;
  const std::uint64_t helpers = quarter - ahead > single_threads
                                    ? (quarter - ahead - single_threads) / (2 * limited_stack_cost)
                                    : 0;
  address_space_share share;
  share.helpers = static_cast<unsigned>(std::min<std::uint64_t>(helpers, std::max(cores, 1u) - 1));
  share.bytes_ahead = share.helpers > 0 ? static_cast<std::size_t>(ahead) : 0;
  // What the quarter leaves beside them: heaps for the threads, so that
  // they do not all wait for one.
  if (share.helpers > 0) {
    const std::uint64_t taken =
        ahead + single_threads + 2 * std::uint64_t{share.helpers} * limited_stack_cost;
    const std::uint64_t more_heaps = taken < quarter ? (quarter - taken) / heap_reserve : 0;
    share.heaps = static_cast<unsigned>(
        1 + std::min<std::uint64_t>(more_heaps, std::min(most_heaps - 1, share.helpers)));
  }
  return share;
}

void fit_helpers_to_address_space() {
  (void)measured_share();
}

unsigned helper_threads(unsigned most) {
  most = std::max(most, 1u);
  const limited_share& limited = measured_share();
  if (limited.limited) return std::min(most, limited.share.helpers + 1);
  return std::min(cores(), most);
}

unsigned reader_threads(unsigned most) {
  const limited_share& limited = measured_share();
  if (!limited.limited) return most;
  // The stacks of `most` helpers, as a team's, where the room has them.
  return std::min(most, share_of_address_space(limited.room, most + 1).helpers);
}

std::size_t bytes_ahead_within_limit(std::size_t wanted) {
  const limited_share& limited = measured_share();
  return limited.limited ? std::min(wanted, limited.share.bytes_ahead) : wanted;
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
