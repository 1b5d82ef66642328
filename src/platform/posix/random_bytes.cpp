// random_bytes.cpp - the POSIX random_bytes: the kernel's pool through getrandom.
#include "platform/random_bytes.h"

#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>

namespace platform {

std::size_t random_bytes(unsigned char* dest, std::size_t size) {
  std::size_t got = 0;
  // GRND_NONBLOCK: a machine whose pool is not ready yet gets fewer bytes at
  // once instead of a hang.
  while (got < size) {
    const ssize_t n = ::getrandom(dest + got, size - got, GRND_NONBLOCK);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return got;
}

}  // namespace platform
