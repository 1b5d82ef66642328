// memory.h - hints to the system's memory, the limits of the address space and the processors.
//
// Declared here for every system; posix/ (Linux and glibc) and win32/
// implement it. Windows limits no address space (a 64-bit process reserves
// what it likes; a job's limit counts committed memory, which a thread's
// reserved stack hardly takes), so there address_space_limited() is false
// and the hints that serve such a limit do nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Asks the system to back the whole 2 MiB pages within [data, data + size)
// with large pages, so that filling a large buffer takes one fault per 2 MiB
// instead of one per 4 KiB. Only a hint: a system without them, or a range
// too small, is left as it is. Nothing on Windows, whose large pages need a
// privilege and memory allocated for them.
void prefer_huge_pages(void* data, std::size_t size);

// Whether the process's address space is limited (RLIMIT_AS). Under such a
// limit the run sizes its helper threads to the room the limit leaves
// (runtime::helper_threads): a thread's stack takes address space, and the
// C library keeps the stacks of ended threads for the next ones. False on
// Windows.
bool address_space_limited();

// The processors this process may run on (its affinity, as `taskset`, a
// container's set of processors or `start /affinity` leaves it), 1 at least.
unsigned usable_cores();

// The bytes of address space the process may still map under its limit
// (RLIMIT_AS less what it maps now); 0 without a limit, at the limit, or
// where what it maps cannot be read.
std::uint64_t address_space_room();

// Threads created from now on get stacks of `stack_bytes`, and all threads
// take memory from the C library's first `heaps` heaps (1 or more): a heap
// reserves 64 MiB of address space, a stack of the usual size 8 MiB. For a
// run under an address-space limit, before its first thread; nothing on
// Windows.
void keep_thread_memory_small(std::size_t stack_bytes, unsigned heaps);

// Has the C library keep memory that is freed for the next allocation
// instead of giving it back to the system at once, and take large blocks
// from that memory instead of mapping each anew: the readers and the sort
// free and take megabytes again and again, and pages given back are pages
// that the system must clear again. A process that may run on fewer cores
// than it starts readers gets no more heaps than it has cores. Under an address-space
// limit nothing changes (a heap that keeps its holes could take room the
// run needs). Nothing on Windows, whose heap keeps freed blocks of its own
// accord.
void keep_freed_memory();

// Gives the memory that the C library keeps free back to the system. Not in
// a build that checks memory (a sanitizer's allocator serves every
// allocation there); nothing on Windows.
void give_free_memory_back();

// Whether the build checks for leaks when the process ends (a sanitizer
// build): its end must then take the ordinary exit, with every allocation
// freed or still reachable.
bool leaks_checked_at_exit();

}  // namespace platform
