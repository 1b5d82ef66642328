// dir_entries.h - one folder read for dir: its names, their status, in listing order.
//
// "." and ".." are never listed; hidden names (a leading ".") and hidden
// subfolders come only with /a. A folder's names lie in one block. A large
// folder has the helpers of the command (kept for it, since starting a
// thread costs more than most of the work) take its names and status block
// by block while its raw entries are still being read, and sort it; fresh
// memory, slow to touch the first time, is made on them too. The marks are
// looked at often enough that a break ends even a folder of a million
// names within a tenth of a second.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.h"
#include "runtime/helper_pool.h"
#include "runtime/listing_layout.h"
#include "shell/dir_line.h"
#include "shell/listed_files.h"

namespace shell {

// How many threads read the status of a large directory's entries, sort
// them and make its lines (under a limit of the address space, as many as
// the helpers' share of its room lets), and from how many entries on; below
// that one thread does it. set_dir_status_threads() sets both.
extern unsigned status_threads;
extern std::size_t entries_for_threads;

// ---- Entries: one directory read and sorted ----

struct dir_options {
  bool subdirectories = false;  // /s
  bool hidden = false;          // /a
};

// The state of one dir command across its directories.
struct dir_run {
  dir_options options;
  listing_output out;
  stamp_texts stamps;
  std::uint64_t matched = 0;        // entries listed for the current file pattern
  std::uint64_t matched_files = 0;  // files among them
  bool broken = false;              // a break ended the command
  bool failed = false;              // a directory could not be read
  // The helper threads of the command: started at their first job, kept for
  // the jobs that follow (starting threads costs more than the work of a
  // job), stopped when the command ends.
  runtime::helper_pool team{status_threads};
};

// Returns true when a break, SIGTERM or SIGHUP is marked; the first time it also
// marks the run broken and says so on standard error.
bool check_break(dir_run& run);

// Writes "?" for the blank of every "verzeichnis von " in `name`.
void mend_directory_mark(std::string& name);

// Returns the directory line for `shown`; a ":" that lands in column 41 is
// written as "?" (`changed` then becomes true).
std::string directory_line(std::string_view shown, bool& changed);

// Returns `name` in the shown `directory` as the listing spells it, a
// backslash between them.
std::string joined_path(std::string_view directory, std::string_view name);

// Returns the path of `name` in the directory at `path` ("." for the current one).
std::string real_path_of(std::string_view path, std::string_view name);

// Says on standard error that a listed file cannot be copied: its line cannot name it.
void report_not_copyable(std::string_view shown_directory, std::string_view line_name);

// A subdirectory to descend into under /s.
struct subdirectory {
  std::string name;
  std::string shown;
  bool shown_changed = false;
};

// A directory to list: its descriptor, its directory line's text, its path.
struct directory_place {
  int fd = -1;
  std::string shown;
  std::string path;
  bool copyable = true;  // false when `shown` no longer names the directory
  // How copy reaches it again (listed_folder): the pattern's folder and the
  // parts of the walk below it.
  std::string top;
  std::string below;
  // Its device and inode once it was listed; zero, which no folder has,
  // where fstat could not say.
  runtime::file_identity identity;
};

// One entry read from a directory. Its name lies in the directory's
// `names`, and the same bytes folded at the same place in `folded`.
constexpr std::uint32_t no_own_shown = static_cast<std::uint32_t>(-1);

struct directory_entry {
  std::size_t name_at = 0;
  std::uint32_t name_size = 0;
  // The place in the directory's `own_shown` of the name as the listing
  // shows it, where that differs from the name's bytes.
  std::uint32_t own_shown = no_own_shown;
  bool changed = false;          // a byte of the shown name was replaced
  bool subdirectory = false;     // /s: a directory by its type in the listing
  bool check_directory = false;  // /s with the type unknown: looked at without following a link
  bool matched = false;          // matches the pattern: its status gives size and date
  bool real_directory = false;   // the result of check_directory
  bool maybe_link = false;       // a symbolic link by its type, or of a type unknown
  // The folder gave its kind, size and date with its name (Windows): its
  // status needs no call of its own. A link is then listed as itself.
  bool status_known = false;
  platform::entry_kind kind = platform::entry_kind::unknown;
  bool listed = false;  // its status was read: a regular file or a directory
  bool is_directory = false;
  bool has_directory_mark = false;     // the shown name holds "verzeichnis von "
  bool has_subdirectory_mark = false;  // the shown name holds "<dir>"
  std::uint64_t size = 0;
  std::time_t modified = 0;
  // The key the alias of its line is numbered under (alias_key_of), or
  // alias_key_unknown for a name whose line mends it.
  std::uint64_t alias_key = short_alias;
};

// The key by which a listed entry is sorted: its first 16 folded bytes as
// two numbers (bytes past the end count as 0, which no name holds: as the
// end of the name), so that many comparisons look at no name; the folded
// name itself, so that the others look at no entry; and its place.
struct sort_key {
  std::uint64_t first_bytes[2] = {0, 0};
  std::string_view folded;
  std::size_t index = no_place;  // no_place for an entry that is not listed
};

// What one directory holds for the listing: its entries with their names,
// the matching ones in listing order and (with /s) the subdirectories to
// walk, also in listing order.
struct directory_entries {
  std::string names;                   // every entry's name, one after another
  std::string folded;                  // the same bytes with ASCII letters lowered
  std::vector<std::string> own_shown;  // shown names that differ from the name's bytes
  std::vector<directory_entry> entries;
  std::vector<sort_key> keys;       // one for each entry, made with its status
  std::vector<std::size_t> listed;  // places in `entries`, in listing order
  std::vector<subdirectory> subdirectories;

  std::string_view name_of(const directory_entry& entry) const {
    return std::string_view(names).substr(entry.name_at, entry.name_size);
  }
  std::string_view folded_of(const directory_entry& entry) const {
    return std::string_view(folded).substr(entry.name_at, entry.name_size);
  }
  std::string_view shown_of(const directory_entry& entry) const {
    return entry.own_shown == no_own_shown ? name_of(entry)
                                           : std::string_view(own_shown[entry.own_shown]);
  }
};

// Reads the status `entry` needs, relative to the open directory `fd`, and
// folds its name; looks for the marks the reader takes for other lines in
// the name it would list. A matched entry whose status cannot be read (a
// broken link) or that is neither a regular file nor a directory is not
// listed. Takes no memory.
void read_status(int fd, directory_entries& found, std::size_t index) noexcept;

// Adds the entry `item` of a directory to `found` with what the folder
// tells of it (shown name, match, type; on Windows its status too), when
// dir may list it or walk into it. `shown` is room to use; `matches_all`
// tells that `pattern` matches every name.
void add_name(directory_entries& found, const platform::folder_entry& item,
              std::string_view pattern, bool matches_all, const dir_options& options,
              std::string& shown);

// Returns whether `pattern` matches every name.
bool matches_every_name(std::string_view pattern);

// Reads the names of the directory open at `fd` that dir may list or walk
// into `found`, with what the name alone tells (shown name, match, type),
// from the first entry on; `fd` stays open. Returns 0, or the errno of a
// read that failed (a directory read only in part). Asks stop() every
// entries_between_break_checks entries and ends the reading when it returns
// true.
template <typename Stop>
int read_names(int fd, std::string_view pattern, const dir_options& options,
               directory_entries& found, Stop stop) {
  const std::unique_ptr<char[]> block(new char[platform::folder_block_bytes]);
  const bool matches_all = matches_every_name(pattern);
  unsigned since_check = 0;
  std::string shown;
  platform::folder_entry item;
  for (bool first = true;; first = false) {
    const long got =
        platform::read_folder_block(fd, first, block.get(), platform::folder_block_bytes);
    if (got < 0) return errno;
    if (got == 0) return 0;
    const auto size = static_cast<std::size_t>(got);
    for (std::size_t at = 0; platform::next_folder_entry(block.get(), size, at, item);) {
      if (++since_check == entries_between_break_checks) {
        since_check = 0;
        if (stop()) return 0;
      }
      add_name(found, item, pattern, matches_all, options, shown);
    }
  }
}

// Returns the helpers that share the work on a directory of `entries`
// entries with the run's thread; nullptr for the run's thread alone.
runtime::helper_pool* team_for(dir_run& run, std::size_t entries);

// Puts the entries of `found`, whose status has been read, in listing
// order, and (with /s) its subdirectories; sorts with `team` when it is given.
void order_entries(directory_entries& found, const dir_options& options,
                   runtime::helper_pool* team);

// Reads the status of the entries of `found`, whose names were read with
// `read_error` (read_names), and puts them in order. A directory read only
// in part is said on standard error and marks the run as failed.
void finish_entries(const directory_place& place, int read_error, directory_entries& found,
                    dir_run& run);

// Reads the directory `place` into its entries that match `pattern`;
// `fd` stays open. A directory that cannot be read, or only in part, is
// said on standard error and marks the run as failed. On one thread the
// names are read first and their status after; with more, the status of a
// large directory's entries is read on helpers while its names are still
// being read (status_alongside). What is listed does not depend on how many.
directory_entries read_entries(const directory_place& place, std::string_view pattern,
                               dir_run& run);

}  // namespace shell
