// memory.cpp - the Windows memory hints: no address-space limit, the affinity mask.
#include "platform/memory.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

namespace platform {

void prefer_huge_pages(void*, std::size_t) {}

bool address_space_limited() {
  return false;
}

unsigned usable_cores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  // The mask holds the processors of the process's group; where it cannot
  // be read, all of them.
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
    return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
}

std::uint64_t address_space_room() {
  return 0;
}

void keep_thread_memory_small(std::size_t, unsigned) {}

void keep_freed_memory() {}

void give_free_memory_back() {}

bool leaks_checked_at_exit() {
  return false;
}

}  // namespace platform
