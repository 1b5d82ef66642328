// files.cpp - the POSIX files: each call the one system call of its name.
#include "platform/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

static_assert(current_folder == AT_FDCWD);
static_assert(mode_set_group == S_ISGID && mode_user_read == S_IRUSR &&
              mode_user_write == S_IWUSR && mode_user_execute == S_IXUSR &&
              mode_group_read == S_IRGRP && mode_group_write == S_IWGRP &&
              mode_group_execute == S_IXGRP && mode_other_read == S_IROTH &&
              mode_other_write == S_IWOTH && mode_other_execute == S_IXOTH);

namespace {

int system_flags(open_flags flags) {
  static constexpr int accesses[] = {O_RDONLY, O_WRONLY, O_RDWR, O_RDWR};
  int result = accesses[flags & open_access] | O_CLOEXEC;
  if ((flags & open_create) != 0) result |= O_CREAT;
  if ((flags & open_exclusive) != 0) result |= O_EXCL;
  if ((flags & open_truncate) != 0) result |= O_TRUNC;
  if ((flags & open_no_follow) != 0) result |= O_NOFOLLOW;
  if ((flags & open_folder) != 0) result |= O_DIRECTORY;
  if ((flags & open_non_blocking) != 0) result |= O_NONBLOCK;
  if ((flags & open_no_terminal) != 0) result |= O_NOCTTY;
  if ((flags & open_path_only) != 0) result |= O_PATH;
  if ((flags & open_unnamed) != 0) result |= O_TMPFILE;
  return result;
}

file_kind kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return file_kind::regular;
    case S_IFDIR: return file_kind::folder;
    case S_IFLNK: return file_kind::link;
    case S_IFIFO: return file_kind::fifo;
    case S_IFCHR: return file_kind::character_device;
    case S_IFBLK: return file_kind::block_device;
    case S_IFSOCK: return file_kind::socket;
    default: return file_kind::other;
  }
}

void fill(const struct stat& from, file_status& status) {
  status.kind = kind_of(from.st_mode);
  status.size = from.st_size > 0 ? static_cast<std::uint64_t>(from.st_size) : 0;
  status.allocated = static_cast<std::uint64_t>(from.st_blocks) * 512;
  status.modified = {from.st_mtim.tv_sec, from.st_mtim.tv_nsec};
  status.changed = {from.st_ctim.tv_sec, from.st_ctim.tv_nsec};
  status.identity = {static_cast<std::uint64_t>(from.st_dev), static_cast<std::uint64_t>(from.st_ino)};
  status.owner = {from.st_uid};
  status.group = {from.st_gid};
  status.mode = from.st_mode & 07777;
  status.links = from.st_nlink;
  status.special_device = from.st_rdev;
}

}  // namespace

file_owner process_owner() {
  return {::geteuid()};
}

file_group process_group() {
  return {::getegid()};
}

int open_file(int folder, const char* name, open_flags flags, unsigned mode) {
  return ::openat(folder, name, system_flags(flags), static_cast<mode_t>(mode));
}

int close_file(int fd) {
  return ::close(fd);
}

int duplicate(int fd, int lowest) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
}

long long read(int fd, void* dest, std::size_t size) {
  return ::read(fd, dest, size);
}

long long read_at(int fd, void* dest, std::size_t size, long long offset) {
  return ::pread(fd, dest, size, static_cast<off_t>(offset));
}

long long write(int fd, const void* source, std::size_t size) {
  return ::write(fd, source, size);
}

long long write_at(int fd, const void* source, std::size_t size, long long offset) {
  return ::pwrite(fd, source, size, static_cast<off_t>(offset));
}

long long seek(int fd, long long offset, seek_from from) {
  static constexpr int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END, SEEK_DATA, SEEK_HOLE};
  return ::lseek(fd, static_cast<off_t>(offset), whence[static_cast<int>(from)]);
}

int truncate(int fd, long long length) {
  return ::ftruncate(fd, static_cast<off_t>(length));
}

int status_of(int fd, file_status& status) {
  struct stat from;
  if (::fstat(fd, &from) != 0) return -1;
  fill(from, status);
  return 0;
}

int status_at(int folder, const char* name, file_status& status, bool follow) {
  struct stat from;
  if (::fstatat(folder, name, &from, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return -1;
  fill(from, status);
  return 0;
}

int clone_file(int destination, int source) {
  return ::ioctl(destination, FICLONE, source);
}

long long copy_range(int source, long long source_offset, int destination,
                     long long destination_offset, std::size_t size) {
  loff_t from = source_offset, to = destination_offset;
  return ::copy_file_range(source, &from, destination, &to, size, 0);
}

bool is_no_room(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

const char* null_device_name() {
  return "/dev/null";
}

int remove_at(int folder, const char* name) {
  return ::unlinkat(folder, name, 0);
}

int change_mode(int fd, unsigned mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode));
}

int make_folder(int folder, const char* name, unsigned mode) {
  return ::mkdirat(folder, name, static_cast<mode_t>(mode));
}

int check_access(int folder, const char* name, access_wanted wanted) {
  return ::faccessat(folder, name, wanted == access_wanted::write ? W_OK : X_OK, AT_EACCESS);
}

int lock_whole_file(int fd, long long& holder) {
  // The lock that keeps other runs out is one of the open file description
  // (F_OFD_SETLK) on the first byte: only the close of this very
  // descriptor lets it go. A process's lock would go with the close of any
  // descriptor of the file in the process, such as a copy of the lock file
  // the run examines. A process's lock on the rest of the file names the
  // run to the next one that asks (a description's lock names no process).
  // It is taken first, so that an older run, which asks for the whole file
  // that way, finds it before the other and is refused with the process.
  struct flock rest {};
  rest.l_type = F_WRLCK;
  rest.l_whence = SEEK_SET;
  rest.l_start = 1;
  const auto held_by_another = [&] {
    holder = ::fcntl(fd, F_GETLK, &rest) == 0 && rest.l_type != F_UNLCK ? rest.l_pid : -1;
    errno = EAGAIN;
    return -1;
  };
  if (::fcntl(fd, F_SETLK, &rest) != 0)
    return errno == EAGAIN || errno == EACCES ? held_by_another() : -1;
  struct flock first_byte {};
  first_byte.l_type = F_WRLCK;
  first_byte.l_whence = SEEK_SET;
  first_byte.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &first_byte) == 0) return 0;
  const int error = errno;
  if (error != EAGAIN && error != EACCES) {
    // A kernel before 3.15, or a file system that keeps the process's locks
    // only: the process's lock on the whole file, as before.
    rest.l_start = 0;
    return ::fcntl(fd, F_SETLK, &rest);
  }
  rest.l_type = F_UNLCK;
  (void)::fcntl(fd, F_SETLK, &rest);
  // Held by a run that closed another descriptor of the file, which let its
  // process's part go: its process is not known; -1 when it let go meanwhile.
  holder = ::fcntl(fd, F_OFD_GETLK, &first_byte) == 0 && first_byte.l_type == F_UNLCK ? -1 : 0;
  errno = EAGAIN;
  return -1;
}

bool take_own_descriptor_table() {
  return ::close_range(3, ~0U, CLOSE_RANGE_UNSHARE) == 0;
}

std::uint64_t descriptor_limit() {
  struct rlimit descriptors {};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
    return UINT64_MAX;
  return static_cast<std::uint64_t>(descriptors.rlim_cur);
}

std::uint64_t longest_writable_file() {
  struct rlimit file_size {};
  if (::getrlimit(RLIMIT_FSIZE, &file_size) != 0) return 0;
  return file_size.rlim_cur == RLIM_INFINITY ? UINT64_MAX
                                             : static_cast<std::uint64_t>(file_size.rlim_cur);
}

int wait_until_writable(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  return ::poll(&ready, 1, -1) < 0 ? -1 : 0;
}

bool disk_full(int error) {
  return error == ENOSPC || error == EDQUOT;
}

int disk_space_of(int fd, disk_space& space) {
  struct statvfs disk {};
  if ((fd == AT_FDCWD ? ::statvfs(".", &disk) : ::fstatvfs(fd, &disk)) != 0) return -1;
  space.block = disk.f_frsize ? disk.f_frsize : disk.f_bsize;
  space.free_bytes = static_cast<std::uint64_t>(disk.f_bavail) * space.block;
  return 0;
}

unsigned exchange_creation_mask(unsigned mask) {
  return static_cast<unsigned>(::umask(static_cast<mode_t>(mask)));
}

}  // namespace platform
