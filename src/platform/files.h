// files.h - files by descriptor: open, read, write, seek, truncate, status, remove, mode bits.
//
// Declared here for every system; posix/ implements each call as the one
// system call of the same name (open becomes openat, status fstat or
// fstatat, and so on), win32/ over a table of its own from these descriptor
// numbers to handles (0, 1 and 2 the standard handles), every handle opened
// with read, write and delete sharing, so that a file held open can still be
// removed, and names given as code page 850 bytes.
//
// Every call answers as a POSIX call does: -1 (or false) with errno set on a
// failure, Windows's own failures mapped to errno values, so that the errno
// table of the runtime decides every error number. No call retries after
// EINTR: the runtime's retry_call() does, looking at its marks between.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// ---- Identities and owners ----

// The identity of a file or folder, the same for every descriptor and name
// of it while it exists: device and inode under POSIX, the volume's serial
// number and the file index under Windows.
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const file_identity&) const = default;
};

// The user who owns a file, or the user the process acts as. Under POSIX
// the uid; under Windows the owner's security identifier is not kept, only
// what the run asks of it: the process's own user (process_owner()), the
// system's administrators (system_owner, as root is), or somebody else.
struct file_owner {
  std::uint64_t id = 0;
  bool operator==(const file_owner&) const = default;
};

// root; on Windows SYSTEM and the Administrators group.
inline constexpr file_owner system_owner{0};

// The group of a file, or the group that the process creates files with:
// the gid under POSIX, 0 under Windows (which gives a file no such group).
struct file_group {
  std::uint64_t id = 0;
  bool operator==(const file_group&) const = default;
};

// The effective user and group of the process (geteuid, getegid).
file_owner process_owner();
file_group process_group();

// ---- Opening ----

// How open_file() opens: one of the three accesses, with any of the rest.
enum open_flags : unsigned {
  open_read = 0x0,
  open_write = 0x1,
  open_read_write = 0x2,
  open_access = 0x3,  // the mask of the three above

  open_create = 0x4,           // a missing file is created with `mode` (O_CREAT)
  open_exclusive = 0x8,        // with open_create: a name that exists fails, EEXIST, a link
                               // among them (O_EXCL; CREATE_NEW)
  open_truncate = 0x10,        // an existing file is emptied (O_TRUNC)
  open_no_follow = 0x20,       // a last part that is a link fails, ELOOP (O_NOFOLLOW;
                               // FILE_FLAG_OPEN_REPARSE_POINT opens it as itself)
  open_folder = 0x40,          // only a folder is opened, ENOTDIR otherwise (O_DIRECTORY)
  open_non_blocking = 0x80,    // an open for reading does not wait on a FIFO (O_NONBLOCK)
  open_no_terminal = 0x100,    // a terminal opened does not become the controlling one
                               // (O_NOCTTY)
  open_path_only = 0x200,      // the entry itself, for its status and as a folder to open
                               // below, neither read nor written (O_PATH)
  open_unnamed = 0x400,        // `name` is a folder, and the new file in it has no name
                               // (O_TMPFILE); EOPNOTSUPP where the system has no such files
  open_delete_on_close = 0x800,  // the file goes when its last descriptor is closed, and
                                 // nobody else opens it meanwhile (Windows only:
                                 // FILE_FLAG_DELETE_ON_CLOSE, no sharing; ignored
                                 // under POSIX, where the caller removes the name)
};

constexpr open_flags operator|(open_flags a, open_flags b) {
  return static_cast<open_flags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// As the folder of open_file(), status_at() and remove_at(): a relative
// name is taken in the current folder (AT_FDCWD).
inline constexpr int current_folder = -100;

// Opens `name` in the open folder `folder` (or current_folder; an absolute
// name ignores it) with `flags`; a created file gets `mode` less the
// creation mask. The descriptor is not inherited by programs the run starts
// (O_CLOEXEC). Returns the descriptor, -1 with errno. Windows: a file
// created without a user write bit gets the read-only attribute, and one
// created with no group or other bit an access list of its own that lets
// the process's user alone open it (the bits above say nothing else there).
int open_file(int folder, const char* name, open_flags flags, unsigned mode = 0666);

// Closes `fd`. Returns 0, -1 with errno (EIO: written data was lost; EINTR:
// under Linux the descriptor is freed all the same).
int close_file(int fd);

// A new descriptor of the file open on `fd`, the lowest free one not below
// `lowest` (F_DUPFD_CLOEXEC); -1 with errno.
int duplicate(int fd, int lowest);

// ---- Reading and writing ----

// Reads up to `size` bytes at the file position of `fd`. Returns the
// count (0 at the end of the file), -1 with errno.
long long read(int fd, void* dest, std::size_t size);

// Reads up to `size` bytes at `offset` (pread); the file position stays.
long long read_at(int fd, void* dest, std::size_t size, long long offset);

// Writes up to `size` bytes at the file position of `fd`. Returns the
// count written, -1 with errno.
long long write(int fd, const void* source, std::size_t size);

// Writes up to `size` bytes at `offset` (pwrite); the file position stays.
long long write_at(int fd, const void* source, std::size_t size, long long offset);

// Where seek() counts from.
enum class seek_from {
  start,    // SEEK_SET
  current,  // SEEK_CUR
  end,      // SEEK_END
  data,     // the next byte of data at or after `offset` (SEEK_DATA); ENXIO at the end
  hole,     // the next hole at or after `offset` (SEEK_HOLE); the end counts as one.
            // Windows tells no holes: there the data runs to the end.
};

// Moves the file position of `fd`. Returns the new position, -1 with errno.
long long seek(int fd, long long offset, seek_from from);

// Sets the length of the file open on `fd` to `length` (ftruncate).
int truncate(int fd, long long length);

// ---- Status ----

enum class file_kind { regular, folder, link, fifo, character_device, block_device, socket, other };

// A moment: seconds since 1970 and nanoseconds within the second.
struct file_time {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const file_time&) const = default;
};

// Mode bits, with the values POSIX gives them (the permission bits that
// `mode` below holds).
inline constexpr unsigned mode_set_group = 02000;  // S_ISGID
inline constexpr unsigned mode_user_read = 0400;
inline constexpr unsigned mode_user_write = 0200;
inline constexpr unsigned mode_user_execute = 0100;
inline constexpr unsigned mode_group_read = 040;
inline constexpr unsigned mode_group_write = 020;
inline constexpr unsigned mode_group_execute = 010;
inline constexpr unsigned mode_other_read = 04;
inline constexpr unsigned mode_other_write = 02;
inline constexpr unsigned mode_other_execute = 01;

// What fstat says of a file. Windows keeps no group or other bits (who else
// may open a file is a matter of its access list): a file is 0644, a folder
// 0755, less the write bit for one with the read-only attribute.
struct file_status {
  file_kind kind = file_kind::other;
  std::uint64_t size = 0;        // bytes; 0 for what is no regular file
  std::uint64_t allocated = 0;   // bytes the file takes on the disk (st_blocks * 512)
  file_time modified;            // st_mtim; the last write
  file_time changed;             // st_ctim; the last change of data or status
  file_identity identity;
  file_owner owner;
  file_group group;
  unsigned mode = 0;             // the bits 07777
  std::uint64_t links = 0;       // names of the file (st_nlink)
  std::uint64_t special_device = 0;  // which device a device file is (st_rdev)
};

// The status of the file open on `fd` (fstat). Returns 0, -1 with errno.
int status_of(int fd, file_status& status);

// The status of `name` in the open folder `folder` (or current_folder):
// with `follow`, of what a link there leads to (fstatat; stat), without it
// of the entry itself (AT_SYMLINK_NOFOLLOW; lstat).
int status_at(int folder, const char* name, file_status& status, bool follow);

// ---- Copying ----

// Makes the empty file open on `destination` share the blocks of the file
// open on `source`, as that is now (a reflink: FICLONE). Returns 0, -1 with
// errno: EOPNOTSUPP, ENOTTY, EINVAL or EXDEV where the file systems cannot
// (always on Windows).
int clone_file(int destination, int source);

// Copies up to `size` bytes of `source` from `source_offset` to
// `destination` at `destination_offset` within the system, without passing
// them through the process (copy_file_range); the file positions stay.
// Returns the count (0 at the end of the source), -1 with errno: EXDEV,
// EINVAL, ENOSYS, EOPNOTSUPP or EBADF where the system cannot do it for
// these files (ENOSYS always on Windows, where the caller reads and writes).
long long copy_range(int source, long long source_offset, int destination,
                     long long destination_offset, std::size_t size);

// Whether `error` says that a write found no room: a full disk, a quota
// (EDQUOT, where the system has one) or the file size limit (EFBIG).
bool is_no_room(int error);

// The name that opens the null device: "/dev/null"; "NUL" on Windows.
const char* null_device_name();

// ---- Changes ----

// Removes the file `name` from the open folder `folder` (or
// current_folder); a folder is not removed (unlinkat). A file held open
// goes on being read and written through its descriptors.
int remove_at(int folder, const char* name);

// Sets the mode bits of the file open on `fd` (fchmod). Windows keeps only
// whether the user may write: mode_user_write clear makes it read-only.
int change_mode(int fd, unsigned mode);

// Makes the folder `name` in the open folder `folder` (or current_folder)
// with `mode` less the creation mask (mkdirat); on Windows with an access
// list of its own for a mode without group or other bits, as open_file().
int make_folder(int folder, const char* name, unsigned mode);

// What check_access() asks.
enum class access_wanted { write, execute };

// Whether the process, by its effective ids, may write or execute `name`
// in the open folder `folder` (or current_folder) (faccessat with
// AT_EACCESS): 0, -1 with errno (EACCES, EROFS, ENOENT, ...). Windows says
// no more than that the name exists, and for a write that it is not
// read-only.
int check_access(int folder, const char* name, access_wanted wanted);

// Takes a write lock on the whole of the file open on `fd`, without waiting
// (LockFileEx; under POSIX a lock of the open file description on its first
// byte and one of the process on the rest): 0. Where another process holds
// it, -1 with errno EAGAIN, and `holder` its process id, 0 where the system
// does not say (Windows, or a holder that closed another descriptor of the
// file), -1 when it let go meanwhile (try again). Another errno where the
// file system keeps no locks (ENOLCK, EOPNOTSUPP, EINVAL). The lock lasts
// until `fd` is closed or the process ends; closing another descriptor of
// the file does not let it go (under POSIX only the process's part, which
// names the holder).
int lock_whole_file(int fd, long long& holder);

// Gives the calling thread a descriptor table of its own that holds the
// three standard descriptors and nothing else (close_range with
// CLOSE_RANGE_UNSHARE). What the thread opens from then on is its own, and
// opening and closing no longer waits for the other threads' table; it
// must not be handed to another thread, nor a descriptor of theirs used
// here. Returns whether the thread has a table of its own; where the system
// cannot give one (kernels before 5.9, Windows) it goes on with the
// process's, and nothing changed.
bool take_own_descriptor_table();

// ---- Limits and room ----

// How many descriptors the process may hold open (RLIMIT_NOFILE); UINT64_MAX
// where nothing limits them (Windows) or the limit cannot be asked.
std::uint64_t descriptor_limit();

// The longest file this process may write (RLIMIT_FSIZE): UINT64_MAX
// without a limit (always on Windows), 0 where the limit cannot be asked.
std::uint64_t longest_writable_file();

// Waits until the non-blocking descriptor `fd` takes bytes again (poll for
// POLLOUT). Returns 0, -1 with errno (EINTR when a signal came). At once on
// Windows, where no descriptor is non-blocking.
int wait_until_writable(int fd);

// Whether `error` says that a disk, or the user's quota on it, is full
// (ENOSPC, EDQUOT; Windows's full quota arrives as ENOSPC).
bool disk_full(int error);

// The room on a file system: the bytes free to the process and its block.
struct disk_space {
  std::uint64_t free_bytes = 0;
  std::uint64_t block = 0;
};

// The room on the file system of the file or folder open on `fd`, or of
// the current folder for current_folder (fstatvfs, statvfs;
// GetDiskFreeSpaceExW, the quota counted). Returns 0, -1 with errno.
int disk_space_of(int fd, disk_space& space);

// Sets the process's creation mask to `mask` and returns the one before
// (umask): the bits a created file does not get of its `mode`.
unsigned exchange_creation_mask(unsigned mask);

}  // namespace platform
