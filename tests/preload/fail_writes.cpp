// fail_writes.cpp - test support, loaded with LD_PRELOAD into a run: writes to one work file fail
// as on a full disk, from its Nth creation on, where no check of the run's own could foresee it.
//
// URLTRAWL_FAIL_WRITES_TO names the file (the last part of the name the run
// opens it by), URLTRAWL_FAIL_WRITES_FROM the creation (1 for the first) from
// which on every write to it fails with ENOSPC.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> creations{0};
constexpr int most_descriptors = 4096;
std::atomic<bool> failing[most_descriptors];

bool names_the_file(const char* path) {
  const char* wanted = std::getenv("URLTRAWL_FAIL_WRITES_TO");
  if (!wanted || !path) return false;
  const char* last = std::strrchr(path, '/');
  return std::strcmp(last ? last + 1 : path, wanted) == 0;
}

void note_open(int fd, const char* path, int flags) {
  if (fd < 0 || fd >= most_descriptors) return;
  bool fails = false;
  if ((flags & O_CREAT) && names_the_file(path)) {
    const char* from = std::getenv("URLTRAWL_FAIL_WRITES_FROM");
    fails = creations.fetch_add(1) + 1 >= (from ? std::atoi(from) : 1);
  }
  failing[fd].store(fails);
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int openat(int folder, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
  const int fd = real(folder, path, flags, mode);
  note_open(fd, path, flags);
  return fd;
}
int openat64(int folder, const char* path, int flags, ...) __attribute__((alias("openat")));

ssize_t write(int fd, const void* bytes, size_t size) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd >= 0 && fd < most_descriptors && failing[fd].load()) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, bytes, size);
}

}  // extern "C"
