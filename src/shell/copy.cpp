// copy.cpp - the copy command: one file onto another, the bytes moved in the kernel.
//
// Notes: where the source cannot be copied (missing, a directory, not a
// regular file, unreadable, a read failure or a break part-way), the
// destination is cut to nothing, so that what it held before is never taken
// for the source's content. Source and destination that are one file (same
// device and inode) are left as they are. The source is opened with
// O_NONBLOCK and looked at before a byte is read, so a FIFO never blocks.
// A source that the last dir listed is taken as listed (take_listed_file),
// so that names which differ only in letter case each reach their own file.
// The copy gets no more permission than its source has, set before the first
// byte is written, and takes at most the size the source had when the copy
// began: a file that grows meanwhile, or a pseudo-file of /proc that says it
// is empty and reads without end, cannot fill the disk.
// The bytes go by reflink (FICLONE) where the file system shares blocks,
// else by copy_file_range() in chunks, else by pread() and pwrite(); the
// latter two write over the destination from its start and cut off what is
// left beyond the new end.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/errors.h"
#include "runtime/file_names.h"
#include "runtime/system.h"
#include "runtime/termination.h"
#include "shell/commands.h"
#include "shell/shell.h"

namespace shell {

namespace {

constexpr std::size_t kernel_chunk = std::size_t{16} << 20;
constexpr std::size_t fallback_buffer_size = std::size_t{1} << 20;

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
transfer copy_in_kernel(int source, int destination, std::uint64_t size, std::uint64_t& copied,
                        int& error) {
  while (copied < size) {
    if (break_arrived()) return transfer::broken;
    loff_t source_offset = static_cast<loff_t>(copied);
    loff_t destination_offset = static_cast<loff_t>(copied);
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(kernel_chunk, size - copied));
    const ssize_t moved = runtime::retry_call([&] {
      return ::copy_file_range(source, &source_offset, destination, &destination_offset, chunk, 0);
    });
    if (moved > 0) {
      copied += static_cast<std::uint64_t>(moved);
      continue;
    }
    if (moved == 0) return transfer::done;  // the source became shorter
    error = errno;
    // Nothing moved yet and the kernel cannot do it for this pair: read and write instead.
    if (copied == 0 && (error == EXDEV || error == EINVAL || error == ENOSYS ||
                        error == EOPNOTSUPP || error == EBADF))
      return transfer::unsupported;
    return (error == ENOSPC || error == EDQUOT || error == EFBIG) ? transfer::write_failed
                                                                  : transfer::read_failed;
  }
  return transfer::done;
}

transfer copy_by_reading(int source, int destination, std::uint64_t size, std::uint64_t& copied,
                         int& error) {
  const std::unique_ptr<char[]> buffer(new char[fallback_buffer_size]);
  while (copied < size) {
    if (break_arrived()) return transfer::broken;
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(fallback_buffer_size, size - copied));
    const ssize_t got = runtime::retry_call(
        [&] { return ::pread(source, buffer.get(), wanted, static_cast<off_t>(copied)); });
    if (got == 0) return transfer::done;
    if (got < 0) {
      error = errno;
      return transfer::read_failed;
    }
    std::string_view rest(buffer.get(), static_cast<std::size_t>(got));
    while (!rest.empty()) {
      const ssize_t written = runtime::retry_call([&] {
        return ::pwrite(destination, rest.data(), rest.size(), static_cast<off_t>(copied));
      });
      if (written <= 0) {
        error = written < 0 ? errno : ENOSPC;
        return transfer::write_failed;
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
      copied += static_cast<std::uint64_t>(written);
    }
  }
  return transfer::done;
}

// Copies at most `size` bytes (the source's size when the copy began) and
// cuts the destination to what was copied.
transfer copy_bytes(int source, int destination, std::uint64_t size,
                    const struct stat& destination_status, int& error) {
  std::uint64_t copied = 0;
  transfer result = transfer::unsupported;
  if (!reflink_unsupported) {
    if (::ioctl(destination, FICLONE, source) == 0) {
      // The clone took the source as it is now, which may be longer.
      struct stat cloned;
      if (::fstat(destination, &cloned) != 0) {
        error = errno;
        return transfer::write_failed;
      }
      copied = std::min(size, static_cast<std::uint64_t>(cloned.st_size));
      if (static_cast<std::uint64_t>(cloned.st_size) > copied &&
          ::ftruncate(destination, static_cast<off_t>(copied)) != 0) {
        error = errno;
        return transfer::write_failed;
      }
      return transfer::done;
    }
    if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL || errno == EXDEV)
      reflink_unsupported = true;
  }
  result = copy_in_kernel(source, destination, size, copied, error);
  if (result == transfer::unsupported) {
    copied = 0;
    result = copy_by_reading(source, destination, size, copied, error);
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

int fail(command_io& io, int destination, const struct stat& status, const std::string& source_name,
         const std::string& reason) {
  empty_destination(destination, status);
  shell_message("Datei kann nicht kopiert werden: " + source_name + " (" + reason + ")");
  (void)write_output(io, "        0 Datei(en) kopiert\r\n");
  return 1;
}

int succeed(command_io& io) {
  (void)write_output(io, "        1 Datei(en) kopiert\r\n");
  return 0;
}

// Returns the error number for a destination that cannot be opened, as an
// output open of a channel gives it.
int destination_error(int error) {
  return runtime::error_number_of(error, runtime::system_operation::output_open);
}

// Opens the source of a copy: the file the last dir listed under the name,
// else the name as spelled, else as the resolver finds it. Returns the
// descriptor, or -1 with `reason` saying why.
runtime::owned_fd open_source(const std::string& source_name, std::string& source_path,
                              std::string& reason) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  runtime::owned_fd fd;
  if (is_null_device(source_name)) {
    source_path = path_for_name(source_name);
    fd = runtime::open_file(source_path.c_str(), flags);
  } else if (std::optional<listed_file> listed = take_listed_file(source_name)) {
    source_path = std::move(listed->path);
    if (!listed->copyable) {
      reason = "der Name enth\x84lt unzul\x84ssige Zeichen";
      return fd;
    }
    fd = runtime::open_file(source_path.c_str(), flags);
  } else {
    fd = runtime::owned_fd(
        runtime::open_existing(source_name, (flags & ~O_RDONLY) | O_CLOEXEC, source_path));
  }
  if (!fd) reason = reason_for_errno(errno);
  return fd;
}

}  // namespace

int copy_command(const std::vector<std::string>& arguments, command_io& io) {
  if (arguments.size() != 2) {
    shell_message("Ung\x81ltige Anzahl von Parametern f\x81r copy");
    return 1;
  }
  const std::string& source_name = arguments[0];
  const std::string& destination_name = arguments[1];
  const std::string destination_path = path_for_name(destination_name);
  std::string source_path, open_reason;
  const runtime::owned_fd source = open_source(source_name, source_path, open_reason);
  struct stat source_status {};
  const bool source_known =
      source.get() >= 0 ? ::fstat(source.get(), &source_status) == 0
                        : !source_path.empty() && ::stat(source_path.c_str(), &source_status) == 0;
  if (source.get() >= 0 && !source_known) open_reason = reason_for_errno(errno);

  const runtime::owned_fd destination =
      runtime::open_file(destination_path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY);
  struct stat destination_status;
  if (destination.get() < 0 || ::fstat(destination.get(), &destination_status) != 0) {
    const int error = errno;
    shell_message("Zieldatei kann nicht angelegt werden: " + destination_name);
    return destination_error(error);
  }
  // O_NONBLOCK means nothing to a regular file; anything else must not be left without waits.
  if (!S_ISREG(destination_status.st_mode))
    ::fcntl(destination.get(), F_SETFL, ::fcntl(destination.get(), F_GETFL) & ~O_NONBLOCK);

  if (source_known && same_file(source_status, destination_status)) return succeed(io);
  if (source.get() < 0 || !source_known)
    return fail(io, destination.get(), destination_status, source_name, open_reason);
  if (S_ISDIR(source_status.st_mode))
    return fail(io, destination.get(), destination_status, source_name, "ist ein Verzeichnis");
  if (!S_ISREG(source_status.st_mode))
    return fail(io, destination.get(), destination_status, source_name, "keine normale Datei");

  // No more permission than the source has, before the first byte arrives.
  if (S_ISREG(destination_status.st_mode)) {
    // TODO(work files): the owner's bits stay until the copy is created anew each time.
    const mode_t allowed = destination_status.st_mode & (source_status.st_mode | S_IRWXU) & 0777;
    if ((destination_status.st_mode & 0777) != allowed && ::fchmod(destination.get(), allowed) != 0)
      return fail(io, destination.get(), destination_status, source_name, "Zugriff verweigert");
  }

  int error = 0;
  switch (copy_bytes(source.get(), destination.get(),
                     static_cast<std::uint64_t>(source_status.st_size), destination_status,
                     error)) {
    case transfer::done:
      return succeed(io);
    case transfer::broken:
      return fail(io, destination.get(), destination_status, source_name, "Kopieren abgebrochen");
    case transfer::write_failed:
      return fail(io, destination.get(), destination_status, source_name, write_reason(error));
    default:
      return fail(io, destination.get(), destination_status, source_name,
                  "Datei kann nicht gelesen werden");
  }
}

}  // namespace shell
