// work_file.h - the run's fixed-name work files, opened so that no other user can turn them against
// the run.
//
// The run keeps its work files (URLTRAWL.dir, URLTRAWL.dum, URLTRAWL.inp,
// urltrawl.out, urltrawl.cgp, starthtm.bat) in the current folder under fixed
// names, and that folder may be writable by other users. So:
// - A work file the run writes is created anew: every entry of the folder
//   whose name equals it ignoring ASCII letter case is removed (to this
//   program they are one file), then the name is created with
//   O_CREAT|O_EXCL|O_NOFOLLOW. A link, FIFO or file planted under the name is
//   replaced, never written through; a name that cannot be removed (another
//   user's entry in a sticky folder, a folder the run may not write, a
//   folder under the name) refuses the create. So does a regular file of the
//   run's user with one link that lacks its owner's write bit: the user made
//   it read-only, and the run leaves it as it is.
// - A work file the run reads must be a regular file of the run's user with
//   one link, opened without following a symlink; anything else is refused.
// - lock_run_folder() takes, for the whole run, a lock that only the run's
//   user can hold: a lock file in a folder of that user's own, named by the
//   current folder's device and inode. Two runs of one user in one folder
//   exclude each other; runs of different users are kept apart by the
//   rules above, and no other user can hold the lock.
// - The files the run makes of what it scanned are as private as their
//   sources: the listing, dump and sorted file are created for their owner
//   alone; the results get no group or other read or write bit that a
//   scanned file lacked, the listing none that a listed folder lacked
//   and never a write bit for others (the run reads it back).
// A refusal is the error number of a refused open in the channel table: 75,
// or 70 for a read-only medium or a lock; the other failures are numbered as
// the channel opens number them (53, 76, 67, 57, ...). The raising functions
// below first say on standard error which entry a refusal stopped at, and
// why; the try_ functions leave that to their caller.
#pragma once

#include <string>
#include <string_view>

#include "runtime/system.h"

namespace runtime {

// What a created work file is opened for; it decides the error number of a
// failure the table has no row for (67 for writing, 75 for reading and writing).
enum class work_file_access { write, read_write };

// An open work file and the path it was opened under (relative when the name was).
struct opened_work_file {
  owned_fd fd;
  std::string path;
};

// Creates the work file `name` anew: removes every entry of its folder whose
// name equals the last part of `name` ignoring ASCII letter case (links,
// FIFOs and other users' files included; folders refuse), then creates the
// last part as spelled with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and
// `permissions` (the umask applies). A folder part of `name` ("\" or "/"
// separate) is resolved as resolve_name() does. Within the folder of
// lock_run_folder(), the other spellings of a name are removed at its first
// creation or removal in the run only: the lock keeps other runs out, and
// the name as spelled is always found first, so the working copy created
// for every listed file costs no listing of the folder. Raises the error number
// of the failure (see the top of this file) and does not return then.
opened_work_file create_work_file(std::string_view name, unsigned permissions = 0666,
                                  work_file_access access = work_file_access::write);

// Opens the existing work file `name` for reading, resolved as resolve_name()
// does, without following a symlink and without waiting on a FIFO; then
// refuses (75) anything but a regular file owned by the run's user with one
// link. Raises 53 for a missing file, 76 for a missing folder, 75 or 70 for
// a refusal, 57 for EIO, and does not return then.
opened_work_file open_work_file(std::string_view name);

// The same two without raising: return 0 and fill `opened`, or return the
// error number (for a caller that reports it itself, as the built-in command
// processor does).
int try_create_work_file(std::string_view name, unsigned permissions, work_file_access access,
                         opened_work_file& opened);
int try_open_work_file(std::string_view name, opened_work_file& opened);

// Returns why the last refused create, removal or open (error number
// `number`) was refused, as " (reason)" in German for a line that names the
// entry; "" for a number that needs no reason.
std::string refusal_reason(int number);

// Removes every spelling of the work file `name` (as create_work_file does)
// and creates nothing, so that a command that cannot write the file leaves
// none and its reader fails with 53. A name that is not there is no failure.
// Raises the refusal of a name that cannot be removed (75, 70) and does not
// return then.
void remove_work_file(std::string_view name);

// Removes the file at `path` as remove_work_file() removes an entry: a
// large one is held across its removal by a descriptor that opens nothing
// and closed on a thread of its own, so that freeing its cached pages does
// not hold up the run. Returns 0, or the errno of the failed removal.
int remove_file(const std::string& path);

// Takes the run's lock on the current folder, held until the process ends
// (no command that the run starts inherits it): a POSIX write lock on the
// file urltrawl-<device>-<inode>.lock of the current folder, created 0600
// without following a link in the first usable folder of $XDG_RUNTIME_DIR,
// $HOME/.cache/urltrawl and /tmp/urltrawl-<uid> (the last two created 0700
// when missing; on Windows %LOCALAPPDATA%\urltrawl, a LockFileEx lock:
// platform/private_folders.h). A folder is usable when it is a folder, not a link, owned
// by the run's user and writable by no one else. From then on plain
// work-file names are created and removed in the current folder through a
// descriptor held open for the run (the run never changes its folder).
// When another run holds the lock, writes a German line saying so, naming
// the holder's process and the lock file, on standard error and raises 70.
// An unreadable current folder raises its refusal; a file system that keeps
// no locks lets the run go on without one, and so does a user without any
// usable folder for the lock file (after a line that says so). Taken after
// the file pattern was found usable and before any work file is touched, so
// a run that ends at the syntax line or at its pattern locks nothing.
void lock_run_folder();

// Removes the lock files that lock_run_folder() took, while the lock is
// still held (it ends with the process): a run that opened one meanwhile
// finds its name gone once it has the lock, and takes the lock again on a
// file of that name made anew. Called at the run's end, so that no lock
// file stays behind for every folder ever examined.
void remove_lock_files();

// ---- How private the results are ----

// The permissions of the files that only the run reads: the listing while
// it is written, the dump, the sorted file.
inline constexpr unsigned private_permissions = 0600;

// The group bits of a file mean its own group. The files the run makes
// in the current folder get the folder's group where the folder has its
// set-group-ID bit, else the run's: for a file or folder of another group
// the bits below count the group's bits as no more than those it grants
// others (the results' group may hold users that its group does not).

// Notes the permissions of a file whose bytes the run scanned (`mode`, of
// a file in the current folder: its group is the run's files'), or of a
// folder that the listing lists. Any thread. A folder that the group, or
// others, may not enter (no x bit) keeps its files from them: neither the
// listing nor the results get their read or write bits then.
void note_scanned_permissions(unsigned mode);
void note_listed_folder_permissions(unsigned mode, unsigned group);

// The permissions of a copy in the current folder of the regular file with
// `mode` and `group`: no group or other bit that the file withholds, or that
// withheld_by_folders() holds, no write bit for the group or others (the
// run reads the copy back), and the owner's read and write bits (the run
// reads the copy, and the next run replaces it).
unsigned copy_permissions(unsigned mode, unsigned group);

// Notes that a listed link of the run's user or root is followed: what it
// reaches lies in folders that the listing does not know, which may keep it
// from the group and others however open the file is. From then on the
// listing, the copies and the results get no group or other bit, as with
// a folder above that cannot be reached. Any thread.
void note_link_followed();

// The permissions of a copy that copy cannot take from its source (it is no
// regular file): 0644 less withheld_by_folders().
unsigned copy_permissions_without_source();

// Forgets the folders noted so far: a new listing begins.
void forget_listed_folders();

// Notes, as a listed folder's, the x bits of every folder above the folder
// open on `folder` up to the root (reached through "..", so the folders the
// path really passes): a file below a folder that others may not enter is
// kept from them however open the file itself is. A folder above that
// cannot be reached counts as one that no one else may enter.
void note_folders_above(int folder);

// The group and other read and write bits that a listed folder, or a folder
// above one, keeps from what lies below it: a copy made of a listed file
// gets none of them, however open the file itself is.
unsigned withheld_by_folders();

// The permissions the results are created with (the umask applies): 0644
// less every group or other read bit that a scanned file lacked (nobody but
// the user may write a batch file the user runs); 0600 when no folder was
// noted (an outside command processor's listing).
unsigned result_permissions();

// The permissions the listing gets once it is written (the umask applies):
// 0644 less every group or other read bit that a listed folder lacked (the
// run reads it back, so no one else may ever write it); 0600 when no folder
// was noted (an outside command processor's listing, whose folders the run
// does not know).
unsigned listing_permissions();

}  // namespace runtime
