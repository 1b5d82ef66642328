// work_file.cpp - work files created anew, read only as the run's own, and the lock of the run's
// folder.
//
// Notes:
// - Everything inside a folder is done relative to a descriptor of that
//   folder (unlinkat, openat), so the folder cannot be swapped for another
//   between the removal of a name and its creation.
// - A name planted again between its removal and the O_EXCL create (EEXIST)
//   is refused like any other name the run may not replace: a second try
//   would only lose the same race again.
// - O_NONBLOCK keeps an open for reading from waiting on a FIFO; a FIFO is
//   refused right after, as no regular file.
// - The folder lock is an flock on the folder itself, so no lock file is
//   needed and none can be planted; the kernel drops it when the process
//   ends, however it ends.
#include "runtime/work_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/file_names.h"

namespace runtime {

namespace {

constexpr std::string_view folder_locked_line =
    "Im aktuellen Ordner l\x84uft bereits ein anderer URLTRAWL-Lauf.\r\n";
constexpr std::string_view folder_unreadable_line =
    "Der aktuelle Ordner kann nicht gelesen werden; URLTRAWL braucht ihn lesbar und "
    "beschreibbar.\r\n";

// The folder that lock_run_folder() locked, held open for the run, and the
// names (folded) whose other spellings have been removed from it in this run.
struct locked_folder {
  owned_fd fd;
  std::vector<std::string> swept;
};
std::optional<locked_folder> run_folder;

// The entry that the last refused create, removal or open stopped at, for
// the line that names it.
std::string refused_entry;

// Writes the German line that names the entry a refusal (75 or 70) stopped
// at and why, so that a user of a shared folder learns which of the names
// blocks the run; other failures say enough in the report.
void say_refusal(int number) {
  if (number != path_file_access_error && number != permission_denied) return;
  const std::string_view reason =
      number == permission_denied
          ? " (schreibgesch\x81tzt oder gesperrt)"
          : " (Zugriff verweigert: der Ordner ist nicht beschreibbar, oder unter dem Namen steht "
            "ein Ordner oder keine eigene Datei)";
  write_diagnostic_line("Arbeitsdatei kann nicht verwendet werden: " + refused_entry +
                        std::string(reason) + "\r\n");
}

// A name split into its folder (resolved, "" for the current one) and its last part.
struct split_name {
  std::string folder;
  std::string last;
};

split_name split(std::string_view name) {
  const std::size_t at = name.find_last_of("\\/");
  if (at == std::string_view::npos) return {"", std::string(name)};
  std::string folder = resolve_name(name.substr(0, at + 1));
  if (folder.empty()) folder = ".";
  return {std::move(folder), std::string(name.substr(at + 1))};
}

// Returns whether the last part names a folder itself ("", "." or "..").
bool names_a_folder(const split_name& split) {
  return split.last.empty() || split.last == "." || split.last == "..";
}

std::string joined(const std::string& folder, const std::string& last) {
  if (folder.empty()) return last;
  if (folder.back() == '/') return folder + last;
  return folder + "/" + last;
}

system_operation open_operation(work_file_access access) {
  return access == work_file_access::write ? system_operation::output_open
                                           : system_operation::record_open;
}

// The folder a work file lies in: for a plain name, once lock_run_folder()
// has run, the locked folder itself (the run never changes its current
// folder); else the folder opened for this call.
struct work_folder {
  owned_fd opened;
  int fd = -1;
  bool is_run_folder = false;
};

// Gets the folder of a split name; returns 0 or the error number of the failure.
int open_folder(const split_name& split, system_operation operation, work_folder& folder) {
  if (split.folder.empty() && run_folder) {
    folder.fd = run_folder->fd.get();
    folder.is_run_folder = true;
    return 0;
  }
  folder.opened =
      open_file(split.folder.empty() ? "." : split.folder.c_str(), O_RDONLY | O_DIRECTORY);
  folder.fd = folder.opened.get();
  if (folder.opened) return 0;
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) return path_not_found;
  return error_number_of(error, operation);
}

// Fills `found` with the entries of the folder open on `folder` whose names
// equal `name` ignoring ASCII letter case; returns 0 or the errno of a
// listing that failed.
int spellings_in(int folder, std::string_view name, std::vector<std::string>& found) {
  // A descriptor of its own: the listing moves its offset and closes it.
  owned_fd listing_fd(
      retry_call([&] { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!listing_fd) return errno;
  DIR* listing = ::fdopendir(listing_fd.get());
  if (listing == nullptr) return errno;
  listing_fd.release();  // closedir closes it
  const std::string folded = fold_name(name);
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view entry_name = entry->d_name;
    if (entry_name.size() == name.size() && fold_name(entry_name) == folded)
      found.emplace_back(entry_name);
  }
  ::closedir(listing);
  return error;
}

// Whether `held` is a regular file large enough that freeing its pages takes a while.
bool is_large_file(const owned_fd& held) {
  constexpr off_t large_file = off_t{1} << 20;
  struct stat status {};
  return held && ::fstat(held.get(), &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_size >= large_file;
}

// Removes the entries of `folder` named `split.last` in any ASCII letter
// case; in the locked run folder, once a name's spellings are gone, only the
// name as spelled. Returns 0 or the error number of the first entry that
// could not be removed (kept in refused_entry).
int remove_spellings(const work_folder& folder, const split_name& split,
                     system_operation operation) {
  const std::string folded = fold_name(split.last);
  bool swept_before = false;
  if (folder.is_run_folder)
    for (const std::string& done : run_folder->swept)
      swept_before |= done == folded;
  std::vector<std::string> names;
  if (swept_before) {
    names.push_back(split.last);
  } else if (const int error = spellings_in(folder.fd, split.last, names)) {
    return error_number_of(error, operation);
  }
  for (const std::string& entry : names) {
    // A large file is held across its unlink by a descriptor that opens
    // nothing (O_PATH), so that freeing its pages happens on another thread.
    owned_fd held(retry_call(
        [&] { return ::openat(folder.fd, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    if (retry_call([&] { return ::unlinkat(folder.fd, entry.c_str(), 0); }) == 0) {
      if (is_large_file(held)) close_in_background(std::move(held));
      continue;
    }
    const int error = errno;
    if (error == ENOENT) continue;  // gone already
    refused_entry = joined(split.folder, entry);
    if (error == EISDIR) return path_file_access_error;  // a folder is no file to replace
    return error_number_of(error, operation);
  }
  if (folder.is_run_folder && !swept_before) run_folder->swept.push_back(folded);
  return 0;
}

// Returns whether the file open on `fd` is a regular file of the run's user with one link.
bool own_plain_file(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
         status.st_nlink == 1;
}

bool folder_exists(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  struct stat status {};
  return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

int try_create_work_file(std::string_view name, unsigned permissions, work_file_access access,
                         opened_work_file& opened) {
  const system_operation operation = open_operation(access);
  const split_name parts = split(name);
  refused_entry = std::string(name);
  if (names_a_folder(parts)) return path_file_access_error;
  work_folder folder;
  if (const int number = open_folder(parts, operation, folder)) return number;
  if (const int number = remove_spellings(folder, parts, operation)) return number;
  const int access_flag = access == work_file_access::write ? O_WRONLY : O_RDWR;
  const auto create = [&] {
    return owned_fd(retry_call([&] {
      return ::openat(folder.fd, parts.last.c_str(),
                      access_flag | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                      static_cast<mode_t>(permissions));
    }));
  };
  owned_fd created = create();
  // The file just removed may still hold a descriptor on its way to being closed.
  while (!created && freed_in_background(errno))
    created = create();
  if (!created) {
    const int error = errno;
    refused_entry = joined(parts.folder, parts.last);
    if (error == EEXIST) return path_file_access_error;  // planted again since the removal
    if (error == ENOENT) return path_not_found;          // the folder went
    return error_number_of(error, operation);
  }
  opened.fd = std::move(created);
  opened.path = joined(parts.folder, parts.last);
  return 0;
}

int try_open_work_file(std::string_view name, opened_work_file& opened) {
  std::string path;
  owned_fd fd(open_existing(name, O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, path));
  refused_entry = path.empty() ? std::string(name) : path;
  if (!fd) {
    const int error = errno;
    // ELOOP: a symlink under the name; ENXIO: a socket.
    if (error == ELOOP || error == ENXIO) return path_file_access_error;
    if (error == ENOENT) return folder_exists(path) ? file_not_found : path_not_found;
    if (error == ENOTDIR) return path_not_found;
    return error_number_of(error, system_operation::input_open);
  }
  if (!own_plain_file(fd.get())) return path_file_access_error;
  opened.fd = std::move(fd);
  opened.path = path;
  return 0;
}

opened_work_file create_work_file(std::string_view name, unsigned permissions,
                                  work_file_access access) {
  opened_work_file opened;
  if (const int number = try_create_work_file(name, permissions, access, opened)) {
    say_refusal(number);
    raise_error(number);
  }
  return opened;
}

opened_work_file open_work_file(std::string_view name) {
  opened_work_file opened;
  if (const int number = try_open_work_file(name, opened)) {
    say_refusal(number);
    raise_error(number);
  }
  return opened;
}

void remove_work_file(std::string_view name) {
  const split_name parts = split(name);
  refused_entry = std::string(name);
  if (names_a_folder(parts)) {
    say_refusal(path_file_access_error);
    raise_error(path_file_access_error);
  }
  work_folder folder;
  if (const int number = open_folder(parts, system_operation::output_open, folder))
    raise_error(number);
  if (const int number = remove_spellings(folder, parts, system_operation::output_open)) {
    say_refusal(number);
    raise_error(number);
  }
}

void lock_run_folder() {
  owned_fd folder = open_file(".", O_RDONLY | O_DIRECTORY);
  if (!folder) {
    const int number = error_number_of(errno, system_operation::input_open);
    write_diagnostic_line(folder_unreadable_line);
    raise_error(number);
  }
  // A file system that keeps no locks (ENOLCK, EOPNOTSUPP, EBADF over NFS)
  // lets the run go on unlocked, in the folder held open all the same.
  if (retry_call([&] { return ::flock(folder.get(), LOCK_EX | LOCK_NB); }) != 0 &&
      errno == EWOULDBLOCK) {
    write_diagnostic(folder_locked_line);
    raise_error(permission_denied);
  }
  run_folder.emplace();
  run_folder->fd = std::move(folder);
}

}  // namespace runtime
