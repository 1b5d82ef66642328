// random_bytes.h - bytes from the system's source of randomness.
//
// Declared here for every system; posix/ (getrandom) and win32/
// (BCryptGenRandom) implement it.
#pragma once

#include <cstddef>

namespace platform {

// Fills `dest` with up to `size` bytes of the system's randomness, without
// waiting for a source that is not ready yet (a machine that has just
// booted). Returns how many it filled: `size`, or fewer where the system
// gave no more.
std::size_t random_bytes(unsigned char* dest, std::size_t size);

}  // namespace platform
