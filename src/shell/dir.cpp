// dir.cpp - the dir command: a German directory listing in code page 850.
//
// Notes: the 8.3 alias is made up here (Linux keeps none): a name that is
// already 8.3 shows itself in upper case, any other the first letters of its
// name, "~" and a number counted per directory, and the first three letters
// of its extension. "/s" and "/a" (any case) are switches, every other word
// a file pattern, so "/tmp/x/*.htm" is a path. "." and ".." are never
// listed; hidden names (a leading ".") and hidden subdirectories come only
// with /a. Only a directory with something matched gets a directory line;
// "Datei nicht gefunden" follows a file pattern that matched nothing
// anywhere. A size too wide for its 13 columns loses its separators, and
// past that is written in units of 1024 with a letter (K, M, G, ...).
// The reader of the listing takes any line holding "verzeichnis von " for a
// directory line and passes over any line holding "<dir>": so the blank of a
// "verzeichnis von " in a name, and a ":" that would land in column 41 of a
// directory line, are written as "?" like the other unsafe bytes, and those
// files, and files whose names hold "<dir>", are reported as not copyable.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/codepage.h"
#include "runtime/file_names.h"
#include "runtime/termination.h"
#include "shell/commands.h"

namespace shell {

namespace {

constexpr std::string_view directory_line_start = " Verzeichnis von ";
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
// ":" in 41, a blank in 44, the name from 45 to the end of the line.
std::string entry_line(const listed_entry& entry, std::string_view alias) {
  std::string line(alias);
  line +=
      entry.is_directory ? std::string("   <DIR>      ") : right_aligned(size_text(entry.size), 14);
  std::tm local{};
  if (!::localtime_r(&entry.modified, &local)) local = std::tm{};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "  %02d.%02d.%02d  %02d:%02d ", local.tm_mday % 100,
                (local.tm_mon + 1) % 100, local.tm_year % 100, local.tm_hour % 100,
                local.tm_min % 100);
  line += stamp;
  line += entry.line_name;
  line += "\r\n";
  return line;
}

// The listing as it goes to standard output, written in large pieces.
struct listing_output {
  std::string pending;
  bool failed = false;
};

void emit(listing_output& out, std::string_view bytes) {
  out.pending += bytes;
  if (out.pending.size() >= output_flush_size) {
    if (!out.failed && !write_output(out.pending)) out.failed = true;
    out.pending.clear();
  }
}

void emit_line(listing_output& out, std::string_view line) {
  emit(out, line);
  emit(out, "\r\n");
}

bool finish_output(listing_output& out) {
  if (!out.failed && !write_output(out.pending)) out.failed = true;
  out.pending.clear();
  if (out.failed) shell_message("Fehler beim Schreiben der Verzeichnisliste");
  return !out.failed;
}

struct dir_options {
  bool subdirectories = false;  // /s
  bool hidden = false;          // /a
};

// The state of one dir command across its directories.
struct dir_run {
  dir_options options;
  listing_output out;
  std::uint64_t matched = 0;  // entries listed for the current file pattern
  bool broken = false;        // a break ended the command
  bool failed = false;        // a directory could not be read
};

bool check_break(dir_run& run) {
  if (!run.broken && runtime::take_command_break()) {
    run.broken = true;
    shell_message("Abbruch des Befehls dir");
  }
  return run.broken;
}

// Orders names ignoring ASCII case, equal ones by their bytes.
bool name_before(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const unsigned char x = static_cast<unsigned char>(fold(a[i]));
    const unsigned char y = static_cast<unsigned char>(fold(b[i]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Writes "?" for the blank of every "verzeichnis von " in `name`; returns
// whether there was one.
bool mend_directory_mark(std::string& name) {
  bool mended = false;
  for (std::size_t at; (at = find_folded(name, "verzeichnis von ")) != std::string::npos;) {
    name[at + 15] = '?';
    mended = true;
  }
  return mended;
}

// Returns the directory line for `shown`; a ":" that lands in column 41 is
// written as "?" (`changed` then becomes true).
std::string directory_line(std::string_view shown, bool& changed) {
  std::string line(directory_line_start);
  line += shown;
  if (line.size() >= 41 && line[40] == ':') {
    line[40] = '?';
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

// Lists the entries of the open directory `fd` that match `pattern` under
// the directory line for `shown`, then (with /s) each subdirectory the same
// way. Takes over `fd`. `copyable` is false when `shown` no longer names the
// directory (a byte of it was replaced).
void list_directory(int fd, const std::string& shown, bool copyable, std::string_view pattern,
                    dir_run& run) {
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    ::close(fd);
    shell_message("Verzeichnis kann nicht gelesen werden: " + shown);
    run.failed = true;
    return;
  }
  std::vector<listed_entry> entries;
  std::vector<subdirectory> subdirectories;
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
    bool changed = false;
    std::string shown_form = shown_name(name, changed);
    if (run.options.subdirectories) {
      bool real_directory = item->d_type == DT_DIR;
      if (item->d_type == DT_UNKNOWN) {
        struct stat own;
        real_directory =
            ::fstatat(fd, item->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode);
      }
      if (real_directory) subdirectories.push_back({std::string(name), shown_form, changed});
    }
    if (!runtime::wild_card_match(pattern, name) && !runtime::wild_card_match(pattern, shown_form))
      continue;
    struct stat status;
    if (::fstatat(fd, item->d_name, &status, 0) != 0) continue;  // a broken link
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) continue;
    listed_entry entry;
    entry.name = name;
    entry.is_directory = S_ISDIR(status.st_mode);
    entry.size = static_cast<std::uint64_t>(status.st_size);
    entry.modified = status.st_mtime;
    entry.line_name = std::move(shown_form);
    const bool mended = mend_directory_mark(entry.line_name);
    entry.copyable = copyable && !changed && !mended &&
                     find_folded(entry.line_name, "<dir>") == std::string::npos;
    entries.push_back(std::move(entry));
  }
  if (read_error != 0 && !run.broken) {
    shell_message("Verzeichnis kann nicht vollst\x84ndig gelesen werden: " + shown);
    run.failed = true;
  }

  if (!entries.empty() && !run.broken) {
    std::sort(entries.begin(), entries.end(), [](const listed_entry& a, const listed_entry& b) {
      return name_before(a.name, b.name);
    });
    emit_line(run.out, "");
    bool changed = false;
    emit_line(run.out, directory_line(shown, changed));
    if (changed) copyable = false;
    emit_line(run.out, "");
    std::unordered_map<std::string, int> numbers_used;
    std::uint64_t files = 0, directories = 0, bytes = 0;
    for (const listed_entry& entry : entries) {
      emit(run.out, entry_line(entry, alias_of(entry.line_name, numbers_used)));
      if (entry.is_directory) {
        ++directories;
        continue;
      }
      ++files;
      bytes += entry.size;
      if (!copyable || !entry.copyable) report_not_copyable(shown, entry.line_name);
    }
    emit_line(run.out, right_aligned(grouped_number(files), 10) + " Datei(en) " +
                           right_aligned(grouped_number(bytes), 14) + " Bytes");
    if (directories > 0)
      emit_line(run.out, right_aligned(grouped_number(directories), 10) + " Verzeichnis(se)");
    run.matched += entries.size();
  }

  std::sort(
      subdirectories.begin(), subdirectories.end(),
      [](const subdirectory& a, const subdirectory& b) { return name_before(a.name, b.name); });
  for (const subdirectory& sub : subdirectories) {
    if (check_break(run)) break;
    const int sub_fd =
        ::openat(fd, sub.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const std::string sub_shown = joined_path(shown, sub.shown);
    if (sub_fd < 0) {
      shell_message("Verzeichnis kann nicht gelesen werden: " + sub_shown);
      run.failed = true;
      continue;
    }
    list_directory(sub_fd, sub_shown, copyable && !sub.shown_changed, pattern, run);
  }
  ::closedir(stream);
}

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

void list_file_pattern(std::string_view file_pattern, dir_run& run) {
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

  run.matched = 0;
  const int fd = ::open(runtime::resolve_name(directory_to_open(directory)).c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    bool changed = false;
    const std::string shown = shown_directory(directory, changed);
    list_directory(fd, shown, !changed, pattern, run);
  }
  if (run.matched == 0 && !run.broken) {
    emit_line(run.out, "");
    emit_line(run.out, nothing_found_line);
  }
}

std::optional<char> switch_letter(std::string_view word) {
  if (word.size() != 2 || word[0] != '/') return std::nullopt;
  const char letter = fold(word[1]);
  if (letter == 's' || letter == 'a') return letter;
  return std::nullopt;
}

}  // namespace

int dir_command(const std::vector<std::string>& arguments) {
  dir_run run;
  std::vector<std::string_view> file_patterns;
  for (const std::string& word : arguments) {
    if (const auto letter = switch_letter(word)) {
      (*letter == 's' ? run.options.subdirectories : run.options.hidden) = true;
    } else {
      file_patterns.push_back(word);
    }
  }
  if (file_patterns.empty()) file_patterns.push_back("*");

  bool nothing_found = false;
  for (std::string_view file_pattern : file_patterns) {
    if (check_break(run)) break;
    list_file_pattern(file_pattern, run);
    if (run.matched == 0) nothing_found = true;
  }
  const bool written = finish_output(run.out);
  return (written && !nothing_found && !run.broken && !run.failed) ? 0 : 1;
}

}  // namespace shell
