// fail_writes.cpp - test support, loaded with LD_PRELOAD into a run: writes to one work file fail
// as on a full disk, from its Nth creation on, where no check of the run's own could foresee it.
//
// URLTRAWL_FAIL_WRITES_TO names the file (the last part of the name the run
// opens it by), URLTRAWL_FAIL_WRITES_FROM the creation (1 for the first) from
// which on every write to it fails with ENOSPC: write, pwrite and
// copy_file_range. With URLTRAWL_SLOW_WRITES_MS set, those writes wait that
// many milliseconds each and then succeed instead. With
// URLTRAWL_BREAK_AFTER_WRITE_OF set, the first write whose bytes hold that
// text is followed by a SIGINT to the run, as a Ctrl+C just then.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

// Whether a write to `fd` fails (errno set); a slowed one waits first and goes on.
bool refused(int fd) {
  if (fd < 0 || fd >= most_descriptors || !failing[fd].load()) return false;
  if (const char* slow = std::getenv("URLTRAWL_SLOW_WRITES_MS")) {
    const long ms = std::atol(slow);
    timespec pause{ms / 1000, (ms % 1000) * 1000000};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    return false;
  }
  errno = ENOSPC;
  return true;
}

// Sends the run a SIGINT after the first write of the text that
// URLTRAWL_BREAK_AFTER_WRITE_OF names.
std::atomic<bool> break_sent{false};
void break_after(const void* bytes, size_t size) {
  const char* wanted = std::getenv("URLTRAWL_BREAK_AFTER_WRITE_OF");
  if (!wanted || !*wanted || break_sent.load()) return;
  if (std::string_view(static_cast<const char*>(bytes), size).find(wanted) == std::string_view::npos)
    return;
  if (!break_sent.exchange(true)) ::kill(::getpid(), SIGINT);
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
  if (refused(fd)) return -1;
  const ssize_t written = real(fd, bytes, size);
  break_after(bytes, size);
  return written;
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (refused(fd)) return -1;
  return real(fd, bytes, size, offset);
}
ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t offset)
    __attribute__((alias("pwrite")));

ssize_t copy_file_range(int from, off_t* from_offset, int to, off_t* to_offset, size_t size,
                        unsigned flags) {
  static const auto real =
      next<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
  if (refused(to)) return -1;
  return real(from, from_offset, to, to_offset, size, flags);
}

}  // extern "C"
