// copy.cpp - the copy command: one file onto another, the bytes moved in the kernel.
//
// Notes: where the source cannot be copied (missing, a directory, not a
// regular file, unreadable, a read failure or a break part-way), the
// destination is cut to nothing, so that what it held before is never taken
// for the source's content. Source and destination that are one file (same
// device and inode) are left as they are. The source is opened with
// O_NONBLOCK and looked at before a byte is read, so a FIFO never blocks.
// The bytes go by reflink (FICLONE) where the file system shares blocks,
// else by copy_file_range() in chunks, else by pread() and pwrite(); the
// latter two write over the destination from its start and cut off what is
// left beyond the new end.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/file_names.h"
#include "runtime/termination.h"
#include "shell/commands.h"
#include "shell/shell.h"

namespace shell {

namespace {

constexpr std::size_t kernel_chunk = std::size_t{16} << 20;
constexpr std::size_t fallback_buffer_size = std::size_t{1} << 20;

// An open file descriptor, closed when this ends.
struct owned_fd {
  int fd = -1;
  explicit owned_fd(int f) : fd(f) {}
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  ~owned_fd() {
    if (fd >= 0) ::close(fd);
  }
};

// How a copy of the bytes ended.
enum class transfer { done, read_failed, write_failed, broken, unsupported };

std::string reason_for_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return "Datei nicht gefunden";
    case EACCES:
    case EPERM:
      return "Zugriff verweigert";
    case EISDIR:
      return "ist ein Verzeichnis";
    default:
      return "Datei kann nicht gelesen werden";
  }
}

std::string write_reason(int error) {
  if (error == ENOSPC || error == EDQUOT || error == EFBIG) return "Datentr\x84ger voll";
  return "Schreibfehler";
}

// Reflinks are tried until the file system first says it has none.
bool reflink_unsupported = false;

// The copy functions below write the source from offset 0 over what the
// destination holds and leave the errno of a failure in `error`; `copied`
// counts the bytes written. Overwriting in place, and cutting the rest off
// afterwards, spares the file system freeing and allocating every block again.
transfer copy_in_kernel(int source, int destination, std::uint64_t expected, std::uint64_t& copied,
                        int& error) {
  for (;;) {
    if (runtime::take_command_break()) return transfer::broken;
    loff_t source_offset = static_cast<loff_t>(copied);
    loff_t destination_offset = static_cast<loff_t>(copied);
    const ssize_t moved = ::copy_file_range(source, &source_offset, destination,
                                            &destination_offset, kernel_chunk, 0);
    if (moved > 0) {
      copied += static_cast<std::uint64_t>(moved);
      // The size taken at the start is the copy's; no call is spent to find the end.
      if (expected != 0 && copied >= expected) return transfer::done;
      continue;
    }
    if (moved == 0) return transfer::done;
    error = errno;
    if (error == EINTR) continue;
    // Nothing moved yet and the kernel cannot do it for this pair: read and write instead.
    if (copied == 0 && (error == EXDEV || error == EINVAL || error == ENOSYS ||
                        error == EOPNOTSUPP || error == EBADF))
      return transfer::unsupported;
    return (error == ENOSPC || error == EDQUOT || error == EFBIG) ? transfer::write_failed
                                                                  : transfer::read_failed;
  }
}

transfer copy_by_reading(int source, int destination, std::uint64_t& copied, int& error) {
  const std::unique_ptr<char[]> buffer(new char[fallback_buffer_size]);
  for (;;) {
    if (runtime::take_command_break()) return transfer::broken;
    const ssize_t got =
        ::pread(source, buffer.get(), fallback_buffer_size, static_cast<off_t>(copied));
    if (got == 0) return transfer::done;
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return transfer::read_failed;
    }
    std::string_view rest(buffer.get(), static_cast<std::size_t>(got));
    while (!rest.empty()) {
      const ssize_t written =
          ::pwrite(destination, rest.data(), rest.size(), static_cast<off_t>(copied));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        error = written < 0 ? errno : ENOSPC;
        return transfer::write_failed;
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
      copied += static_cast<std::uint64_t>(written);
    }
  }
}

transfer copy_bytes(int source, int destination, const struct stat& source_status,
                    const struct stat& destination_status, int& error) {
  if (!reflink_unsupported) {
    if (::ioctl(destination, FICLONE, source) == 0) return transfer::done;
    if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL || errno == EXDEV)
      reflink_unsupported = true;
  }
  const auto expected = static_cast<std::uint64_t>(source_status.st_size);
  std::uint64_t copied = 0;
  transfer result = copy_in_kernel(source, destination, expected, copied, error);
  // Some files (those of /proc, for instance) say they are empty to
  // copy_file_range(); read() gets their bytes.
  if (result == transfer::done && copied == 0) result = transfer::unsupported;
  if (result == transfer::unsupported) {
    copied = 0;
    result = copy_by_reading(source, destination, copied, error);
  }
  if (result == transfer::done && static_cast<std::uint64_t>(destination_status.st_size) > copied &&
      ::ftruncate(destination, static_cast<off_t>(copied)) != 0) {
    error = errno;
    return transfer::write_failed;
  }
  return result;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Cuts a regular destination to nothing (other files, such as the null device, have no length).
void empty_destination(int destination, const struct stat& status) {
  if (S_ISREG(status.st_mode)) (void)!::ftruncate(destination, 0);
}

int fail(int destination, const struct stat& status, const std::string& source_name,
         const std::string& reason) {
  empty_destination(destination, status);
  shell_message("Datei kann nicht kopiert werden: " + source_name + " (" + reason + ")");
  (void)write_output("        0 Datei(en) kopiert\r\n");
  return 1;
}

int succeed() {
  (void)write_output("        1 Datei(en) kopiert\r\n");
  return 0;
}

}  // namespace

int copy_command(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) {
    shell_message("Ung\x81ltige Anzahl von Parametern f\x81r copy");
    return 1;
  }
  const std::string& source_name = arguments[0];
  const std::string& destination_name = arguments[1];
  const std::string destination_path = path_for_name(destination_name);
  // The source is opened as spelled and looked up only when that is missing:
  // a listed name usually is spelled right, and one lookup per file is saved.
  std::string source_path;
  const int source_flags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  owned_fd source(
      is_null_device(source_name)
          ? ::open((source_path = path_for_name(source_name)).c_str(), O_RDONLY | source_flags)
          : runtime::open_existing(source_name, source_flags, source_path));
  const int open_error = errno;
  owned_fd destination(::open(destination_path.c_str(),
                              O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
  struct stat destination_status;
  if (destination.fd < 0 || ::fstat(destination.fd, &destination_status) != 0) {
    shell_message("Zieldatei kann nicht angelegt werden: " + destination_name);
    return 1;
  }
  // O_NONBLOCK means nothing to a regular file; anything else must not be left without waits.
  if (!S_ISREG(destination_status.st_mode))
    ::fcntl(destination.fd, F_SETFL, ::fcntl(destination.fd, F_GETFL) & ~O_NONBLOCK);

  struct stat source_status;
  if (source.fd < 0) {
    // An unreadable source may still be the destination itself.
    if (::stat(source_path.c_str(), &source_status) == 0 &&
        same_file(source_status, destination_status))
      return succeed();
    return fail(destination.fd, destination_status, source_name, reason_for_errno(open_error));
  }
  if (::fstat(source.fd, &source_status) != 0)
    return fail(destination.fd, destination_status, source_name, reason_for_errno(errno));
  if (same_file(source_status, destination_status)) return succeed();
  if (S_ISDIR(source_status.st_mode))
    return fail(destination.fd, destination_status, source_name, "ist ein Verzeichnis");
  if (!S_ISREG(source_status.st_mode))
    return fail(destination.fd, destination_status, source_name, "keine normale Datei");

  int error = 0;
  switch (copy_bytes(source.fd, destination.fd, source_status, destination_status, error)) {
    case transfer::done:
      return succeed();
    case transfer::broken:
      return fail(destination.fd, destination_status, source_name, "Kopieren abgebrochen");
    case transfer::write_failed:
      return fail(destination.fd, destination_status, source_name, write_reason(error));
    default:
      return fail(destination.fd, destination_status, source_name,
                  "Datei kann nicht gelesen werden");
  }
}

}  // namespace shell
