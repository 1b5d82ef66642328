// memory.cpp - the POSIX memory hints: madvise, RLIMIT_AS, the affinity, glibc's mallopt.
#include "platform/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace platform {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// A call that a signal interrupts is made again (these are made before the
// marks matter, or where a retry costs nothing).
template <typename Call>
auto again_after_signal(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace

void prefer_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
  // The first touch of a huge page clears all 2 MiB of it, filled or not,
  // and memory new to a virtual machine is backed by its host page by page
  // on that touch: for a buffer of a few huge pages (the dump of 25,000
  // files is 6 MiB) that costs more than the faults it saves.
  constexpr std::size_t least_hinted = std::size_t{32} << 20;
  if (size < least_hinted) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
  const std::uintptr_t last = (begin + size) & ~(huge_page - 1);
  if (last <= first) return;
  // A refusal (no such pages here, memory not of this process's mappings) changes nothing.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

bool address_space_limited() {
  struct rlimit address_space {};
  return ::getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY;
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A machine of more processors than the set holds: all of them, as the
  // count of processors says.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

std::uint64_t address_space_room() {
  struct rlimit address_space {};
  if (::getrlimit(RLIMIT_AS, &address_space) != 0 || address_space.rlim_cur == RLIM_INFINITY)
    return 0;
  // The first number of statm: the pages mapped now, the size the limit is held against.
  const int statm = again_after_signal([] { return ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC); });
  if (statm < 0) return 0;
  char text[128];
  const ssize_t got = again_after_signal([&] { return ::read(statm, text, sizeof text - 1); });
  ::close(statm);
  if (got <= 0) return 0;
  text[got] = '\0';
  char* end = nullptr;
  const unsigned long long pages = std::strtoull(text, &end, 10);
  if (end == text) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t mapped = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page > 0 ? page : 4096);
  return address_space.rlim_cur > mapped ? address_space.rlim_cur - mapped : 0;
}

void keep_thread_memory_small(std::size_t stack_bytes, unsigned heaps) {
  pthread_attr_t small{};
  if (::pthread_attr_init(&small) == 0) {
    if (::pthread_attr_setstacksize(&small, stack_bytes) == 0)
      (void)::pthread_setattr_default_np(&small);
    ::pthread_attr_destroy(&small);
  }
  (void)::mallopt(M_ARENA_MAX, static_cast<int>(std::max(heaps, 1u)));
}

void keep_freed_memory() {
  if (address_space_limited()) return;
  // The largest block the library still maps of its own (half of a thread's
  // heap); larger ones are mapped and given back at once, as before.
  constexpr int mapped_from = 32 << 20;
  constexpr int trimmed_from = 256 << 20;
  (void)::mallopt(M_MMAP_THRESHOLD, mapped_from);
  (void)::mallopt(M_TRIM_THRESHOLD, trimmed_from);
  // A process that may run on fewer cores than it starts readers (eight)
  // has no more threads at once taking memory than it has cores: a heap for
  // each of its threads (the library's own bound follows the machine's
  // cores, eight heaps a core) is only memory touched anew. Real files
  // pinned to one core: 272 ms instead of 284. On more cores the library's
  // bound stays (15 heaps or 120 gave the same times).
  constexpr unsigned readers = 8;
  const unsigned cores = usable_cores();
  if (cores < readers) (void)::mallopt(M_ARENA_MAX, static_cast<int>(cores));
}

// malloc_trim() walking the C library's own, unused heap in a sanitizer
// build crashed now and then (silently, on a helper, whose signals are
// blocked).
void give_free_memory_back() {
  if constexpr (!sanitized) ::malloc_trim(0);
}

bool leaks_checked_at_exit() {
  return sanitized;
}

}  // namespace platform
