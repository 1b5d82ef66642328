// open_with_posix_flags.cpp - open_file() with O_ flags, for the callers that still pass them.
//
// POSIX builds only: the Windows build lists no source that passes O_
// flags. Goes once the last caller passes platform::open_flags.
#include <fcntl.h>

#include "runtime/system.h"

namespace runtime {

owned_fd open_file(const char* path, int flags, unsigned mode) {
  for (;;) {
    owned_fd opened(retry_call([&] { return ::open(path, flags | O_CLOEXEC, mode); }));
    if (opened || !freed_in_background(errno)) return opened;
  }
}

}  // namespace runtime
