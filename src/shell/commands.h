// commands.h - the three built-in commands and the small helpers they share.
//
// Each command gets its arguments (the words after the command name, quotes
// removed) and its input and output as explicit descriptors (command_io); no
// command touches the process's standard input or output. Results go out
// through write_output(), messages through shell_message(). A command
// returns 0 when it did its work, 1 when it did not do all of it but the run
// may go on, or an error number (5 and above) that ends the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "runtime/system.h"
#include "shell/listed_files.h"

namespace shell {

// Where one command reads and writes.
struct command_io {
  int input = -1;        // sort's input; -1 when the command has none
  int output = 1;        // the results: a redirection, or the standard output
  bool discard = false;  // the results go to the null device: nothing is written
  bool console = false;  // `output` is the standard output the console also writes to
  int write_error = 0;   // the errno of the first failed write_output()
};

// Lists the files that the file patterns in `arguments` match, in the
// German listing layout (code page 850, CR LF); "/s" and "/a" are switches.
// Returns 1 when a pattern matched no file, a directory could not be read
// or a break ended it; the error number of the write when the listing could
// not be written (write_error_number: 61 for a full disk).
int dir_command(const std::vector<std::string>& arguments, command_io& io);

// Sets on how many threads (at least 1) dir reads the status of a
// directory's entries, and from how many entries in one directory on; the
// listing is the same either way. The default is the processors, at most 8,
// from 2048 entries on.
void set_dir_status_threads(unsigned threads, std::size_t from_entries);

// Copies the file named by arguments[0] onto arguments[1]: the next file
// that the last dir listed under that name when there is one, else the file
// the name resolver finds. The destination is a work file, created anew
// (runtime/work_file.h); one that cannot be created gives its error number.
// Where the source cannot be copied, the destination is left empty and 1 is
// returned; a source that is the destination keeps its bytes. The copy gets
// no more permission than its source and at most the bytes the source held
// when the copy began.
int copy_command(const std::vector<std::string>& arguments, command_io& io);

// Sorts the lines of io.input by byte value onto io.output, each ended with
// CR LF. Returns 7 when memory runs short, the read's error number (57 for
// EIO) for a read failure, the write's (61 for a full disk) for a write
// failure of the output or of a scratch file, 5 for a parameter, 1 after a
// break.
int sort_command(const std::vector<std::string>& arguments, command_io& io);

// Sets how many input bytes (at least 1) sort holds in memory at once: a
// larger input is sorted in parts of about this size, written aside to
// scratch files of the current folder and merged; the output is the same
// either way. The default is 64 MiB, a sort taking about twice that.
void set_sort_run_bytes(std::size_t bytes);

// Writes one message line (code page 850, CR LF added) to standard error,
// after the console's pending bytes (runtime::write_diagnostic).
void shell_message(std::string_view message);

// Writes a command's results to io.output (the console's pending bytes first
// when that is the standard output), or nowhere for the null device. Returns
// false when a write fails; io.write_error then holds the first errno.
bool write_output(command_io& io, std::string_view bytes);

// Returns the error number for a failed write of results, by the errno
// table's write-out column: 61 for a full disk or the file size limit.
int write_error_number(int error);

// Returns true when a break, SIGTERM or SIGHUP is marked. The mark stays:
// the command stops and the run ends at its next statement check.
bool break_arrived();

// Returns the path to open for a name in a command text: the system's null
// device (platform::null_device_name) for the null device, else the resolver's path.
std::string path_for_name(std::string_view name);

// Notes the copy just made on `fd` as the working copy, which read_copy_source()
// never takes for a source it may read in its place.
void note_copy_made(int fd);

// Whether copy may leave the bytes of its working copy, from a source of
// `length` bytes (named `source_name` in the command text, the file
// `device` and `inode`), to a thread beside the scan (runtime/command.h):
// while reading ahead, for a source of the length the reading ahead leaves
// to copy, none of the run's work files, a copy that surely fits with room
// for what the run writes until its end, and descriptors enough above the
// copy's `destination_fd` for what the run opens while it is made.
bool copy_may_go_beside(std::string_view source_name, std::uint64_t length, std::uint64_t device,
                        std::uint64_t inode, int destination_fd);

// Returns copy's reason for a write that failed with `error` ("Datentr\x84ger voll", ...).
std::string copy_write_reason(int error);

// Returns whether a symbolic link of `owner` may be followed to a file the
// run reads: only the run's user's own links and root's. Another user's link
// could read a file of the run's user out into results that others can read.
bool link_may_be_followed(platform::file_owner owner);

// A descriptor of the listed folder that a thread opened a listed file in
// last, kept for the next file of that folder (the files come folder by
// folder), and one of the pattern's folder it was reached from, kept for the
// next folder below it.
struct kept_folder {
  std::size_t folder = static_cast<std::size_t>(-1);
  runtime::owned_fd fd;
  std::string top;  // the pattern's folder that `top_fd` opened
  runtime::owned_fd top_fd;
};

// Opens a file the last dir listed as copy opens it as its source: in its
// listed folder, reached as listed_folder says and refused when the folder
// reached is no longer the one listed; nothing for a name the listing could
// not carry, and a symlink only when it is the run's user's or root's. Else
// sets `reason` to copy's reason (the descriptor is then empty). An empty
// descriptor with no reason failed with errno. `kept`, where given, keeps
// the folder's descriptor for the thread's next file. Safe on any thread.
runtime::owned_fd open_listed_source(const listed_file& listed, std::string& reason,
                                     kept_folder* kept = nullptr);

}  // namespace shell
