// random_bytes.cpp - the Windows random_bytes: the system's preferred generator.
#include "platform/random_bytes.h"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <climits>

namespace platform {

std::size_t random_bytes(unsigned char* dest, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const std::size_t part = size - got < ULONG_MAX ? size - got : ULONG_MAX;
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, dest + got, static_cast<ULONG>(part),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      break;
    got += part;
  }
  return got;
}

}  // namespace platform
