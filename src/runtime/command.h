// command.h - run_command: hands one command text to the command processor.
//
// When the environment holds COMSPEC (exact prefix "COMSPEC="), the program
// it names is started with "/C" and the command text and waited for. On
// Windows, where COMSPEC always names cmd.exe (whose dir does not write the
// listing the run reads), only URLTRAWL_COMSPEC names one, whatever the case
// of its letters.
// Otherwise the built-in command processor (shell/) carries the command out
// inside the process; its outcome counts (an outside program's does not).
// The console's pending bytes are written before any command runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace runtime {

inline constexpr int max_command_length = 124;

// Runs `command_text` and returns when it has ended. Raises 5 for a text of
// more than 124 bytes for a COMSPEC program (nothing runs; the built-in
// processor takes any length) or a processor that cannot be started,
// 7 when there is no memory to start it. A built-in command that fails with
// an error number (5 and above) raises it; one that did not do all of its
// work marks the run incomplete (exit status 1). A break, SIGTERM or SIGHUP
// during the command ends the run ("*Unterbrochen*"), and so does an outside
// program that ends by SIGINT; SIGTERM or SIGHUP is passed on to an outside
// program first.
void run_command(std::string_view command_text);

// ---- Listed files read in place of their copies ----
//
// A listed file that the run copies to its working copy only to read it
// once can be read without the copy, where the built-in processor carries
// the commands out: read_copy_source() reads the source of such a copy as
// copy would copy it, and write_copy() makes the copy from those bytes
// later, when the working copy must exist. Files the last dir listed are
// read ahead, in listing order, on threads of their own.

// Whether copies may be read instead of made: the built-in processor runs
// the commands (an outside program's copy is its own), and
// URLTRAWL_COPY_EVERY_FILE, which has every copy made for comparing the two
// ways, is not set. The one place where the processor is chosen decides it.
bool copies_may_be_read_instead();

// A copy source's bytes, as many as copy would copy, and the permissions
// that copy would give the copy.
struct source_bytes {
  std::string bytes;
  unsigned permissions = 0;
  std::string source_name;  // the source as the command text names it
  std::string destination;  // the copy's name as the command text names it
  std::string notes;        // what the reader's hook noted on the bytes; empty when nothing
  unsigned reader = static_cast<unsigned>(-1);  // the thread that read it ahead, if one did
};

// Work on a file's bytes on the thread that read them ahead, before the
// run takes them: writes into `notes` at most `most` bytes or leaves it
// empty; raises nothing and may run on several threads at once.
struct read_ahead_hook {
  void (*on_read)(std::string_view bytes, std::size_t most, std::string& notes) noexcept = nullptr;
};

// Starts reading ahead the files that the last dir listed, on up to
// `threads` threads, with at most about `bytes_ahead` bytes read and not yet
// taken; files of `longest` bytes or more are not read. Notes the run's work
// files as they are now (the working copy is noted again whenever copy or
// write_copy makes it). A thread that cannot be started leaves its share to
// read_copy_source().
// `hook` is called on each file a thread read; its notes count among the
// bytes ahead, at most half the file's size and 1 KiB more.
void start_reading_ahead(unsigned threads, std::size_t bytes_ahead, std::size_t longest,
                         read_ahead_hook hook = {});

// Stops the threads that read ahead and forgets what they read.
void stop_reading_ahead();

// For `command_text` of the form `copy "<source>" <destination> >nul`,
// when the source is the next file that the last dir listed under that name,
// opens as a readable regular file of less than `longest` bytes, is none of
// the run's work files (nor any working copy made in the run), reads without
// failure, and its copy would surely fit (within the file-size limit, room on
// the disk): takes it as copy would take it, puts its bytes into `source`
// (whose earlier bytes go back to the readers) and returns true. Otherwise
// false, `source` is left as it was and nothing is taken, so the copy itself
// runs with its messages and outcomes. Only after start_reading_ahead().
bool read_copy_source(std::string_view command_text, std::size_t longest, source_bytes& source);

// Makes the copy of `source` under its destination name as copy makes it:
// created anew with the source's permissions, then the bytes. Returns 0; 1
// when a write failed (the copy is then left empty and copy's message is
// written); the error number when the copy cannot be created (after copy's
// message). `quietly` writes no message: for a run that is ending already.
int write_copy(const source_bytes& source, bool quietly = false);

// ---- A long working copy made beside its scan ----
//
// A listed file of `longest` bytes or more (start_reading_ahead()'s) is
// scanned in parts on all cores; its copy alone would take as long as the
// rest of the run. Where the copy surely fits (as read_copy_source() asks,
// with room for everything else the run writes until its end), is none of
// the run's work files and a thread can be had, copy creates the working
// copy as ever and a thread of its own moves the bytes, while the run scans
// the source itself: the same bytes, since both take at most the size the
// source had when copy opened it. Only while reading ahead.

// The source of the working copy that copy is making beside the scan: its
// descriptor (open until settle_copy_beside()) and the bytes the copy takes.
struct copy_beside_source {
  int fd = -1;
  std::int64_t length = 0;
};

// Whether the last copy is being made beside the scan, and its source.
bool copy_beside_running(copy_beside_source& source);

// Waits until the copy made beside the scan has ended. Returns 0 when it
// was made, or none was being made; 1 when it failed, having left the
// working copy empty and written copy's message. `run_ending`: the run ends
// without its normal end; a break, SIGTERM or SIGHUP marked then stops the
// copy where it stands, as it stops a copy, which is then left empty.
int settle_copy_beside(bool run_ending = false);

}  // namespace runtime
