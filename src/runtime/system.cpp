// system.cpp - owned descriptors, write_all, reads at an offset and room on a disk.
//
// Notes: the marks and the retry after EINTR are in marks.cpp and
// platform/marks.h, the memory hints in platform/memory.h, memory freed in
// the background and the process's end in memory.cpp.
#include "runtime/system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "runtime/errors.h"
#include "runtime/helper_pool.h"

namespace runtime {

// ---- Owned descriptors ----

owned_fd& owned_fd::operator=(owned_fd&& other) noexcept {
  if (this != &other) {
    close();
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

owned_fd::~owned_fd() {
  close();
}

int owned_fd::close() {
  if (fd < 0) return 0;
  const int result = ::close(std::exchange(fd, -1));
  if (result == 0 || errno == EINTR) return 0;
  return errno;
}

namespace {

// How many descriptors threads of close_in_background are closing still.
std::atomic<unsigned> closes_pending{0};

}  // namespace

void close_in_background(owned_fd fd) {
  if (!fd || address_space_limited()) return;
  // The descriptor stays taken until the thread closes it: only where many
  // more may be opened than the run ever holds at once.
  constexpr rlim_t descriptors_to_spare = 256;
  struct rlimit descriptors {};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 ||
      static_cast<rlim_t>(fd.get()) + descriptors_to_spare > descriptors.rlim_cur)
    return;
  closes_pending.fetch_add(1);
  std::thread closer = start_helper([held = fd.get()] {
    ::close(held);
    closes_pending.fetch_sub(1);
    closes_pending.notify_all();
  });
  if (!closer.joinable()) {
    closes_pending.fetch_sub(1);
    return;  // closed here
  }
  fd.release();
  closer.detach();
}

bool freed_in_background(int error) {
  if (error != ENOSPC && error != EDQUOT && error != EMFILE && error != ENFILE) return false;
  unsigned pending = closes_pending.load();
  if (pending == 0) return false;
  while (pending != 0) {
    closes_pending.wait(pending);
    pending = closes_pending.load();
  }
  return true;
}

namespace {
const unsigned process_creation_mask = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<unsigned>(mask);
}();
}  // namespace

unsigned creation_mask() {
  return process_creation_mask;
}

owned_fd open_file(const char* path, int flags, unsigned mode) {
  for (;;) {
    owned_fd opened(retry_call([&] { return ::open(path, flags | O_CLOEXEC, mode); }));
    if (opened || !freed_in_background(errno)) return opened;
  }
}

owned_fd create_scratch_file(int& error) {
  constexpr unsigned owner_only = 0600;
  // A file without a name in the current folder: no other process can open
  // it, and it goes with its descriptor.
  owned_fd file = open_file(".", O_TMPFILE | O_RDWR | O_EXCL, owner_only);
  if (file) return file;
  error = errno;
  if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) return owned_fd();
  // A file system without such files: a name of its own, created where no
  // entry stands (never through a planted link) and removed at once.
  static std::atomic<unsigned> made{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec clock{};
    ::clock_gettime(CLOCK_MONOTONIC, &clock);
    char name[64];
    std::snprintf(name, sizeof name, "URLTRAWL.%ld-%u-%lx.tmp", static_cast<long>(::getpid()),
                  made.fetch_add(1), static_cast<unsigned long>(clock.tv_nsec));
    file = open_file(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, owner_only);
    if (file) {
      (void)::unlink(name);
      return file;
    }
    error = errno;
    if (error != EEXIST) return owned_fd();
  }
  return owned_fd();
}

// ---- Writing and reading ----

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = retry_call([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written == 0) return ENOSPC;
    if (freed_in_background(errno)) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // A non-blocking descriptor: wait until it takes bytes again.
    pollfd ready{fd, POLLOUT, 0};
    if (retry_call([&] { return ::poll(&ready, 1, -1); }) < 0) return errno;
  }
  return 0;
}

bool room_for(disk_room& room, int fd, std::uint64_t wanted) {
  constexpr long kept_ms = 10;
  timespec clock{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &clock);
  const long now = clock.tv_sec * 1000 + clock.tv_nsec / 1000000;
  if (room.known && now - room.asked_ms < kept_ms && room.bytes >= wanted) return true;
  room.known = false;
  struct statvfs disk {};
  if ((fd == AT_FDCWD ? ::statvfs(".", &disk) : ::fstatvfs(fd, &disk)) != 0) return false;
  room.block = disk.f_frsize ? disk.f_frsize : disk.f_bsize;
  room.bytes = static_cast<std::uint64_t>(disk.f_bavail) * room.block;
  room.asked_ms = now;
  room.known = true;
  return room.bytes >= wanted + room.block;
}

void claim_room(disk_room& room, std::uint64_t bytes) {
  room.bytes -= std::min(room.bytes, bytes);
}

std::uint64_t longest_writable_file() {
  struct rlimit file_size {};
  if (::getrlimit(RLIMIT_FSIZE, &file_size) != 0) return 0;
  return file_size.rlim_cur == RLIM_INFINITY ? UINT64_MAX
                                             : static_cast<std::uint64_t>(file_size.rlim_cur);
}

bool current_folder_writable() {
  // The effective ids, as a create uses them; ACLs count.
  if (::faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) == 0) return true;
  return errno != EACCES && errno != EPERM && errno != EROFS;
}

long long read_all_at(int fd, long long offset, char* dest, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    const ssize_t count = retry_call([&] {
      return ::pread(fd, dest + total, size - total,
                     static_cast<off_t>(offset + static_cast<long long>(total)));
    });
    if (count < 0) return -1;
    if (count == 0) break;
    total += static_cast<std::size_t>(count);
  }
  return static_cast<long long>(total);
}

}  // namespace runtime
