// dir.cpp - the dir command: a German directory listing in code page 850.
//
// Notes: the 8.3 alias is made up here (Linux keeps none): a name that is
// already 8.3 shows itself in upper case, any other the first letters of its
// name, "~" and a number counted per directory, and the first three letters
// of its extension. "/s" and "/a" (any case) are switches, every other word
// a file pattern, so "/tmp/x/*.htm" is a path; a pattern that begins with a
// drive letter ("c:") is refused with a message, since there are no drives.
// "." and ".." are never listed; hidden names (a leading ".") and hidden
// subdirectories come only with /a. Only a directory with something matched
// gets a directory line; "Datei nicht gefunden" follows a file pattern that
// matched nothing anywhere, and a pattern that matched no file is said on
// standard error. A size too wide for its 13 columns loses its separators,
// and past that is written in units of 1024 with a letter (K, M, G, ...);
// the year is always two digits (the last two of the year, also before 1900).
// The reader of the listing takes any line holding "verzeichnis von " for a
// directory line and passes over any line holding "<dir>": so the blank of a
// "verzeichnis von " in a name, and a ":" that would land in column 41 of a
// directory line, are written as "?" like the other unsafe bytes, and those
// files, and files whose names hold "<dir>", are reported as not copyable.
// The reader also lower-cases every line, so "A.htm" and "a.htm" (or
// "Data\" and "data\") come back as one name: dir remembers, for every name
// as the reader will spell it, the real files behind it in listing order,
// and copy takes them in that order (take_listed_file), so that each listed
// file is copied once under its own name.
// /s walks the tree with a stack of its own, so any depth ends with a
// listing; a folder whose last subdirectory is being walked holds no
// descriptor any more, so a deep chain of folders needs two at a time.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/codepage.h"
#include "runtime/file_names.h"
#include "runtime/system.h"
#include "shell/commands.h"
#include "shell/listing_layout.h"
#include "shell/shell.h"

namespace shell {

namespace {

constexpr std::string_view nothing_found_line = "Datei nicht gefunden";
constexpr std::size_t output_flush_size = 1 << 20;
constexpr unsigned entries_between_break_checks = 4096;

char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Returns the position of `needle` (lower case) in `hay` ignoring ASCII case, or npos.
std::size_t find_folded(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && fold(hay[i + k]) == needle[k])
      ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool unsafe_byte(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '"' || c == '\\';
}

// Returns `name` as the listing shows it: code page 850 where every
// character exists there, else its own bytes; unsafe bytes become "?".
// `changed` tells whether a byte had to be replaced.
std::string shown_name(std::string_view name, bool& changed) {
  std::string shown;
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    if (auto in_cp850 = runtime::utf8_to_cp850(name)) shown = std::move(*in_cp850);
  }
  if (shown.empty()) shown = name;
  changed = false;
  for (char& c : shown)
    if (unsafe_byte(static_cast<unsigned char>(c))) {
      c = '?';
      changed = true;
    }
  return shown;
}

// Returns the part of an alias made of `part`: letters in upper case, the
// characters an 8.3 name allows, "_" for every other byte, blanks and dots left out.
std::string alias_part(std::string_view part) {
  static constexpr std::string_view allowed = "!#$%&'()-@^_`{}~";
  std::string cleaned;
  for (char c : part) {
    const char u = upper(c);
    if (u == ' ' || u == '.') continue;
    const bool plain = (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                       allowed.find(u) != std::string_view::npos;
    cleaned += plain ? u : '_';
  }
  return cleaned;
}

// Returns the 12 columns of the alias of `shown` ("INDEX    HTM").
std::string alias_of(std::string_view shown, std::unordered_map<std::string, int>& numbers_used) {
  std::string_view rest = shown;
  const bool leading_dot = !rest.empty() && rest.front() == '.';
  while (!rest.empty() && rest.front() == '.')
    rest.remove_prefix(1);
  const std::size_t dot = rest.rfind('.');
  const std::string_view base = dot == std::string_view::npos ? rest : rest.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  std::string alias_base = alias_part(base);
  std::string alias_extension = alias_part(extension);

  std::string upper_base(base), upper_extension(extension);
  for (char& c : upper_base)
    c = upper(c);
  for (char& c : upper_extension)
    c = upper(c);
  const bool already_short = !leading_dot && !alias_base.empty() && base.size() <= 8 &&
                             extension.size() <= 3 && alias_base == upper_base &&
                             alias_extension == upper_extension;
  if (!already_short) {
    alias_extension.resize(std::min<std::size_t>(alias_extension.size(), 3));
    const std::string key = alias_base.substr(0, 6) + '.' + alias_extension;
    const std::string tail = "~" + std::to_string(++numbers_used[key]);
    alias_base = alias_base.substr(0, 8 - tail.size()) + tail;
  }
  alias_base.resize(8, ' ');
  alias_extension.resize(3, ' ');
  return alias_base + ' ' + alias_extension;
}

// Returns `value` in decimal with "." between groups of three digits.
std::string grouped_number(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += '.';
    grouped += digits[i];
  }
  return grouped;
}

// Returns a size that fits into 13 columns: grouped, else bare digits, else
// in units of 1024 with the unit's letter.
std::string size_text(std::uint64_t size) {
  constexpr std::size_t width = 13;
  std::string text = grouped_number(size);
  if (text.size() <= width) return text;
  text = std::to_string(size);
  if (text.size() <= width) return text;
  for (const char* unit : {"K", "M", "G", "T", "P", "E"}) {
    size /= 1024;
    text = std::to_string(size) + unit;
    if (text.size() <= width) break;
  }
  return text;
}

std::string right_aligned(std::string_view text, std::size_t width) {
  std::string field(width > text.size() ? width - text.size() : 0, ' ');
  field += text;
  return field;
}

// One listed entry of a directory.
struct listed_entry {
  std::string name;       // the file system's bytes
  std::string line_name;  // as written in the file line
  bool is_directory = false;
  bool copyable = true;
  std::uint64_t size = 0;
  std::time_t modified = 0;
};

// Returns the last two digits of a year counted from 1900 (as struct tm
// keeps it), also for years before 1900, so that the date keeps its width.
int two_digit_year(int years_since_1900) {
  return (years_since_1900 % 100 + 100) % 100;
}

// The file and subdirectory lines, column by column:
//
//            1         2         3         4
//   1234567890123456789012345678901234567890123456...
//   INDEX    HTM        12.345  22.12.26  11:45 index.htm
//   SOMELO~1 HTM     1.234.567  03.01.07  09:05 Some long name.html
//   BILDER         <DIR>        22.12.26  11:45 Bilder
//   BIG      BIN   12345678901  14.06.07  09:05 big.bin
//
// Alias in columns 1-12, the size right-aligned to column 26 (or "<DIR>"
// in 16-20), the date TT.MM.JJ in 29-36, the time HH:MM in 39-43 with its
// ":" in listing_colon_column (41), a blank in 44, the name from
// listing_name_column (45) to the end of the line (shell/listing_layout.h). A time
// that the calendar cannot hold is shown as 01.01.00 00:00.
std::string entry_line(const listed_entry& entry, std::string_view alias) {
  std::string line(alias);
  line +=
      entry.is_directory ? std::string("   <DIR>      ") : right_aligned(size_text(entry.size), 14);
  std::tm local{};
  if (!::localtime_r(&entry.modified, &local)) {
    local = std::tm{};
    local.tm_mday = 1;
  }
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "  %02d.%02d.%02d  %02d:%02d ", local.tm_mday % 100,
                (local.tm_mon + 1) % 100, two_digit_year(local.tm_year), local.tm_hour % 100,
                local.tm_min % 100);
  line += stamp;
  assert(line.size() == listing_name_column - 1 && line[listing_colon_column - 1] == ':');
  line += entry.line_name;
  line += "\r\n";
  return line;
}

// ---- Output: the listing, written in large pieces ----

struct listing_output {
  command_io* io = nullptr;
  std::string pending;
  bool failed = false;
};

void emit(listing_output& out, std::string_view bytes) {
  out.pending += bytes;
  if (out.pending.size() >= output_flush_size) {
    if (!out.failed && !write_output(*out.io, out.pending)) out.failed = true;
    out.pending.clear();
  }
}

void emit_line(listing_output& out, std::string_view line) {
  emit(out, line);
  emit(out, "\r\n");
}

bool finish_output(listing_output& out) {
  if (!out.failed && !write_output(*out.io, out.pending)) out.failed = true;
  out.pending.clear();
  if (out.failed) shell_message("Fehler beim Schreiben der Verzeichnisliste");
  return !out.failed;
}

// ---- What dir remembers for the copies that follow ----

// The files of the last dir command by the copy source the reader will
// spell for them (folded), each list in listing order with the next to take first.
constexpr std::size_t no_place = static_cast<std::size_t>(-1);
struct remembered_files {
  std::size_t next = no_place;  // the place in listing() of the next to take
  std::size_t last = no_place;
};
std::unordered_map<std::string, remembered_files> listed_by_source;
// Every file listed, once, in listing order; and for each place, the place
// of the next file listed under the same copy source, or no_place. Made at
// the first dir (a deque takes memory as it is made, which start-up may
// not have), and in blocks, so that a long listing is never moved as it grows.
// Each place also keeps the entry of listed_by_source it is remembered
// under (an unordered_map's entries stay where they are as it grows).
struct listed_in_order {
  std::deque<listed_file> files;
  std::deque<std::size_t> next_under_same_source;
  std::deque<std::pair<const std::string, remembered_files>*> source_of;
};
// The place after the file taken last: the copies take the files in listing
// order, so the next is looked for there first.
std::size_t place_after_last_taken = 0;
// The entry under which next_listed_file() found its file last.
std::pair<const std::string, remembered_files>* last_found = nullptr;
listed_in_order& listing() {
  static listed_in_order made;
  return made;
}

// Returns the copy source the reader builds for a file line under the
// directory line of `shown`, folded as the reader folds it.
std::string copy_source_key(std::string_view shown, std::string_view line_name) {
  std::string source(shown);
  source += '\\';
  source += line_name;
  return runtime::fold_name(source);
}

void remember_file(std::string_view shown, std::string_view line_name, std::string path,
                   bool copyable) {
  listed_in_order& order = listing();
  const std::size_t place = order.files.size();
  order.files.push_back({std::move(path), copyable, place});
  order.next_under_same_source.push_back(no_place);
  auto& entry = *listed_by_source.try_emplace(copy_source_key(shown, line_name)).first;
  order.source_of.push_back(&entry);
  remembered_files& remembered = entry.second;
  if (remembered.last == no_place)
    remembered.next = place;
  else
    order.next_under_same_source[remembered.last] = place;
  remembered.last = place;
}

// ---- Entries: one directory read and sorted ----

struct dir_options {
  bool subdirectories = false;  // /s
  bool hidden = false;          // /a
};

// The state of one dir command across its directories.
struct dir_run {
  dir_options options;
  listing_output out;
  std::uint64_t matched = 0;        // entries listed for the current file pattern
  std::uint64_t matched_files = 0;  // files among them
  bool broken = false;              // a break ended the command
  bool failed = false;              // a directory could not be read
};

bool check_break(dir_run& run) {
  if (!run.broken && break_arrived()) {
    run.broken = true;
    shell_message("Abbruch des Befehls dir");
  }
  return run.broken;
}

// Puts `items` in listing order: names ignoring ASCII case (bytes compared
// unsigned, a name before its longer ones), equal ones by their bytes. Each
// name is folded once, not at every comparison.
template <typename Item>
void sort_by_name(std::vector<Item>& items) {
  struct sort_key {
    std::string folded;
    std::size_t index;
  };
  std::vector<sort_key> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string folded = items[i].name;
    for (char& c : folded)
      c = fold(c);
    keys.push_back({std::move(folded), i});
  }
  std::sort(keys.begin(), keys.end(), [&](const sort_key& a, const sort_key& b) {
    if (a.folded != b.folded) return a.folded < b.folded;
    return items[a.index].name < items[b.index].name;
  });
  std::vector<Item> sorted;
  sorted.reserve(items.size());
  for (const sort_key& key : keys)
    sorted.push_back(std::move(items[key.index]));
  items = std::move(sorted);
}

// Writes "?" for the blank of every "verzeichnis von " in `name`; returns
// whether there was one.
bool mend_directory_mark(std::string& name) {
  bool mended = false;
  for (std::size_t at; (at = find_folded(name, listing_directory_mark)) != std::string::npos;) {
    name[at + listing_directory_mark.size() - 1] = '?';
    mended = true;
  }
  return mended;
}

// Returns the directory line for `shown`; a ":" that lands in column 41 is
// written as "?" (`changed` then becomes true).
std::string directory_line(std::string_view shown, bool& changed) {
  std::string line(listing_directory_line_start);
  line += shown;
  if (line.size() >= listing_colon_column && line[listing_colon_column - 1] == ':') {
    line[listing_colon_column - 1] = '?';
    changed = true;
  }
  return line;
}

std::string joined_path(std::string_view directory, std::string_view name) {
  if (directory == ".") return std::string(name);
  std::string path(directory);
  if (path.empty() || path.back() != '\\') path += '\\';
  path += name;
  return path;
}

// Returns the path of `name` in the directory at `path` ("." for the current one).
std::string real_path_of(std::string_view path, std::string_view name) {
  if (path == ".") return std::string(name);
  std::string joined(path);
  if (joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

void report_not_copyable(std::string_view shown_directory, std::string_view line_name) {
  shell_message("Datei kann nicht kopiert werden, der Name enth\x84lt unzul\x84ssige Zeichen: " +
                joined_path(shown_directory, line_name));
}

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
};

// What one directory holds for the listing: the matching entries and (with
// /s) the subdirectories to walk, both in listing order.
struct directory_entries {
  std::vector<listed_entry> entries;
  std::vector<subdirectory> subdirectories;
};

// One entry read from a directory whose status is still to be read.
struct entry_to_stat {
  std::string name;
  std::string shown;
  bool changed = false;
  bool check_directory = false;  // /s with the type unknown: looked at without following a link
  bool matched = false;          // matches the pattern: its status gives size and date
  bool real_directory = false;   // the result of check_directory
  bool listed = false;           // its status was read: a regular file or a directory
  bool is_directory = false;
  std::uint64_t size = 0;
  std::time_t modified = 0;
};

// Reads the status `entry` needs, relative to the open directory `fd`. A
// matched entry whose status cannot be read (a broken link) or that is
// neither a regular file nor a directory is not listed.
void read_status(int fd, entry_to_stat& entry) noexcept {
  if (entry.check_directory) {
    struct stat own;
    entry.real_directory =
        ::fstatat(fd, entry.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode);
  }
  if (!entry.matched) return;
  struct stat status;
  if (::fstatat(fd, entry.name.c_str(), &status, 0) != 0) return;
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return;
  entry.listed = true;
  entry.is_directory = S_ISDIR(status.st_mode);
  entry.size = static_cast<std::uint64_t>(status.st_size);
  entry.modified = status.st_mtime;
}

// How many threads read the status of a directory's entries, and from how
// many entries on; below that one thread does it. Under a limit of the
// address space the run's thread does it alone: each helper's stack takes
// address space that the run may need later, and the C library keeps the
// stacks of ended threads for reuse, so a limit the plain loop fits in
// would end the run with 7.
unsigned threads_for_status() {
  rlimit address_space{};
  if (::getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY)
    return 1;
  return std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
}
unsigned status_threads = threads_for_status();
std::size_t entries_for_threads = 2048;
constexpr std::size_t entries_per_chunk = 256;

// The entries of one directory whose status is read in chunks, on the
// run's thread and on helpers that take the next chunk each. The marks are
// the run's thread's to look at: it stops the helpers through `stopped`.
struct status_pass {
  int fd = -1;
  std::vector<entry_to_stat>* entries = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
};

// Reads chunks until none is left, or (on the run's thread) a break,
// SIGTERM or SIGHUP is marked, or (on a helper) the run's thread stopped.
void read_status_chunks(status_pass& pass, bool run_thread) noexcept {
  std::vector<entry_to_stat>& entries = *pass.entries;
  for (;;) {
    if (run_thread && runtime::any_mark()) pass.stopped.store(true);
    if (pass.stopped.load()) return;
    const std::size_t first = pass.next.fetch_add(entries_per_chunk);
    if (first >= entries.size()) return;
    const std::size_t last = std::min(entries.size(), first + entries_per_chunk);
    for (std::size_t i = first; i < last; ++i)
      read_status(pass.fd, entries[i]);
  }
}

// Reads the status of every entry of `entries`. A directory with many
// entries is read on several threads; the helpers are started with every
// signal blocked, so that a break reaches the run's thread. A helper that
// cannot be started leaves its chunks to the others, the run's thread
// among them. Stops early only when a mark is set.
void read_all_status(int fd, std::vector<entry_to_stat>& entries) {
  status_pass pass;
  pass.fd = fd;
  pass.entries = &entries;
  std::vector<std::thread> helpers;
  const unsigned wanted = entries.size() >= entries_for_threads ? status_threads : 1;
  if (wanted > 1) {
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    try {
      helpers.reserve(wanted - 1);
      for (unsigned i = 1; i < wanted; ++i)
        helpers.emplace_back([&pass] { read_status_chunks(pass, false); });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  read_status_chunks(pass, true);
  for (std::thread& helper : helpers)
    helper.join();
}

// Reads the directory `place` into its entries that match `pattern`;
// `fd` stays open. A directory that cannot be read, or only in part, is
// said on standard error and marks the run as failed. The names are read
// first and their status after, which many threads share for a large
// directory; what is listed does not depend on how many.
directory_entries read_entries(const directory_place& place, std::string_view pattern,
                               dir_run& run) {
  directory_entries found;
  const int reading = ::fcntl(place.fd, F_DUPFD_CLOEXEC, 0);
  DIR* stream = reading < 0 ? nullptr : ::fdopendir(reading);
  if (!stream) {
    if (reading >= 0) ::close(reading);
    shell_message("Verzeichnis kann nicht gelesen werden: " + place.shown);
    run.failed = true;
    return found;
  }
  std::vector<entry_to_stat> to_stat;
  unsigned since_check = 0;
  int read_error = 0;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(stream);
    if (!item) {
      read_error = errno;
      break;
    }
    if (++since_check == entries_between_break_checks) {
      since_check = 0;
      if (check_break(run)) break;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    if (name.front() == '.' && !run.options.hidden) continue;
    entry_to_stat entry;
    entry.shown = shown_name(name, entry.changed);
    if (run.options.subdirectories) {
      if (item->d_type == DT_DIR)
        found.subdirectories.push_back({std::string(name), entry.shown, entry.changed});
      entry.check_directory = item->d_type == DT_UNKNOWN;
    }
    entry.matched =
        runtime::wild_card_match(pattern, name) || runtime::wild_card_match(pattern, entry.shown);
    if (!entry.matched && !entry.check_directory) continue;
    entry.name = name;
    to_stat.push_back(std::move(entry));
  }
  ::closedir(stream);
  if (!run.broken) {
    read_all_status(place.fd, to_stat);
    check_break(run);
  }
  if (read_error != 0 && !run.broken) {
    shell_message("Verzeichnis kann nicht vollst\x84ndig gelesen werden: " + place.shown);
    run.failed = true;
  }
  if (run.broken) return found;
  for (entry_to_stat& item : to_stat) {
    if (item.real_directory) found.subdirectories.push_back({item.name, item.shown, item.changed});
    if (!item.listed) continue;
    listed_entry entry;
    entry.name = std::move(item.name);
    entry.is_directory = item.is_directory;
    entry.size = item.size;
    entry.modified = item.modified;
    entry.line_name = std::move(item.shown);
    const bool mended = mend_directory_mark(entry.line_name);
    entry.copyable = !item.changed && !mended &&
                     find_folded(entry.line_name, listing_subdirectory_mark) == std::string::npos;
    found.entries.push_back(std::move(entry));
  }
  sort_by_name(found.entries);
  sort_by_name(found.subdirectories);
  return found;
}

// ---- Output of one directory ----

// Writes the directory line, the entry lines and the summary of one
// directory, and remembers its files for the copies that follow.
void write_directory(const directory_place& place, const directory_entries& found, dir_run& run) {
  if (found.entries.empty() || run.broken) return;
  emit_line(run.out, "");
  bool changed = false;
  const std::string line = directory_line(place.shown, changed);
  emit_line(run.out, line);
  // The directory as the reader takes it from the line, with any mended byte.
  const std::string_view listed_directory =
      std::string_view(line).substr(listing_directory_line_start.size());
  const bool directory_copyable = place.copyable && !changed;
  emit_line(run.out, "");
  std::unordered_map<std::string, int> numbers_used;
  std::uint64_t files = 0, directories = 0, bytes = 0;
  for (const listed_entry& entry : found.entries) {
    emit(run.out, entry_line(entry, alias_of(entry.line_name, numbers_used)));
    if (entry.is_directory) {
      ++directories;
      continue;
    }
    ++files;
    bytes += entry.size;
    const bool copyable = directory_copyable && entry.copyable;
    if (!copyable) report_not_copyable(place.shown, entry.line_name);
    remember_file(listed_directory, entry.line_name, real_path_of(place.path, entry.name),
                  copyable);
  }
  emit_line(run.out, right_aligned(grouped_number(files), 10) + " Datei(en) " +
                         right_aligned(grouped_number(bytes), 14) + " Bytes");
  if (directories > 0)
    emit_line(run.out, right_aligned(grouped_number(directories), 10) + " Verzeichnis(se)");
  run.matched += found.entries.size();
  run.matched_files += files;
}

// ---- The walk ----

// A listed directory whose subdirectories are still to be walked; the next
// one is at the back of `pending`.
struct walk_frame {
  directory_place place;
  std::vector<subdirectory> pending;
  walk_frame() = default;
  walk_frame(walk_frame&& other) noexcept
      : place(std::move(other.place)), pending(std::move(other.pending)) {
    other.place.fd = -1;
  }
  walk_frame(const walk_frame&) = delete;
  walk_frame& operator=(const walk_frame&) = delete;
  ~walk_frame() {
    if (place.fd >= 0) ::close(place.fd);
  }
};

// Lists the directory `top` and, with /s, every subdirectory below it, each
// directory before its subdirectories and those in listing order. Takes
// over top.fd. The walk keeps its own stack instead of recursing.
void list_tree(directory_place top, std::string_view pattern, dir_run& run) {
  std::vector<walk_frame> stack;
  // Lists one directory and keeps it on the stack while it has
  // subdirectories to walk; closes its descriptor otherwise.
  const auto visit = [&](directory_place place) {
    walk_frame frame;
    frame.place = std::move(place);
    directory_entries found = read_entries(frame.place, pattern, run);
    write_directory(frame.place, found, run);
    if (found.subdirectories.empty() || run.broken) return;
    std::reverse(found.subdirectories.begin(), found.subdirectories.end());
    frame.pending = std::move(found.subdirectories);
    stack.push_back(std::move(frame));
  };
  visit(std::move(top));
  while (!stack.empty() && !check_break(run)) {
    walk_frame& parent = stack.back();
    const subdirectory sub = std::move(parent.pending.back());
    parent.pending.pop_back();
    directory_place place;
    place.fd = runtime::retry_call([&] {
      return ::openat(parent.place.fd, sub.name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    place.shown = joined_path(parent.place.shown, sub.shown);
    place.path = real_path_of(parent.place.path, sub.name);
    place.copyable = parent.place.copyable && !sub.shown_changed;
    // The parent's last subdirectory is open: the parent is needed no more.
    if (parent.pending.empty()) stack.pop_back();
    if (place.fd < 0) {
      shell_message("Verzeichnis kann nicht gelesen werden: " + place.shown);
      run.failed = true;
      continue;
    }
    visit(std::move(place));
  }
}

// ---- File patterns ----

// Returns the directory part of a file pattern as the directory line
// shows it: "\" for every separator, no separator at the end except for the
// root, "." when it is empty; unsafe bytes become "?".
std::string shown_directory(std::string_view directory, bool& changed) {
  std::string shown;
  for (char c : directory) {
    if (c == '/') c = '\\';
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c != '\\' && unsafe_byte(byte)) {
      c = '?';
      changed = true;
    }
    shown += c;
  }
  while (shown.size() > 1 && shown.back() == '\\')
    shown.pop_back();
  if (shown.empty()) shown = ".";
  return shown;
}

// Returns the directory part for opening: no separator at the end except
// for the root, "." when it is empty.
std::string directory_to_open(std::string_view directory) {
  while (directory.size() > 1 && (directory.back() == '\\' || directory.back() == '/'))
    directory.remove_suffix(1);
  if (directory.empty()) return ".";
  return std::string(directory);
}

bool is_directory(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Returns true when `file_pattern` begins with a drive letter ("c:").
bool names_a_drive(std::string_view file_pattern) {
  if (file_pattern.size() < 2 || file_pattern[1] != ':') return false;
  const char letter = fold(file_pattern[0]);
  return letter >= 'a' && letter <= 'z';
}

void list_file_pattern(std::string_view file_pattern, dir_run& run) {
  run.matched = 0;
  run.matched_files = 0;
  if (names_a_drive(file_pattern)) {
    shell_message(
        "Laufwerksangaben wie \"" + std::string(file_pattern.substr(0, 2)) +
        "\" gibt es hier nicht; den Ordner ohne Laufwerk angeben: " + std::string(file_pattern));
    emit_line(run.out, "");
    emit_line(run.out, nothing_found_line);
    return;
  }
  const std::size_t separator = file_pattern.find_last_of("\\/");
  std::string_view directory = separator == std::string_view::npos
                                   ? std::string_view()
                                   : file_pattern.substr(0, separator + 1);
  std::string_view pattern =
      separator == std::string_view::npos ? file_pattern : file_pattern.substr(separator + 1);
  if (pattern.empty()) {
    pattern = "*";
  } else if (pattern.find_first_of("*?") == std::string_view::npos &&
             is_directory(runtime::resolve_name(file_pattern))) {
    directory = file_pattern;
    pattern = "*";
  }

  directory_place top;
  top.path = runtime::resolve_name(directory_to_open(directory));
  top.fd = runtime::open_file(top.path.c_str(), O_RDONLY | O_DIRECTORY).release();
  const int open_error = errno;
  bool changed = false;
  top.shown = shown_directory(directory, changed);
  top.copyable = !changed;
  if (top.fd >= 0) {
    list_tree(std::move(top), pattern, run);
  } else if (open_error != ENOENT && open_error != ENOTDIR) {
    shell_message("Verzeichnis kann nicht gelesen werden: " + top.shown);
    run.failed = true;
  }
  if (run.broken) return;
  if (run.matched == 0) {
    emit_line(run.out, "");
    emit_line(run.out, nothing_found_line);
  }
  if (run.matched_files == 0)
    shell_message(std::string(nothing_found_line) + ": " + std::string(file_pattern));
}

std::optional<char> switch_letter(std::string_view word) {
  if (word.size() != 2 || word[0] != '/') return std::nullopt;
  const char letter = fold(word[1]);
  if (letter == 's' || letter == 'a') return letter;
  return std::nullopt;
}

}  // namespace

int dir_command(const std::vector<std::string>& arguments, command_io& io) {
  // The readers ahead read the files of the listing that is forgotten now.
  stop_reading_ahead();
  listed_by_source.clear();
  listing().files.clear();
  listing().next_under_same_source.clear();
  listing().source_of.clear();
  place_after_last_taken = 0;
  last_found = nullptr;
  dir_run run;
  run.out.io = &io;
  std::vector<std::string_view> file_patterns;
  for (const std::string& word : arguments) {
    if (const auto letter = switch_letter(word)) {
      (*letter == 's' ? run.options.subdirectories : run.options.hidden) = true;
    } else {
      file_patterns.push_back(word);
    }
  }
  if (file_patterns.empty()) file_patterns.push_back("*");

  bool no_file_found = false;
  for (std::string_view file_pattern : file_patterns) {
    if (check_break(run)) break;
    list_file_pattern(file_pattern, run);
    if (run.matched_files == 0) no_file_found = true;
  }
  if (!finish_output(run.out)) return write_error_number(io.write_error);
  return (no_file_found || run.broken || run.failed) ? 1 : 0;
}

void set_dir_status_threads(unsigned threads, std::size_t from_entries) {
  status_threads = std::max(1u, threads);
  entries_for_threads = from_entries;
}

const listed_file* next_listed_file(std::string_view source) {
  last_found = nullptr;
  listed_in_order& order = listing();
  // The file after the last one taken, when it is the next under a key that
  // is `source` itself (a source the run built from its lower-cased listing
  // is folded already), is what the lookup by the folded name would find.
  if (place_after_last_taken < order.files.size()) {
    auto* const entry = order.source_of[place_after_last_taken];
    if (entry->second.next == place_after_last_taken && entry->first == source) {
      last_found = entry;
      return &order.files[place_after_last_taken];
    }
  }
  const auto found = listed_by_source.find(runtime::fold_name(source));
  if (found == listed_by_source.end() || found->second.next == no_place) return nullptr;
  last_found = &*found;
  return &order.files[found->second.next];
}

void take_listed_file(const listed_file& file) {
  assert(last_found && last_found->second.next == file.place);
  last_found->second.next = listing().next_under_same_source[file.place];
  last_found = nullptr;
  place_after_last_taken = file.place + 1;
}

std::optional<listed_file> take_listed_file(std::string_view source) {
  const listed_file* next = next_listed_file(source);
  if (!next) return std::nullopt;
  listed_file taken = *next;
  take_listed_file(*next);
  return taken;
}

const std::deque<listed_file>& listed_files() {
  return listing().files;
}

}  // namespace shell
