// system.cpp - owned descriptors, write_all, reads at an offset and room on a disk.
//
// Notes: the marks and the retry after EINTR are in marks.cpp and
// platform/marks.h, the memory hints in platform/memory.h, memory freed in
// the background and the process's end in memory.cpp.
#include "runtime/system.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/random_bytes.h"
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
  const int result = platform::close_file(std::exchange(fd, -1));
  if (result == 0 || errno == EINTR) return 0;
  return errno;
}

namespace {

// How many descriptors threads of close_in_background are closing still.
std::atomic<unsigned> closes_pending{0};

}  // namespace

void close_in_background(owned_fd fd) {
  // Under a limit of the address space only where its room has a stack for it.
  if (!fd || (address_space_limited() && helper_threads(2) < 2)) return;
  // The descriptor stays taken until the thread closes it: only where many
  // more may be opened than the run ever holds at once.
  constexpr std::uint64_t descriptors_to_spare = 256;
  const std::uint64_t descriptors = platform::descriptor_limit();
  if (descriptors < descriptors_to_spare ||
      static_cast<std::uint64_t>(fd.get()) > descriptors - descriptors_to_spare)
    return;
  closes_pending.fetch_add(1);
  std::thread closer = start_helper([held = fd.get()] {
    (void)platform::close_file(held);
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
  if (!platform::disk_full(error) && error != EMFILE && error != ENFILE) return false;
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
  const unsigned mask = platform::exchange_creation_mask(0);
  platform::exchange_creation_mask(mask);
  return mask;
}();
}  // namespace

unsigned creation_mask() {
  return process_creation_mask;
}

owned_fd open_file(const char* path, platform::open_flags flags, unsigned mode) {
  for (;;) {
    owned_fd opened(
        retry_call([&] { return platform::open_file(platform::current_folder, path, flags, mode); }));
    if (opened || !freed_in_background(errno)) return opened;
  }
}

owned_fd create_scratch_file(int& error) {
  constexpr unsigned owner_only = 0600;
  // A file without a name in the current folder: no other process can open
  // it, and it goes with its descriptor.
  owned_fd file = open_file(".", platform::open_unnamed | platform::open_read_write |
                                      platform::open_exclusive,
                            owner_only);
  if (file) return file;
  error = errno;
  if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) return owned_fd();
  // A file system without such files: a name of its own, created where no
  // entry stands (never through a planted link) and removed at once; on
  // Windows the system deletes it at the close, and the removal here fails
  // on the file that shares nothing. The name's random part keeps another
  // user from planting every name that the run tries.
  static std::atomic<unsigned> made{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long long unguessable = 0;
    platform::random_bytes(reinterpret_cast<unsigned char*>(&unguessable), sizeof unguessable);
    char name[80];
    std::snprintf(name, sizeof name, "URLTRAWL.%lu-%u-%llx.tmp", platform::process_id(),
                  made.fetch_add(1), unguessable);
    file = open_file(name,
                     platform::open_read_write | platform::open_create | platform::open_exclusive |
                         platform::open_no_follow | platform::open_delete_on_close,
                     owner_only);
    if (file) {
      (void)platform::remove_at(platform::current_folder, name);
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
    const long long written =
        retry_call([&] { return platform::write(fd, bytes.data(), bytes.size()); });
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written == 0) return ENOSPC;
    if (freed_in_background(errno)) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // A non-blocking descriptor: wait until it takes bytes again.
    if (retry_call([&] { return platform::wait_until_writable(fd); }) < 0) return errno;
  }
  return 0;
}

bool room_for(disk_room& room, int fd, std::uint64_t wanted) {
  constexpr long kept_ms = 10;
  const long now = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
  if (room.known && now - room.asked_ms < kept_ms && room.bytes >= wanted) return true;
  room.known = false;
  platform::disk_space disk;
  if (platform::disk_space_of(fd, disk) != 0) return false;
  room.block = disk.block;
  room.bytes = disk.free_bytes;
  room.asked_ms = now;
  room.known = true;
  return room.bytes >= wanted + room.block;
}

void claim_room(disk_room& room, std::uint64_t bytes) {
  room.bytes -= std::min(room.bytes, bytes);
}

bool current_folder_writable() {
  // The effective ids, as a create uses them; ACLs count.
  if (platform::check_access(platform::current_folder, ".", platform::access_wanted::write) == 0)
    return true;
  return errno != EACCES && errno != EPERM && errno != EROFS;
}

long long read_all_at(int fd, long long offset, char* dest, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    const long long count = retry_call([&] {
      return platform::read_at(fd, dest + total, size - total,
                               offset + static_cast<long long>(total));
    });
    if (count < 0) return -1;
    if (count == 0) break;
    total += static_cast<std::size_t>(count);
  }
  return static_cast<long long>(total);
}

}  // namespace runtime
