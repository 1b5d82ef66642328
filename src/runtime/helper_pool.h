// Helper threads: the one way the run spreads work over cores.
//
// The contract every threaded step keeps, by building on what is here:
//
// - Signals: a helper is created with every signal blocked (the creating
//   thread blocks them around the creation, so the new thread never runs a
//   moment with one open). A break, a hang-up or a child's end is taken by
//   the thread that runs the command, where the run looks for it. Only the
//   faults stay open (platform::signals_blocked): they cannot wait.
// - Starting: a helper that cannot be started (a process limit, memory)
//   leaves its share to the caller's thread. No step fails for want of a
//   thread; it only takes longer.
// - Address space: under a limit of the address space (address_space_limited)
//   the helpers get a share of the room the limit leaves at the run's start,
//   and no more: their stacks (kept by the C library after the threads end),
//   counted for two teams at once and two threads of their own (the working
//   copy made beside its scan, a close in the background), and the bytes read ahead
//   (bytes_ahead_within_limit) fit into a quarter of that room, so that the
//   run's own memory keeps three quarters of it at every limit, more at a
//   larger one. Below a room that fits a helper, helper_threads() gives one
//   thread, the caller's, and nothing is read ahead; so it is with
//   URLTRAWL_ONE_THREAD set, which the tests compare with the threaded run.
// - Writing: helpers read, compute and free; they make bytes in memory. Only
//   the caller's thread writes to the console, the channels and files, and it
//   writes in order, so the output is the one a single thread gives. The one
//   file written on a thread of its own is a long file's working copy, which
//   nothing reads until the run waits for it and reports how it ended
//   (runtime/command.h).
// - Failure: a task that throws on a helper is done again on the caller's
//   thread, where what it throws goes on as from the plain loop; so a task
//   makes its results anew each time. A task done on a helper is not done
//   again.
// - Waiting: helpers and caller wait on a condition variable, never by
//   polling.
#pragma once

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/signals_blocked.h"
#include "runtime/system.h"

namespace runtime {

// How many threads a step may spread over, the caller's among them: the
// cores up to `most`, and under a limit of the address space no more than
// its share of the room lets (see the contract above).
unsigned helper_threads(unsigned most);

// How many threads may read files ahead of the caller, the caller's not
// among them: `most` on any machine, since a reader mostly waits for the
// system's reads (a single reader on a machine of one or two cores kept
// the caller waiting for it file by file); under a limit of the address
// space no more than the room lets for a team's stacks, and none below a
// room that fits a helper.
unsigned reader_threads(unsigned most);

// Under a limit of the address space: measures the room the limit leaves
// and has the threads started from now on take little of it (small stacks,
// the C library's first heap for all). A run calls it at its start, before
// any thread; else the first helper_threads() or bytes_ahead_within_limit()
// measures the room. Without a limit nothing changes.
void fit_helpers_to_address_space();

// What the helpers may take of `room` bytes of address space left under a
// limit: the helpers of one team (the caller's thread not counted), the
// bytes all readers together may hold ahead, and the C library's heaps that
// the threads take memory from (each one more reserves 64 MiB of address
// space; on one heap they wait for each other). All only grow with the room;
// their stacks (two teams' worth and two threads more), the bytes ahead and
// the heaps' reserves beyond the first fit into a quarter of it.
struct address_space_share {
  unsigned helpers = 0;
  std::size_t bytes_ahead = 0;
  unsigned heaps = 1;
};
address_space_share share_of_address_space(std::uint64_t room, unsigned cores);

// The bytes that helpers may hold read ahead of the caller, at most
// `wanted`: `wanted` without a limit of the address space; under one what
// its share of the room leaves beside the helpers' stacks, and 0 where no
// helper may be started.
std::size_t bytes_ahead_within_limit(std::size_t wanted);

// Starts `work` on a thread of its own, created with every signal blocked.
// Returns the thread, or a thread that is not joinable when none could be
// started (the caller then does `work` itself).
template <typename Work>
std::thread start_helper(Work&& work) noexcept {
  const platform::signals_blocked blocked;
  try {
    return std::thread(std::forward<Work>(work));
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return std::thread();
}

// A team of helper threads that do jobs beside the caller's thread: started
// at the first job, kept for the jobs that follow (starting threads costs
// more than many a job), stopped when the pool is destroyed. One job at a
// time; the pool is used from one thread.
class helper_pool {
 public:
  // A pool of `threads` threads, the caller's among them.
  explicit helper_pool(unsigned threads) : wanted_(threads > 1 ? threads - 1 : 0) {}
  helper_pool(const helper_pool&) = delete;
  helper_pool& operator=(const helper_pool&) = delete;
  ~helper_pool();

  // Whether there may be helpers to share work with.
  bool threaded() const { return wanted_ > 0; }

  // How many threads share a job at most, the caller's among them.
  unsigned threads() const { return wanted_ + 1; }

  // How many helpers were started (none before the first job).
  unsigned started() const { return static_cast<unsigned>(helpers_.size()); }

  // Runs task(0) to task(tasks - 1), each once, on the caller's thread and
  // the helpers, each taking the next task not begun, and returns when all
  // are done. A task that throws on a helper is done again on the caller's
  // thread after the helpers left the job; what a task throws on the
  // caller's thread goes on once the helpers left the job.
  template <typename Task>
  void run(std::size_t tasks, const Task& task) {
    if (tasks <= 1) {
      for (std::size_t i = 0; i < tasks; ++i)
        task(i);
      return;
    }
    run_beside(tasks, task, [] {});
  }

  // As run(), but the caller's thread first calls own() while the helpers
  // begin on the tasks.
  template <typename Task, typename Own>
  void run_beside(std::size_t tasks, const Task& task, const Own& own);

  // Has every helper that wakes before end_job() call work(context) once,
  // while the caller's thread goes on. Starts the helpers at the first job.
  void begin_job(void (*work)(void*) noexcept, void* context);

  // Waits until no helper works on the job; one that had not begun it never does.
  void end_job();

 private:
  void start();
  void serve() noexcept;

  const unsigned wanted_;
  bool started_ = false;
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_, left_;
  void (*work_)(void*) noexcept = nullptr;
  void* context_ = nullptr;
  std::uint64_t job_ = 0;  // counts the jobs begun
  bool open_ = false;      // the last job begun has not ended
  unsigned working_ = 0;   // helpers in the job
  bool quit_ = false;
};

template <typename Task, typename Own>
void helper_pool::run_beside(std::size_t tasks, const Task& task, const Own& own) {
  if (!threaded() || tasks == 0) {
    own();
    for (std::size_t i = 0; i < tasks; ++i)
      task(i);
    return;
  }
  struct job {
    const Task& task;
    const std::size_t tasks;
    std::atomic<std::size_t> next{0};
    std::unique_ptr<bool[]> done;
  } shared{task, tasks, {}, std::make_unique<bool[]>(tasks)};
  begin_job(
      [](void* context) noexcept {
        job& each = *static_cast<job*>(context);
        for (std::size_t i; (i = each.next.fetch_add(1)) < each.tasks;) {
          try {
            each.task(i);
            each.done[i] = true;
          } catch (...) {
          }
        }
      },
      &shared);
  // The helpers leave the job before anything the caller's thread throws leaves here.
  struct ended_at_exit {
    helper_pool& pool;
    job& shared;
    bool ended = false;
    void end() {
      if (ended) return;
      ended = true;
      shared.next.store(shared.tasks);
      pool.end_job();
    }
    ~ended_at_exit() { end(); }
  } ending{*this, shared};
  own();
  for (std::size_t i; (i = shared.next.fetch_add(1)) < tasks;) {
    task(i);
    shared.done[i] = true;
  }
  ending.end();
  assert(shared.next.load() >= tasks && "no task is begun once the helpers left");
  for (std::size_t i = 0; i < tasks; ++i)
    if (!shared.done[i]) task(i);
}

// A bounded ring of pieces made ahead: the helpers of a pool make pieces 0,
// 1, ... in order, at most `slots` ahead of the lowest the caller still holds, each
// into a slot whose Piece is reused (so its memory is too); the caller takes
// them in order. make(number, piece, on_caller) makes piece `number` into
// `piece`, overwriting what it held; on_caller is true on the caller's
// thread, where it may look for a break and throw. A piece whose make throws
// on a helper is made again by take(), and not offered by made().
template <typename Piece, typename Make>
class pieces_ahead {
 public:
  // Pieces 0 to pieces - 1 in `slots` slots, made by the helpers of
  // `pool`, which does no other job while the ring lives.
  pieces_ahead(helper_pool& pool, std::int64_t pieces, std::size_t slots, Make make)
      : pieces_(pieces), slots_(slots), make_(std::move(make)), pool_(pool) {
    for (std::size_t i = 0; i < slots_.size(); ++i)
      slots_[i].number = -1;
    pool_.begin_job(&serve, this);
  }
  ~pieces_ahead() { stop(); }
  pieces_ahead(const pieces_ahead&) = delete;
  pieces_ahead& operator=(const pieces_ahead&) = delete;

  // Whether any helper started.
  bool threaded() const { return pool_.started() > 0; }

  // Returns piece `number` when a helper has made it, else nullptr, without
  // waiting. Pieces below `number` are let go (the caller holds none of them
  // any more), and no helper begins one of them. Pieces are asked for in
  // order, by made() and take() alike: the same one again, or a later one.
  Piece* made(std::int64_t number) {
    if (number < 0 || number >= pieces_) return nullptr;
    std::unique_lock lock(mutex_);
    assert(number >= passed_below_ && "pieces are asked for in order");
    pass_to(number);
    slot& at = slots_[slot_of(number)];
    return at.number == number && at.state == slot_state::made ? &at.piece : nullptr;
  }

  // Returns piece `number` made: by a helper, waited for when one is making
  // it; else made here. Pieces below `number` are let go. What make throws
  // here goes on.
  Piece& take(std::int64_t number) {
    std::unique_lock lock(mutex_);
    assert(number >= passed_below_ && number < pieces_ && "pieces are taken in order");
    pass_to(number);
    slot& at = slots_[slot_of(number)];
    for (;;) {
      if (at.number == number && at.state == slot_state::made) return at.piece;
      if (at.number == number && at.state == slot_state::failed) break;
      if (next_ == number && at.state != slot_state::making) {
        next_ = number + 1;
        break;
      }
      made_.wait(lock);
    }
    assert(at.state != slot_state::making && "no one else makes the piece");
    at.number = number;
    at.state = slot_state::making;
    lock.unlock();
    try {
      make_(number, at.piece, true);
    } catch (...) {
      lock.lock();
      at.state = slot_state::failed;
      slot_free_again(number);
      throw;
    }
    lock.lock();
    at.state = slot_state::made;
    slot_free_again(number);
    return at.piece;
  }

  // Stops the helpers: each finishes the piece it makes and leaves.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    room_.notify_all();
    pool_.end_job();
  }

 private:
  enum class slot_state { empty, making, made, failed };
  struct slot {
    Piece piece;
    std::int64_t number = -1;  // the piece it holds or is made for
    slot_state state = slot_state::empty;
  };

  std::size_t slot_of(std::int64_t number) const {
    return static_cast<std::size_t>(number) % slots_.size();
  }

  // Lets the pieces below `number` go: as many slots more for the helpers.
  void pass_to(std::int64_t number) {
    if (number <= passed_below_) return;
    const bool one_more = number == passed_below_ + 1;
    passed_below_ = number;
    next_ = std::max(next_, passed_below_);
    if (one_more)
      room_.notify_one();
    else
      room_.notify_all();
  }

  // Piece `number` is no longer being made: a helper may wait for its slot
  // to take the next piece into it.
  void slot_free_again(std::int64_t number) {
    if (slot_of(next_) == slot_of(number)) room_.notify_all();
  }

  static void serve(void* context) noexcept { static_cast<pieces_ahead*>(context)->help(); }

  void help() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      // A slot is taken again only once the caller has passed its piece and
      // nobody is still making that one.
      room_.wait(lock, [&] {
        return stopping_ || next_ >= pieces_ ||
               (next_ < passed_below_ + static_cast<std::int64_t>(slots_.size()) &&
                slots_[slot_of(next_)].state != slot_state::making);
      });
      if (stopping_ || next_ >= pieces_) return;
      const std::int64_t number = next_++;
      slot& at = slots_[slot_of(number)];
      assert(at.state != slot_state::making && at.number < number &&
             "a slot is reused once let go");
      at.number = number;
      at.state = slot_state::making;
      lock.unlock();
      bool made = true;
      try {
        make_(number, at.piece, false);
      } catch (...) {
        made = false;
      }
      lock.lock();
      at.state = made ? slot_state::made : slot_state::failed;
      made_.notify_one();  // only the caller waits for a piece
      slot_free_again(number);
    }
  }

  const std::int64_t pieces_;
  std::vector<slot> slots_;
  Make make_;
  std::mutex mutex_;
  std::condition_variable room_;   // the helpers wait here for a piece to make
  std::condition_variable made_;   // the caller waits here for a piece made
  std::int64_t next_ = 0;          // the next piece to begin
  std::int64_t passed_below_ = 0;  // the caller holds no piece below this
  bool stopping_ = false;
  helper_pool& pool_;
};

}  // namespace runtime
