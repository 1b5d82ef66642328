// The helper pool's contract: signals, threads that cannot start, limits,
// tasks that throw, and the ring of pieces made ahead.
#include "runtime/helper_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "support/run_program.h"
#endif

namespace {

// Waits until `ready` holds, for a second at most: a helper that never
// comes leaves the case to what the caller did alone.
template <typename Ready>
bool wait_a_while(Ready ready) {
  for (int i = 0; i < 1000 && !ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ready();
}

#ifdef _WIN32
TEST(HelperPool, HelpersBlockEverySignalAndTheCallerKeepsItsMask) {
  GTEST_SKIP() << "Windows has no signal masks: its break comes through the console control "
                  "handler, on a thread of the system's";
}
TEST(HelperPool, ASignalDuringWorkReachesTheCallersThread) {
  GTEST_SKIP() << "Windows has no signal masks: its break comes through the console control "
                  "handler, on a thread of the system's";
}
#else
// Whether the thread blocks every signal below the real-time ones but the
// two that no mask holds and the faults, which cannot wait.
bool blocks_every_signal() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  for (int signal = 1; signal < 32; ++signal) {
    const bool open = signal == SIGKILL || signal == SIGSTOP || signal == SIGSEGV ||
                      signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
    if (sigismember(&mask, signal) == open) return false;
  }
  return true;
}

TEST(HelperPool, HelpersBlockEverySignalAndTheCallerKeepsItsMask) {
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  runtime::helper_pool pool(4);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> on_helpers{0}, open_on_helpers{0};
  pool.run_beside(
      64,
      [&](std::size_t) {
        if (std::this_thread::get_id() == caller) return;
        ++on_helpers;
        if (!blocks_every_signal()) ++open_on_helpers;
      },
      [&] { wait_a_while([&] { return on_helpers.load() > 0 || pool.started() == 0; }); });
  EXPECT_EQ(open_on_helpers.load(), 0);
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(on_helpers.load(), 0);
  }
  sigset_t after;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  for (int signal = 1; signal < 32; ++signal)
    EXPECT_EQ(sigismember(&before, signal), sigismember(&after, signal)) << signal;
  // A thread of its own starts as blocked as a pool's helper.
  bool blocked = false;
  std::thread alone = runtime::start_helper([&] { blocked = blocks_every_signal(); });
  ASSERT_TRUE(alone.joinable());
  alone.join();
  EXPECT_TRUE(blocked);
}

// The thread that got each signal, recorded by the handler.
std::atomic<pid_t> signalled_threads[64];
std::atomic<int> signals_taken{0};

void record_thread(int) {
  const int at = signals_taken.fetch_add(1);
  if (at < 64) signalled_threads[at].store(::gettid());
}

// A signal sent to the process while the helpers work waits for the
// caller's thread, the only one that takes it, and never reaches a helper:
// the caller blocks it for a while during the job, so that only a helper
// could take it then, and the kernel has no thread to prefer. The caller
// runs on a thread of its own, since the test's main thread blocks it.
TEST(HelperPool, ASignalDuringWorkReachesTheCallersThread) {
  struct sigaction action {
  }, saved{};
  action.sa_handler = record_thread;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
  static sigset_t usr1;
  sigset_t previous;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &previous);
  signals_taken = 0;
  pid_t caller_tid = 0;
  int taken_while_blocked = -1;
  std::thread caller([&] {
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    caller_tid = ::gettid();
    runtime::helper_pool pool(4);
    std::atomic<int> helpers_in{0};
    std::atomic<bool> sent{false};
    pool.run_beside(
        8,
        [&](std::size_t) {
          if (::gettid() == caller_tid) return;
          ++helpers_in;
          wait_a_while([&] { return sent.load(); });
        },
        [&] {
          wait_a_while([&] { return helpers_in.load() >= static_cast<int>(pool.started()); });
          pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
          ::kill(::getpid(), SIGUSR1);
          for (int i = 0; i < 200 && signals_taken.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          taken_while_blocked = signals_taken.load();
          pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
          sent = true;
        });
  });
  caller.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_EQ(taken_while_blocked, 0);
  ASSERT_EQ(signals_taken.load(), 1);
  EXPECT_EQ(signalled_threads[0].load(), caller_tid);
}
#endif

TEST(HelperPool, EachTaskIsDoneOnceAndOneThatThrowsOnAHelperIsDoneAgainOnTheCaller) {
  runtime::helper_pool pool(4);
  const std::thread::id caller = std::this_thread::get_id();
  constexpr std::size_t tasks = 200;
  std::vector<std::atomic<int>> done(tasks), thrown(tasks);
  std::atomic<int> on_helpers{0};
  // Every third task throws where it runs on a helper; the rest succeed there.
  pool.run_beside(
      tasks,
      [&](std::size_t i) {
        if (std::this_thread::get_id() != caller) {
          ++on_helpers;
          if (i % 3 == 0) {
            ++thrown[i];
            throw std::runtime_error("on a helper");
          }
        }
        ++done[i];
      },
      [&] { wait_a_while([&] { return on_helpers.load() >= 20 || pool.started() == 0; }); });
  for (std::size_t i = 0; i < tasks; ++i)
    EXPECT_EQ(done[i].load(), 1) << "task " << i;
  if (std::thread::hardware_concurrency() > 1) {
    int thrown_count = 0;
    for (std::size_t i = 0; i < tasks; ++i)
      thrown_count += thrown[i].load();
    EXPECT_GT(thrown_count, 0);
  }
  // What a task throws on the caller's thread goes on, once the helpers left the job.
  EXPECT_THROW(pool.run(tasks,
                        [&](std::size_t i) {
                          if (i == tasks - 1) throw std::runtime_error("last");
                        }),
               std::runtime_error);
  // The pool serves the next job as before.
  std::atomic<int> count{0};
  pool.run(tasks, [&](std::size_t) { ++count; });
  EXPECT_EQ(count.load(), static_cast<int>(tasks));
}

#ifdef _WIN32
TEST(HelperPool, WhereNoThreadCanStartTheCallerDoesAll) {
  GTEST_SKIP() << "needs fork, another user and RLIMIT_NPROC";
}
#else
// In a child as the user nobody with no process left to start: no helper
// starts, and the caller does every task and makes every piece, once, in order.
TEST(HelperPool, WhereNoThreadCanStartTheCallerDoesAll) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(test_support::nobody_id) != 0 ||
        ::setuid(test_support::nobody_id) != 0)
      ::_exit(10);
    const rlimit no_more{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &no_more) != 0) ::_exit(11);
    std::thread probe = runtime::start_helper([] {});
    if (probe.joinable()) {  // a thread started: no case
      probe.join();
      ::_exit(12);
    }
    runtime::helper_pool pool(4);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> order;
    bool elsewhere = false;
    pool.run(100, [&](std::size_t i) {
      elsewhere |= std::this_thread::get_id() != caller;
      order.push_back(static_cast<int>(i));
    });
    if (pool.started() != 0 || elsewhere) ::_exit(1);
    for (int i = 0; i < 100; ++i)
      if (order.size() != 100 || order[static_cast<std::size_t>(i)] != i) ::_exit(2);
    auto make = [](std::int64_t number, std::string& piece, bool on_caller) {
      if (!on_caller) throw std::logic_error("made on a helper");
      piece = std::to_string(number);
    };
    runtime::helper_pool ring_pool(4);
    runtime::pieces_ahead<std::string, decltype(make)> ring(ring_pool, 50, 4, make);
    if (ring.threaded()) ::_exit(3);
    for (std::int64_t n = 0; n < 50; ++n)
      if (ring.made(n) != nullptr || ring.take(n) != std::to_string(n)) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 12) GTEST_SKIP() << "a thread started at the limit";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

// Under a limit of the address space the helpers fit into a quarter of the
// room it leaves, their stacks counted for two teams and two threads more,
// beside the heaps' reserves, and neither the helpers, the bytes read ahead
// nor the heaps shrink as the room grows: a run whole under one limit keeps
// as much room of its own under every larger one.
TEST(HelperPool, AddressSpaceShareGrowsWithTheRoom) {
  constexpr std::uint64_t mib = std::uint64_t{1} << 20;
  constexpr std::uint64_t stack_cost = (2 * mib) + (64 << 10);
  for (const unsigned cores : {1u, 2u, 15u, 64u}) {
    SCOPED_TRACE("cores " + std::to_string(cores));
    runtime::address_space_share before;
    for (std::uint64_t room = 0; room <= (4096 * mib); room += mib / 2) {
      const runtime::address_space_share share = runtime::share_of_address_space(room, cores);
      ASSERT_GE(share.helpers, before.helpers) << room;
      ASSERT_GE(share.bytes_ahead, before.bytes_ahead) << room;
      ASSERT_GE(share.heaps, before.heaps) << room;
      ASSERT_LE(share.helpers, cores - 1);
      ASSERT_GE(share.heaps, 1u);
      ASSERT_LE(share.heaps, share.helpers + 1);
      ASSERT_LE(((2 * share.helpers + (share.helpers > 0 ? 2 : 0)) * stack_cost) +
                    share.bytes_ahead + (share.heaps - 1) * (64 * mib),
                room / 4)
          << room;
      ASSERT_EQ(share.bytes_ahead == 0, share.helpers == 0) << room;
      before = share;
    }
    EXPECT_EQ(before.helpers, cores - 1);
  }
  EXPECT_EQ(runtime::share_of_address_space(16 * mib, 15).helpers, 0u);
  EXPECT_EQ(runtime::share_of_address_space(900 * mib, 15).helpers, 14u);
  EXPECT_EQ(runtime::share_of_address_space(900 * mib, 15).heaps, 3u);
  EXPECT_EQ(runtime::share_of_address_space(2900 * mib, 15).heaps, 8u);
}

#ifdef _WIN32
TEST(HelperPool, UnderAnAddressSpaceLimitThreadsFitTheRoom) {
  GTEST_SKIP() << "Windows limits no address space (tests/win32/memory_test.cpp)";
}
#else
// The pages this process maps now, in bytes.
rlim_t mapped_now() {
  unsigned long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// Under a limit of the address space the threads are those its room lets:
// all under a large limit, only the caller's where it leaves little room, and
// nothing read ahead then. The room is measured once, before main, so each
// limit is tried in a process of its own: this test started again under it.
TEST(HelperPool, UnderAnAddressSpaceLimitThreadsFitTheRoom) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (const char* room = std::getenv("HELPER_POOL_TEST_ROOM")) {
    const bool large = std::string(room) == "large";
    if (runtime::helper_threads(8) != (large ? std::min(8u, cores) : 1u)) ::_exit(1);
    if ((runtime::bytes_ahead_within_limit(1 << 20) == 0) == large) ::_exit(2);
    ::_exit(0);
  }
  for (const char* room : {"large", "small"}) {
    SCOPED_TRACE(room);
    const rlim_t limit = mapped_now() + (std::string(room) == "large" ? rlim_t{64} << 30 : rlim_t{16} << 20);
    const pid_t child = ::fork();
    if (child == 0) {
      const rlimit limited{limit, limit};
      if (::setenv("HELPER_POOL_TEST_ROOM", room, 1) != 0 || ::setrlimit(RLIMIT_AS, &limited) != 0)
        ::_exit(10);
      ::execl("/proc/self/exe", "helper_pool_test",
              "--gtest_filter=HelperPool.UnderAnAddressSpaceLimitThreadsFitTheRoom", nullptr);
      ::_exit(11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_GE(runtime::helper_threads(8), 1u);
  EXPECT_LE(runtime::helper_threads(8), 8u);
  EXPECT_EQ(runtime::helper_threads(1), 1u);
  EXPECT_EQ(runtime::bytes_ahead_within_limit(12345), 12345u);
}
#endif

// The ring gives every piece in order with the bytes its make gives, whether
// a helper made it ahead, the caller made it, or a helper's make threw.
TEST(PiecesAhead, TakesEveryPieceInOrderWhoeverMadeIt) {
  const std::thread::id caller = std::this_thread::get_id();
  for (const bool helpers_throw : {false, true}) {
    std::vector<std::atomic<int>> made_count(300);
    std::atomic<int> on_helpers{0};
    auto make = [&](std::int64_t number, std::string& piece, bool on_caller) {
      EXPECT_EQ(on_caller, std::this_thread::get_id() == caller);
      if (!on_caller) {
        ++on_helpers;
        if (helpers_throw && number % 2 == 0) throw std::runtime_error("on a helper");
      }
      ++made_count[static_cast<std::size_t>(number)];
      piece.assign(static_cast<std::size_t>(number % 97), static_cast<char>('a' + number % 26));
    };
    runtime::helper_pool pool(4);
    runtime::pieces_ahead<std::string, decltype(make)> ring(pool, 300, 6, make);
    if (ring.threaded()) wait_a_while([&] { return on_helpers.load() >= 3; });
    for (std::int64_t n = 0; n < 300; ++n) {
      const std::string& piece = ring.take(n);
      EXPECT_EQ(piece,
                std::string(static_cast<std::size_t>(n % 97), static_cast<char>('a' + n % 26)))
          << n;
    }
    ring.stop();
    for (std::size_t n = 0; n < 300; ++n)
      EXPECT_EQ(made_count[n].load(), 1) << n;
    if (ring.threaded()) {
      EXPECT_GT(on_helpers.load(), 0);
    }
  }
}

// made() never waits and never makes: a piece not made by a helper is left
// to the caller's own steps, and one whose make threw is not offered.
TEST(PiecesAhead, MadeOffersOnlyPiecesHelpersMade) {
  auto make = [](std::int64_t number, std::string& piece, bool) {
    if (number % 5 == 0) throw std::runtime_error("no piece");
    piece = std::to_string(number);
  };
  runtime::helper_pool pool(3);
  runtime::pieces_ahead<std::string, decltype(make)> ring(pool, 40, 8, make);
  if (!ring.threaded()) GTEST_SKIP() << "no helper started";
  int offered = 0;
  for (std::int64_t n = 0; n < 40; ++n) {
    // Give the helpers the time to come to each piece.
    const std::string* piece = nullptr;
    if (n % 5 != 0) wait_a_while([&] { return (piece = ring.made(n)) != nullptr; });
    piece = ring.made(n);
    if (n % 5 == 0) {
      EXPECT_EQ(piece, nullptr) << n;
    } else if (piece) {
      ++offered;
      EXPECT_EQ(*piece, std::to_string(n));
    }
  }
  EXPECT_GT(offered, 0);
  // Past the end nothing is offered.
  EXPECT_EQ(ring.made(40), nullptr);
}

}  // namespace
