// system.h - the one layer for system calls: signal marks, retries, owned descriptors, writes,
// errno.
//
// Every blocking system call of the run goes through retry_call(): a call
// that a signal interrupts (EINTR) is made again, but only after the break
// and termination marks were looked at, so that SIGINT, SIGTERM and SIGHUP
// end a run even while it waits on a full pipe, a silent FIFO or a child.
// While the run goes on, a set mark ends it at that point as
// statement_check() would (run_end::kind::interrupted is thrown); once the
// run is ending (enter_run_end()), a set mark makes a call that is still
// blocked half a second into the ending give up with EINTR, so that the
// ending itself cannot hang and a slow reader still gets its last words.
//
// The handlers are installed without SA_RESTART, so blocking calls do return
// EINTR. A signal that comes just before a call blocks would be missed; to
// close that gap the handler, once a mark is set, has a timer interrupt the
// run's thread every 100 ms until the marks are cleared. On Windows the
// console control handler cancels the run thread's blocked I/O instead, and
// a cancelled call fails with EINTR as well (platform/marks.h).
//
// The errno table (error_number_of, in errno_table.cpp) is the only place
// where a system's answer becomes an error number; error_table_markdown() draws it for
// doc/internals.md, and a test keeps the two equal.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "platform/marks.h"
#include "platform/memory.h"
#include "platform/process.h"

namespace runtime {

// ---- Start ----

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, so that no file the run opens later takes its number (Windows: NUL
// on a missing standard handle). Called first of all; a descriptor that
// cannot be opened stays closed.
using platform::open_closed_standard_descriptors;

// Where the system hands the command line over as one text (Windows): the
// text after the program's name, UTF-16, and true; false where main's words
// are the command line (platform/process.h).
using platform::command_line_text;

// ---- Signal marks ----

// Installs the handlers of SIGINT (the break mark) and of SIGTERM and SIGHUP
// (the termination mark), ignores SIGXFSZ and SIGPIPE (a write past the size
// limit fails with EFBIG, a write to a closed pipe with EPIPE), and clears
// the marks; on Windows the console control handler (platform/marks.h).
// Called once at start.
void install_signal_marks();

// Return whether the break mark (SIGINT), the termination mark (SIGTERM,
// SIGHUP), or either of them is set.
inline bool break_marked() {
  return platform::break_mark.load(std::memory_order_relaxed) != 0;
}
inline bool termination_marked() {
  return platform::termination_mark.load(std::memory_order_relaxed) != 0;
}
inline bool any_mark() {
  return break_marked() || termination_marked();
}
// Returns the signal that set the termination mark last (SIGTERM or SIGHUP).
inline int termination_signal_number() {
  return platform::termination_signal();
}

// Clears both marks and stops the timer that a mark started.
using platform::clear_marks;

// Records that the run's end is under way: from now on a retry that meets a
// mark gives up with EINTR instead of ending the run a second time, once the
// end has lasted half a second (before that it tries again, so that the
// break that ended the run does not also cut off its last words).
void enter_run_end();
// Returns whether enter_run_end() has been called in this run.
bool run_end_entered();

// Ends the run as statement_check() does (throws run_end interrupted) when a
// mark is set, the run is not ending yet and the caller is the run's own
// thread (the one that installed the marks). Returns true when the caller
// gives up its operation (a mark is set and this is a helper thread, which
// must not throw, or the run has been ending for half a second), false
// otherwise.
bool stop_for_marks();

// Calls `call` (a system call returning -1 with errno on failure) until it
// does anything else than fail with EINTR. Before each new attempt it calls
// stop_for_marks(): a mark ends the run there, or, while the run is ending,
// the failure is returned with errno EINTR.
template <typename Call>
auto retry_call(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
    if (stop_for_marks()) {
      errno = EINTR;
      return result;
    }
  }
}

// ---- Owned descriptors ----

// A file descriptor that is closed when its owner goes. Moves, never copies.
struct owned_fd {
  owned_fd() = default;
  explicit owned_fd(int descriptor) : fd(descriptor) {}
  owned_fd(owned_fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  owned_fd& operator=(owned_fd&& other) noexcept;
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  ~owned_fd();

  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd, -1); }
  // Closes the descriptor now; returns 0, or the errno of a close that lost
  // data (EINTR is no failure: Linux has freed the descriptor then).
  int close();

  int fd = -1;
};

// Opens `path` with `flags` and `mode` (not inherited by commands the run
// starts), retried after EINTR, and once more after a full disk or a lack
// of descriptors that files closed in the background made. Returns the
// descriptor, empty with errno set when refused.
owned_fd open_file(const char* path, platform::open_flags flags, unsigned mode = 0666);

// The process's umask, read once before the run begins (reading it means
// setting it, which another thread's create could meet later).
unsigned creation_mask();

// Closes `fd` on a thread of its own: the last close of a large file that
// is no longer linked frees its cached pages, which can take a good part of a
// second that the run need not wait for. Closes it at once where a thread
// cannot be had, under a limit of the address space whose room has no
// stack to spare for it (runtime/helper_pool.h), and where fewer than 256
// descriptors above it may be opened (it stays taken until then).
void close_in_background(owned_fd fd);

// Whether `error`, of a write or an open that failed, is a full disk or
// quota, or no descriptor left, while files closed in the background still
// held their room or their descriptors: returns once they are all closed,
// true, so that the call is tried again with what an immediate close would
// have left it. False at once otherwise.
bool freed_in_background(int error);

// Runs `release`, which frees memory, on a thread of its own, and then gives
// the memory that the C library keeps free back to the system, so that the
// run's thread spends no time on either, nor the process's end on pages
// that nothing uses. Where no thread is started (a limit of the address
// space, or none to be had) `release` runs here, and the free memory stays.
void free_in_background(std::function<void()> release);

// Creates a file for the run's own scratch bytes in the current folder,
// opened for reading and writing, that no other user can open: a file
// without a name (O_TMPFILE, mode 0600), or where the file system has none,
// a new name created with O_EXCL|O_NOFOLLOW and removed at once (on
// Windows, which has no files without names, deleted on close and opened
// with no sharing instead). The file goes when its descriptor is closed. Returns no descriptor with `error`
// set to the errno when it cannot be made.
owned_fd create_scratch_file(int& error);

// ---- Writing ----

// Writes all of `bytes` to `fd`: partial writes are continued, EINTR is
// retried as retry_call() does, a non-blocking descriptor is waited on until
// it takes bytes. Returns 0, or the errno of the failure that stopped it
// (ENOSPC when the system wrote nothing, EPIPE for a closed pipe, EINTR when
// the run is ending and a mark stopped it); the rest is then not written.
int write_all(int fd, std::string_view bytes);

// Fills `dest` with up to `size` bytes read from `fd` at `offset` (pread),
// until the file ends. Returns the count, or -1 with errno set.
long long read_all_at(int fd, long long offset, char* dest, std::size_t size);

// ---- The end ----

// Ends the process with `status` at once, once the run has written and
// closed all it keeps: giving back its memory piece by piece (a long
// listing remembers every file) would only cost time. Builds that check
// for leaks at the end take the ordinary exit, after waiting for every
// free_in_background() still at work; the others do not wait for it.
[[noreturn]] void exit_at_once(int status);

// ---- Memory ----

// The hints and limits of platform/memory.h: large pages for a large
// buffer, the address-space limit and its room, the usable processors, the
// C library's handling of threads' and freed memory.
using platform::address_space_limited;
using platform::address_space_room;
using platform::keep_freed_memory;
using platform::keep_thread_memory_small;
using platform::prefer_huge_pages;
using platform::usable_cores;

// ---- Room on a disk ----

// The free bytes of a file system as last asked of it, less what the run
// claimed of them since. Asking for every file costs more than reading a
// small one, so an answer is kept for 10 ms; a disk that another process
// fills meanwhile is met by the write that meets it, as after any check.
struct disk_room {
  bool known = false;
  std::uint64_t bytes = 0;
  std::uint64_t block = 0;  // the file system's block size
  long asked_ms = 0;
};

// True when `room` holds at least `wanted` bytes for the file system of
// `fd` (platform::current_folder, AT_FDCWD: the current folder's). An answer older than 10 ms, or one
// that holds too little, is asked anew, and then one block more than
// `wanted` must be free. False also where the system cannot say.
bool room_for(disk_room& room, int fd, std::uint64_t wanted);

// Counts `bytes` as taken from `room`.
void claim_room(disk_room& room, std::uint64_t bytes);

// The longest file this process may write (RLIMIT_FSIZE): UINT64_MAX
// without a limit, 0 where the limit cannot be asked.
using platform::longest_writable_file;

// False when the system says that this process may not create files in the
// current folder (no write permission, a read-only medium); true otherwise,
// also where it cannot say.
bool current_folder_writable();

// ---- The errno table ----

// The operations whose failures the errno table names.
enum class system_operation {
  input_open,   // an open for reading
  output_open,  // an open for writing, creating a missing file
  record_open,  // an open for reading and writing, creating a missing file
  read,
  write_out,  // a channel buffer written out, or a truncation before it
  close,      // 0: the close lost nothing
  remove,     // a file deleted
};

// Returns the error number that `error` (an errno value) gives for
// `operation`, by the one errno table in errno_table.cpp. For close the result is
// 0 when no data was lost. The caller sees to cases that the errno alone
// does not settle (an input open's ENOENT on a missing folder).
int error_number_of(int error, system_operation operation);

// Returns the errno table as a Markdown table, as doc/internals.md shows it.
std::string error_table_markdown();

}  // namespace runtime
