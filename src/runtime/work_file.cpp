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
// - The lock is a POSIX record lock on a lock file that only the run's user
//   can open, so no one else can hold it (anyone who may read a folder may
//   flock the folder itself). The kernel drops it when the process ends,
//   however it ends, and tells a second run which process holds it
//   (F_GETLK). The lock file is never removed: a removal between another
//   run's open and its lock would let two runs lock two files. Nothing else
//   in the process opens the lock file, whose every close would drop the
//   lock.
#include "runtime/work_file.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/private_folders.h"

#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/file_names.h"

namespace runtime {

namespace {

constexpr std::string_view folder_locked_text =
    "Im aktuellen Ordner l\x84uft bereits ein anderer URLTRAWL-Lauf";
constexpr std::string_view folder_unreadable_line =
    "Der aktuelle Ordner kann nicht gelesen werden; URLTRAWL braucht ihn lesbar und "
    "beschreibbar.\r\n";

// A lock file of the run folder, open for writing, and its path.
struct lock_file {
  owned_fd fd;
  std::string path;
};

// The folder that lock_run_folder() locked, held open for the run, and the
// names (folded) whose other spellings have been removed from it in this run.
struct locked_folder {
  owned_fd fd;
  std::vector<lock_file> locks;  // held open while the lock lasts, removed at its end
  std::vector<std::string> swept;
};
std::optional<locked_folder> run_folder;
// The group that files made in the locked folder get: its own where it has
// the set-group-ID bit, else the run's.
std::optional<unsigned> files_group;

// The entry that the last refused create, removal or open stopped at, for
// the line that names it, and whether it was refused as the user's own
// read-only file.
std::string refused_entry;
bool refused_as_read_only = false;

// Writes the German line that names the entry a refusal (75 or 70) stopped
// at and why, so that a user of a shared folder learns which of the names
// blocks the run; other failures say enough in the report.
void say_refusal(int number) {
  if (number != path_file_access_error && number != permission_denied) return;
  write_diagnostic_line("Arbeitsdatei kann nicht verwendet werden: " + refused_entry +
                        refusal_reason(number) + "\r\n");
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
  folder.opened = open_file(split.folder.empty() ? "." : split.folder.c_str(),
                            platform::open_read | platform::open_folder);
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
  // A descriptor of its own: reading the folder moves its place.
  const owned_fd listing(retry_call([&] {
    return platform::open_file(folder, ".", platform::open_read | platform::open_folder);
  }));
  if (!listing) return errno;
  const std::string folded = fold_name(name);
  const std::unique_ptr<char[]> block(new char[platform::folder_block_bytes]);
  // A folder of a million names takes a tenth of a second and more to
  // read: the marks are looked at every few thousand (stop_for_marks; on the
  // run's thread a mark ends the run there, closing the listing first).
  constexpr unsigned entries_between_mark_checks = 4096;
  unsigned read = 0;
  platform::folder_entry entry;
  for (;;) {
    const long got = retry_call([&] {
      return platform::read_folder_block(listing.get(), false, block.get(),
                                         platform::folder_block_bytes);
    });
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (std::size_t at = 0;
         platform::next_folder_entry(block.get(), static_cast<std::size_t>(got), at, entry);) {
      if (++read % entries_between_mark_checks == 0 && any_mark() && stop_for_marks()) return EINTR;
      // A name that stands for characters it cannot carry names no entry.
      if (entry.name_lost) continue;
      if (entry.name.size() == name.size() && fold_name(entry.name) == folded)
        found.emplace_back(entry.name);
    }
  }
}

// Whether `held` is a regular file large enough that freeing its pages takes a while.
bool is_large_file(const owned_fd& held) {
  constexpr std::uint64_t large_file = std::uint64_t{1} << 20;
  platform::file_status status;
  return held && platform::status_of(held.get(), status) == 0 &&
         status.kind == platform::file_kind::regular && status.size >= large_file;
}

// Returns whether the file open on `fd` is a regular file of the run's user with one link.
bool own_plain_file(const platform::file_status& status) {
  return status.kind == platform::file_kind::regular &&
         status.owner == platform::process_owner() && status.links == 1;
}

bool own_plain_file(int fd) {
  platform::file_status status;
  return platform::status_of(fd, status) == 0 && own_plain_file(status);
}

// Returns whether the entry open on `fd` (O_PATH) is such a file of the
// run's user that its owner made read-only: the user's word that it is to
// stay, which the run keeps. Links, other users' files and other kinds are
// no such word.
bool own_read_only_file(int fd) {
  platform::file_status status;
  return platform::status_of(fd, status) == 0 && own_plain_file(status) &&
         (status.mode & platform::mode_user_write) == 0;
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
    owned_fd held(retry_call([&] {
      return platform::open_file(folder.fd, entry.c_str(),
                                 platform::open_path_only | platform::open_no_follow);
    }));
    if (held && own_read_only_file(held.get())) {
      refused_entry = joined(split.folder, entry);
      refused_as_read_only = true;
      return path_file_access_error;
    }
    if (retry_call([&] { return platform::remove_at(folder.fd, entry.c_str()); }) == 0) {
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

bool folder_exists(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  platform::file_status status;
  return platform::status_at(platform::current_folder, folder.c_str(), status, true) == 0 &&
         status.kind == platform::file_kind::folder;
}

}  // namespace

int remove_file(const std::string& path) {
  owned_fd held(retry_call([&] {
    return platform::open_file(platform::current_folder, path.c_str(),
                               platform::open_path_only | platform::open_no_follow);
  }));
  if (retry_call([&] { return platform::remove_at(platform::current_folder, path.c_str()); }) != 0)
    return errno;
  if (is_large_file(held)) close_in_background(std::move(held));
  return 0;
}

int try_create_work_file(std::string_view name, unsigned permissions, work_file_access access,
                         opened_work_file& opened) {
  const system_operation operation = open_operation(access);
  const split_name parts = split(name);
  refused_entry = std::string(name);
  refused_as_read_only = false;
  if (names_a_folder(parts)) return path_file_access_error;
  work_folder folder;
  if (const int number = open_folder(parts, operation, folder)) return number;
  if (const int number = remove_spellings(folder, parts, operation)) return number;
  const platform::open_flags access_flag =
      access == work_file_access::write ? platform::open_write : platform::open_read_write;
  const auto create = [&] {
    return owned_fd(retry_call([&] {
      return platform::open_file(folder.fd, parts.last.c_str(),
                                 access_flag | platform::open_create | platform::open_exclusive |
                                     platform::open_no_follow | platform::open_no_terminal,
                                 permissions);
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
  owned_fd fd(open_existing(
      name, platform::open_no_follow | platform::open_non_blocking | platform::open_no_terminal,
      path));
  refused_entry = path.empty() ? std::string(name) : path;
  refused_as_read_only = false;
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

std::string refusal_reason(int number) {
  switch (number) {
    case file_not_found:
      return " (Datei fehlt)";
    case path_not_found:
      return " (Ordner fehlt)";
    case path_file_access_error:
      if (refused_as_read_only)
        return " (schreibgesch\x81tzt: eine eigene Datei ohne Schreibrecht)";
      return " (Zugriff verweigert: der Ordner ist nicht beschreibbar, oder unter dem Namen steht "
             "ein Ordner oder keine eigene Datei)";
    case permission_denied:
      return " (schreibgesch\x81tzt oder gesperrt)";
    case too_many_files:
      return " (Ordner oder Datentr\x84ger voll)";
    default:
      return "";
  }
}

void remove_work_file(std::string_view name) {
  const split_name parts = split(name);
  refused_entry = std::string(name);
  refused_as_read_only = false;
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

namespace {

// A folder that may hold the lock file: its path, and the folder above it
// to make first when it is missing ("" for none); made at all or not.
// How a lock file is opened: made where missing, never through a link,
// never waiting on a FIFO planted under the name.
constexpr platform::open_flags lock_file_flags =
    platform::open_read_write | platform::open_create | platform::open_no_follow |
    platform::open_non_blocking | platform::open_no_terminal;

// Opens the folder for the lock file, made 0700 first (its parent too) when
// it is to be made and is missing: returns it when it is a folder (not a
// link) of the run's user that no one else may write, else an empty
// descriptor.
owned_fd open_own_folder(const platform::private_folder& candidate) {
  constexpr unsigned owner_only = 0700;
  if (!candidate.parent.empty())
    (void)platform::make_folder(platform::current_folder, candidate.parent.c_str(), owner_only);
  if (candidate.make)
    (void)platform::make_folder(platform::current_folder, candidate.path.c_str(), owner_only);
  const std::string& path = candidate.path;
  owned_fd folder =
      open_file(path.c_str(), platform::open_read | platform::open_folder | platform::open_no_follow);
  platform::file_status status;
  if (!folder || platform::status_of(folder.get(), status) != 0 ||
      status.kind != platform::file_kind::folder || status.owner != platform::process_owner() ||
      (status.mode & (platform::mode_group_write | platform::mode_other_write)) != 0)
    return {};
  return folder;
}

// Whether the file open on `fd` is a plain file of the run's user with one
// name, or none: a run that ends removes its lock file while it holds it,
// and a run that opened it just before has the file with no name. Locked,
// that file is found no longer named and the name opened again.
bool own_lock_file(int fd) {
  platform::file_status status;
  return platform::status_of(fd, status) == 0 && status.kind == platform::file_kind::regular &&
         status.owner == platform::process_owner() && status.links <= 1;
}

// The lock files of the folder with `identity`, open for writing: one in
// the first of the user's own folders for it that takes one, and one in
// /tmp/urltrawl-<uid> besides, which names no environment variable: two
// runs of the user whose environments name different folders (a desktop
// session and a job without XDG_RUNTIME_DIR or HOME) still share that one,
// so they exclude each other. None when no folder takes one.
std::vector<lock_file> open_lock_files(const platform::file_identity& identity) {
  const std::string name = "urltrawl-" + std::to_string(identity.device) + "-" +
                           std::to_string(identity.inode) + ".lock";
  std::vector<lock_file> locks;
  for (const platform::private_folder& candidate : platform::private_folders()) {
    const std::string& folder_path = candidate.path;
    if (!locks.empty() && !candidate.meeting_point) continue;
    const owned_fd folder = open_own_folder(candidate);
    if (!folder) continue;
    owned_fd lock(retry_call([&] {
      return platform::open_file(folder.get(), name.c_str(), lock_file_flags, private_permissions);
    }));
    if (!lock || !own_lock_file(lock.get())) continue;
    locks.push_back({std::move(lock), joined(folder_path, name)});
  }
  return locks;
}

// Whether the lock file's name still names the file held open: a run that
// ends removes its lock file while it holds it.
bool still_named(const lock_file& lock) {
  platform::file_status held, named;
  return platform::status_of(lock.fd.get(), held) == 0 &&
         platform::status_at(platform::current_folder, lock.path.c_str(), named, false) == 0 &&
         held.identity == named.identity;
}

// Opens the lock file at `path` again (made anew where it was removed);
// empty where that is not a plain file of the run's user.
owned_fd reopened_lock_file(const std::string& path) {
  owned_fd lock = open_file(path.c_str(), lock_file_flags, private_permissions);
  if (!lock || !own_lock_file(lock.get())) return {};
  return lock;
}

// Returns `bytes` with every control byte as "?", for a line on the terminal.
std::string shown_path(std::string_view bytes) {
  std::string shown(bytes);
  for (char& byte : shown)
    if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) byte = '?';
  return shown;
}

}  // namespace

void remove_lock_files() {
  if (!run_folder) return;
  for (const lock_file& lock : run_folder->locks)
    if (still_named(lock)) (void)platform::remove_at(platform::current_folder, lock.path.c_str());
}

void lock_run_folder() {
  owned_fd folder = open_file(".", platform::open_read | platform::open_folder);
  platform::file_status identity;
  if (!folder || platform::status_of(folder.get(), identity) != 0) {
    const int number = error_number_of(errno, system_operation::input_open);
    write_diagnostic_line(folder_unreadable_line);
    raise_error(number);
  }
  std::vector<lock_file> locks = open_lock_files(identity.identity);
  if (locks.empty()) {
    write_diagnostic_line(
        "Der aktuelle Ordner wird nicht gesperrt: kein eigener, f\x81r andere nicht "
        "beschreibbarer Ordner f\x81r die Sperrdatei (" +
        platform::private_folders_named() + ").\r\n");
  }
  for (lock_file& lock : locks) {
    // A few tries: the holder seen may end between the lock and the question
    // who holds it, or remove the file at its end after this run opened it.
    // Each try lost means that another run took or left the folder
    // meanwhile; when they run out, the run is refused as by a holder not
    // known, never let on without the lock.
    constexpr int most_tries = 10;
    bool refused = true;
    long long holder = 0;
    for (int tries = 0; tries < most_tries; ++tries) {
      holder = 0;
      if (retry_call([&] { return platform::lock_whole_file(lock.fd.get(), holder); }) == 0) {
        refused = false;
        if (still_named(lock)) break;
        // Locked after its holder had removed it: a run that opens the name
        // now gets another file. The name is opened again and locked.
        lock.fd = reopened_lock_file(lock.path);
        if (!lock.fd) break;
        refused = true;
        continue;
      }
      // A file system that keeps no locks (ENOLCK, EOPNOTSUPP, EINVAL) lets
      // the run go on without this lock, in the folder held open all the same.
      if (errno != EAGAIN) {
        refused = false;
        break;
      }
      if (holder >= 0) break;  // else let go meanwhile
    }
    if (!refused) continue;
    const std::string holder_text = holder > 0 ? "Prozess " + std::to_string(holder)
                                               : std::string("Prozess unbekannt");
    write_diagnostic_line(std::string(folder_locked_text) + " (" + holder_text + ", Sperrdatei " +
                          shown_path(lock.path) + ").\r\n");
    raise_error(permission_denied);
  }
  run_folder.emplace();
  run_folder->fd = std::move(folder);
  for (lock_file& lock : locks)
    if (lock.fd) run_folder->locks.push_back(std::move(lock));
  files_group = (identity.mode & platform::mode_set_group) != 0
                    ? static_cast<unsigned>(identity.group.id)
                    : static_cast<unsigned>(platform::process_group().id);
}

// ---- How private the results are ----

namespace {

// The group and other read and write bits that some scanned file lacked,
// that some listed folder lacked, and that some listed folder or folder
// above withholds from what lies below it (no x bit); whether any folder
// was noted.
std::atomic<unsigned> lacked_by_scanned{0};
std::atomic<unsigned> lacked_by_folders{0};
std::atomic<unsigned> withheld{0};
std::atomic<bool> folder_noted{false};

using platform::mode_group_execute;
using platform::mode_group_read;
using platform::mode_group_write;
using platform::mode_other_execute;
using platform::mode_other_read;
using platform::mode_other_write;
constexpr unsigned shared_bits =
    mode_group_read | mode_group_write | mode_other_read | mode_other_write;
constexpr unsigned group_bits = mode_group_read | mode_group_write | mode_group_execute;
constexpr unsigned usual_permissions = 0666;

unsigned group_of_new_files() {
  if (!files_group) return static_cast<unsigned>(platform::process_group().id);
  return *files_group;
}

// `mode` as the group of the run's files sees it: the group bits of a file
// of another group count for no more than the bits for others.
unsigned as_files_group_sees(unsigned mode, unsigned group) {
  if (group == group_of_new_files()) return mode;
  const unsigned granted_to_group = (mode >> 3) & mode & 07;
  return (mode & ~group_bits) | (granted_to_group << 3);
}

// The group and other read and write bits that a folder of `mode` keeps
// from the files below it: those of the users it lets not enter.
unsigned kept_below(unsigned mode) {
  return ((mode & mode_group_execute) == 0 ? mode_group_read | mode_group_write : 0u) |
         ((mode & mode_other_execute) == 0 ? mode_other_read | mode_other_write : 0u);
}

}  // namespace

void note_scanned_permissions(unsigned mode) {
  lacked_by_scanned.fetch_or(~mode & shared_bits, std::memory_order_relaxed);
}

void note_listed_folder_permissions(unsigned mode, unsigned group) {
  mode = as_files_group_sees(mode, group);
  lacked_by_folders.fetch_or(~mode & shared_bits, std::memory_order_relaxed);
  withheld.fetch_or(kept_below(mode), std::memory_order_relaxed);
  folder_noted.store(true, std::memory_order_relaxed);
}

void note_link_followed() {
  withheld.fetch_or(shared_bits, std::memory_order_relaxed);
}

void forget_listed_folders() {
  lacked_by_folders.store(0, std::memory_order_relaxed);
  withheld.store(0, std::memory_order_relaxed);
  folder_noted.store(false, std::memory_order_relaxed);
}

void note_folders_above(int folder) {
  platform::file_status here;
  owned_fd current(platform::duplicate(folder, 0));
  bool reached_root = current && platform::status_of(current.get(), here) == 0;
  // A chain of folders deeper than any path the system resolves is cut off as unreachable.
  for (int depth = 0; reached_root && depth < 4096; ++depth) {
    owned_fd parent(retry_call([&] {
      return platform::open_file(current.get(), "..",
                                 platform::open_path_only | platform::open_folder);
    }));
    platform::file_status above;
    if (!parent || platform::status_of(parent.get(), above) != 0) break;
    if (above.identity == here.identity) return;  // the root
    withheld.fetch_or(
        kept_below(as_files_group_sees(above.mode, static_cast<unsigned>(above.group.id))),
        std::memory_order_relaxed);
    here = above;
    current = std::move(parent);
  }
  withheld.fetch_or(shared_bits, std::memory_order_relaxed);
}

unsigned withheld_by_folders() {
  return withheld.load(std::memory_order_relaxed);
}

unsigned copy_permissions(unsigned mode, unsigned group) {
  // The run reads the copy back: whoever could write it would choose what the run scans.
  return ((as_files_group_sees(mode, group) & 0777) | platform::mode_user_read |
          platform::mode_user_write) &
         ~(mode_group_write | mode_other_write | withheld_by_folders());
}

unsigned copy_permissions_without_source() {
  return (usual_permissions & ~(mode_group_write | mode_other_write)) & ~withheld_by_folders();
}

unsigned result_permissions() {
  // An outside processor's listing tells nothing of its folders.
  if (!folder_noted.load(std::memory_order_relaxed)) return private_permissions;
  // The start batch file is run and the group file opens every URL in it:
  // whoever could write them would choose what the user's machine runs.
  return usual_permissions & ~(mode_group_write | mode_other_write) &
         ~(lacked_by_scanned.load(std::memory_order_relaxed) | withheld_by_folders());
}

unsigned listing_permissions() {
  if (!folder_noted.load(std::memory_order_relaxed)) return private_permissions;
  // The run reads the listing back while it scans: whoever could write it
  // would choose the files the run reads. Others may read it at most.
  return usual_permissions & ~(mode_group_write | mode_other_write) &
         ~(lacked_by_folders.load(std::memory_order_relaxed) | withheld_by_folders());
}

}  // namespace runtime
