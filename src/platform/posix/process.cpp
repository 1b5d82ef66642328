// process.cpp - the POSIX process: standard descriptors on /dev/null, getpid, _exit.
#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

void open_closed_standard_descriptors() {
  for (int standard = 0; standard <= 2; ++standard) {
    if (::fcntl(standard, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken: this one, as the lower ones are open.
    int opened = -1;
    do
      opened = ::open("/dev/null", standard == 0 ? O_RDONLY : O_WRONLY);
    while (opened == -1 && errno == EINTR);
    if (opened >= 0 && opened != standard) {
      ::dup2(opened, standard);
      ::close(opened);
    }
  }
}

bool command_line_text(std::u16string&) {
  return false;
}

unsigned long process_id() {
  return static_cast<unsigned long>(::getpid());
}

void exit_now(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace platform
