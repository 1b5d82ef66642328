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
// Speed: a directory's names lie in one block, its lines are written by hand
// (the calendar asked once per time stamp met), and the next directories of
// a /s walk are read on helpers. A large directory has the helpers of the
// command (kept for it, since starting a thread costs more than most of
// the work) take its names and status block by block while its raw
// entries are still being read, sort it, make its lines in pieces and
// remember its files; fresh memory, slow to touch the first time, is made
// on them too. Only the run's thread writes, says anything or gives the
// alias numbers, in listing order, so every way gives the same bytes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/codepage.h"
#include "runtime/file_names.h"
#include "runtime/helper_pool.h"
#include "runtime/keyed_hash.h"
#include "runtime/system.h"
#include "runtime/work_file.h"
#include "shell/bucket_places.h"
#include "shell/commands.h"
#include "runtime/listing_layout.h"
#include "shell/shell.h"

namespace shell {

using runtime::listing_colon_column;
using runtime::listing_directory_line_start;
using runtime::listing_directory_mark;
using runtime::listing_name_column;
using runtime::listing_subdirectory_mark;

namespace {

constexpr std::string_view nothing_found_line = "Datei nicht gefunden";
constexpr std::size_t output_flush_size = 1 << 20;
constexpr unsigned entries_between_break_checks = 4096;

constexpr char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
constexpr char upper(char c) {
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

// Sets `own` to `name` as the listing shows it where that differs from the
// name's bytes: code page 850 where every character exists there, else its
// own bytes; unsafe bytes become "?". Returns whether it differs; `changed`
// tells whether a byte had to be replaced. A plain ASCII name costs one look
// at each byte and no copy.
bool shown_name(std::string_view name, std::string& own, bool& changed) {
  changed = false;
  bool ascii = true, unsafe = false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    ascii = ascii && byte < 0x80;
    unsafe = unsafe || unsafe_byte(byte);
  }
  bool differs = false;
  if (!ascii) {
    if (auto in_cp850 = runtime::utf8_to_cp850(name)) {
      own = std::move(*in_cp850);
      differs = true;
      unsafe = std::any_of(own.begin(), own.end(),
                           [](char c) { return unsafe_byte(static_cast<unsigned char>(c)); });
    }
  }
  if (!unsafe) return differs;
  if (!differs) own = name;
  for (char& c : own)
    if (unsafe_byte(static_cast<unsigned char>(c))) {
      c = '?';
      changed = true;
    }
  return true;
}

// ---- The 8.3 alias ----

// What one byte of a name gives in an alias: itself in upper case (letters,
// digits and the characters an 8.3 name allows), "_" (every other byte), or
// nothing (blanks and dots).
struct alias_byte {
  char shown = 0;  // 0: left out
  bool plain = false;
};
constexpr std::array<alias_byte, 256> alias_bytes = [] {
  std::array<alias_byte, 256> table{};
  constexpr std::string_view allowed = "!#$%&'()-@^_`{}~";
  for (int byte = 0; byte < 256; ++byte) {
    const char u = upper(static_cast<char>(byte));
    if (u == ' ' || u == '.') continue;
    const bool plain = (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                       allowed.find(u) != std::string_view::npos;
    table[static_cast<std::size_t>(byte)] = {plain ? u : '_', plain};
  }
  return table;
}();

// The first letters of the alias part made of one part of a name, and
// whether every byte of the part stood in it as it is (upper-cased).
struct alias_part {
  char first[8] = {};
  std::size_t size = 0;   // how many bytes the whole part gives (first holds up to 8)
  bool all_plain = true;  // no byte was replaced or left out
};

alias_part alias_part_of(std::string_view part) {
  alias_part made;
  for (const char c : part) {
    const alias_byte& b = alias_bytes[static_cast<unsigned char>(c)];
    made.all_plain = made.all_plain && b.plain;
    if (b.shown == 0) continue;
    if (made.size < sizeof made.first) made.first[made.size] = b.shown;
    ++made.size;
  }
  return made;
}

// The numbers already given in one directory, by the first six letters of
// an alias and its extension; each letter takes 7 bits (every letter of an
// alias is ASCII and none is 0), so the nine fit one word (alias_key). A
// table of open addressing, at most half full, in one block: a directory of
// a million names is forgotten at once, not node by node. The names, and so
// the keys, are anyone's choice: they are hashed under the run's key.
class alias_numbers {
 public:
  // Returns the next number of `key`: 1 for its first alias.
  std::uint64_t next(std::uint64_t key) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = runtime::keyed_hash(key) & mask;; at = (at + 1) & mask) {
      slot& held = slots_[at];
      if (held.count == 0) {
        held = {key, 1};
        ++used_;
        return 1;
      }
      if (held.key == key) return ++held.count;
    }
  }

 private:
  struct slot {
    std::uint64_t key = 0;
    std::uint64_t count = 0;  // 0: an empty slot
  };
  void grow() {
    std::vector<slot> slots(std::max<std::size_t>(64, slots_.size() * 2));
    const std::size_t mask = slots.size() - 1;
    for (const slot& held : slots_) {
      if (held.count == 0) continue;
      std::size_t at = runtime::keyed_hash(held.key) & mask;
      while (slots[at].count != 0)
        at = (at + 1) & mask;
      slots[at] = held;
    }
    slots_.swap(slots);
  }
  std::vector<slot> slots_;
  std::size_t used_ = 0;
};

std::uint64_t alias_key(const alias_part& base, const alias_part& extension) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 6; ++i)
    key = key << 7 | static_cast<unsigned char>(i < base.size ? base.first[i] : 0);
  for (std::size_t i = 0; i < 3; ++i)
    key = key << 7 | static_cast<unsigned char>(i < extension.size ? extension.first[i] : 0);
  return key;
}

// The parts of the alias of one shown name, before any number is given.
struct alias_parts {
  alias_part base;
  alias_part extension;
  bool already_short = false;  // an 8.3 name: it shows itself in upper case
};

// Returns the alias parts of `shown`: the first letters of its base (the
// name without its leading dots, up to its last dot) and of its extension.
alias_parts alias_parts_of(std::string_view shown) {
  std::string_view rest = shown;
  const bool leading_dot = !rest.empty() && rest.front() == '.';
  while (!rest.empty() && rest.front() == '.')
    rest.remove_prefix(1);
  const std::size_t dot = rest.rfind('.');
  const std::string_view base = dot == std::string_view::npos ? rest : rest.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  alias_parts parts;
  parts.base = alias_part_of(base);
  parts.extension = alias_part_of(extension);
  parts.already_short = !leading_dot && parts.base.size > 0 && base.size() <= 8 &&
                        extension.size() <= 3 && parts.base.all_plain && parts.extension.all_plain;
  return parts;
}

// The alias key of a name that is already 8.3 and takes no number, and of
// one whose key is not known yet (no key uses the top bit).
constexpr std::uint64_t short_alias = ~std::uint64_t{0};
constexpr std::uint64_t alias_key_unknown = short_alias - 1;

// Returns the key under which the alias of `shown` is numbered in its
// directory, or short_alias. Takes no memory.
std::uint64_t alias_key_of(std::string_view shown) {
  const alias_parts parts = alias_parts_of(shown);
  return parts.already_short ? short_alias : alias_key(parts.base, parts.extension);
}

// Appends the 12 columns of the alias of `shown` ("INDEX    HTM") to `to`.
// A name that is already 8.3 shows itself in upper case; any other has
// `number`, the next number of its first six letters and extension in this
// directory (alias_key_of).
void append_alias(std::string& to, std::string_view shown, std::uint64_t number) {
  alias_parts parts = alias_parts_of(shown);
  char columns[12];
  std::fill(std::begin(columns), std::end(columns), ' ');
  std::size_t base_size = std::min<std::size_t>(parts.base.size, 8);
  std::copy_n(parts.base.first, base_size, columns);
  if (!parts.already_short) {
    parts.extension.size = std::min<std::size_t>(parts.extension.size, 3);
    // "~" and the number follow as many letters as leave them room; a
    // number too long for that follows all the letters and is cut at 8.
    char tail[24];
    tail[0] = '~';
    const auto [end, error] = std::to_chars(tail + 1, tail + sizeof tail, number);
    assert(error == std::errc());
    const std::size_t tail_size = static_cast<std::size_t>(end - tail);
    if (tail_size <= 8) base_size = std::min(base_size, 8 - tail_size);
    std::fill(columns + base_size, columns + 8, ' ');
    std::copy_n(tail, std::min<std::size_t>(tail_size, 8 - base_size), columns + base_size);
  }
  std::copy_n(parts.extension.first, std::min<std::size_t>(parts.extension.size, 3), columns + 9);
  to.append(columns, sizeof columns);
}

// ---- Numbers and dates ----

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

// Appends the 14 columns of a size: size_text() right-aligned. A size of
// up to ten digits, which grouped keeps its 13 columns, is written here
// digit by digit.
void append_size_field(std::string& to, std::uint64_t size) {
  constexpr std::size_t width = 14;
  if (size >= 10'000'000'000ULL) {
    to += right_aligned(size_text(size), width);
    return;
  }
  char field[width];
  std::size_t at = width, digits = 0;
  do {
    if (digits > 0 && digits % 3 == 0) field[--at] = '.';
    field[--at] = static_cast<char>('0' + size % 10);
    size /= 10;
    ++digits;
  } while (size > 0);
  std::fill(field, field + at, ' ');
  to.append(field, width);
}

// Returns the last two digits of a year counted from 1900 (as struct tm
// keeps it), also for years before 1900, so that the date keeps its width.
int two_digit_year(int years_since_1900) {
  return (years_since_1900 % 100 + 100) % 100;
}

// The date and time columns of a listing line ("  22.12.26  11:45 ") for
// the last few time stamps met: a folder's files mostly share a few, and the
// calendar is asked once for each.
class stamp_texts {
 public:
  static constexpr std::size_t width = 18;
  std::string_view of(std::time_t modified) {
    cached& slot = slots_[static_cast<std::size_t>(modified) % slots_.size()];
    if (!slot.valid || slot.modified != modified) {
      slot.valid = true;
      slot.modified = modified;
      write(modified, slot.text);
    }
    return std::string_view(slot.text, width);
  }

 private:
  struct cached {
    bool valid = false;
    std::time_t modified = 0;
    char text[width];
  };
  // A time that the calendar cannot hold is shown as 01.01.00 00:00.
  static void write(std::time_t modified, char* text) {
    std::tm local{};
    if (!::localtime_r(&modified, &local)) {
      local = std::tm{};
      local.tm_mday = 1;
    }
    const auto two = [](char* at, int value) {
      at[0] = static_cast<char>('0' + value / 10);
      at[1] = static_cast<char>('0' + value % 10);
    };
    std::memcpy(text, "  00.00.00  00:00 ", width);
    two(text + 2, local.tm_mday % 100);
    two(text + 5, (local.tm_mon + 1) % 100);
    two(text + 8, two_digit_year(local.tm_year));
    two(text + 12, local.tm_hour % 100);
    two(text + 15, local.tm_min % 100);
  }
  std::array<cached, 64> slots_{};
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
// ":" in listing_colon_column (41), a blank in 44, the name from
// listing_name_column (45) to the end of the line (runtime/listing_layout.h).
// `alias_number` is the alias's number (append_alias).
void append_entry_line(std::string& to, bool is_directory, std::uint64_t size,
                       std::string_view stamp, std::string_view line_name,
                       std::uint64_t alias_number) {
  [[maybe_unused]] const std::size_t start = to.size();
  append_alias(to, line_name, alias_number);
  if (is_directory)
    to += "   <DIR>      ";
  else
    append_size_field(to, size);
  to += stamp;
  assert(to.size() - start == listing_name_column - 1 &&
         to[start + listing_colon_column - 1] == ':');
  to += line_name;
  to += "\r\n";
}

// ---- Output: the listing, written in large pieces ----

struct listing_output {
  command_io* io = nullptr;
  std::string pending;
  bool failed = false;
};

// Writes the pending bytes once they reach output_flush_size.
void flush_when_full(listing_output& out) {
  if (out.pending.size() >= output_flush_size) {
    if (!out.failed && !write_output(*out.io, out.pending)) out.failed = true;
    out.pending.clear();
  }
}

void emit(listing_output& out, std::string_view bytes) {
  out.pending += bytes;
  flush_when_full(out);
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

// The copy sources of the files listed, as the reader will spell them
// (folded), kept in blocks that never move so that the table below can
// point into them. A block is written whole where its sources are made
// (write_source) and then handed over.
class source_texts {
 public:
  void adopt(std::unique_ptr<char[]> block) { blocks_.push_back(std::move(block)); }
  void clear() { blocks_.clear(); }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
};

// Writes fold(directory + "\" + name) from `at` on; returns where it ends.
char* write_source(char* at, std::string_view directory, std::string_view name) {
  at = std::transform(directory.begin(), directory.end(), at, fold);
  *at++ = '\\';
  return std::transform(name.begin(), name.end(), at, fold);
}

// Hashed under the run's key: whoever may name files in a listed folder
// could otherwise make names that all fall into one run of the table below.
std::size_t source_hash(std::string_view folded_source) {
  return runtime::keyed_hash(folded_source);
}

// The files of the last dir command under one copy source the reader will
// spell for them (folded), in listing order with the next to take first.
constexpr std::size_t no_place = static_cast<std::size_t>(-1);
struct remembered_files {
  std::string_view source;      // in source_texts
  std::size_t hash = 0;         // source_hash(source)
  std::size_t next = no_place;  // the place in listing() of the next to take
  std::size_t last = no_place;
};

// The copy sources remembered, each once, in the order first listed, and
// found by their text through a table of open addressing (linear probing,
// at most half full) of their places; a place stays as the table grows.
class source_table {
 public:
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  // Returns the place of `source`, whose hash is `hash` (source_hash), or none.
  std::size_t find(std::string_view source, std::size_t hash) const {
    if (slots_.empty()) return none;
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      const std::size_t held = slots_[at];
      if (held == none) return none;
      if (records_[held].hash == hash && records_[held].source == source) return held;
    }
  }

  // Returns the place of `source` (hash `hash`); one not held yet is added,
  // and its text must last as long as the table holds it.
  std::size_t find_or_add(std::string_view source, std::size_t hash) {
    if ((records_.size() + 1) * 2 > slots_.size()) grow(records_.size() + 1);
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      std::size_t& held = slots_[at];
      if (held == none) {
        records_.push_back({source, hash});
        held = records_.size() - 1;
        return held;
      }
      if (records_[held].hash == hash && records_[held].source == source) return held;
    }
  }

  remembered_files& operator[](std::size_t place) { return records_[place]; }

  void clear() {
    records_.clear();
    slots_.clear();
  }

 private:
  std::size_t mask() const { return slots_.size() - 1; }

  // Makes the table at least twice as large, with room for `sources`.
  void grow(std::size_t sources) {
    std::size_t size = std::max<std::size_t>(64, slots_.size() * 2);
    while (size < sources * 2)
      size *= 2;
    std::vector<std::size_t> slots(size, none);
    for (std::size_t place = 0; place < records_.size(); ++place) {
      std::size_t at = records_[place].hash & (size - 1);
      while (slots[at] != none)
        at = (at + 1) & (size - 1);
      slots[at] = place;
    }
    slots_ = std::move(slots);
  }

  std::vector<remembered_files> records_;
  std::vector<std::size_t> slots_;  // places in records_; none where empty
};

// The copy sources are remembered in tables of their own by a few bits of
// their hash, so that threads can remember the files of a large directory,
// each those of its tables, in listing order. A source's number tells its
// table (number % source_tables) and its place there (number / source_tables).
constexpr std::size_t source_tables = 16;
std::size_t table_of(std::size_t hash) {
  return (hash >> (8 * sizeof hash - 8)) % source_tables;
}

// Every file listed, once, in listing order (a deque, so that a long
// listing is never moved as it grows); for each place, the place of the
// next file listed under the same copy source, or no_place, and the number
// of the source it is remembered under. Made at the first dir.
struct listed_in_order {
  std::deque<listed_file> files;
  std::deque<listed_folder> folders;
  std::vector<std::size_t> next_under_same_source;
  std::vector<std::size_t> source_of;
  source_texts sources;
  std::array<source_table, source_tables> by_source;

  remembered_files& source(std::size_t number) {
    return by_source[number % source_tables][number / source_tables];
  }
  // The place after the file taken last: the copies take the files in
  // listing order, so the next is looked for there first.
  std::size_t place_after_last_taken = 0;
  // The number of the source under which next_listed_file() found its file last.
  std::size_t last_found = source_table::none;
};
listed_in_order& listing() {
  static listed_in_order made;
  return made;
}

// Remembers the file at `place` under the copy source `source` (folded,
// lasting in listing().sources) whose hash is `hash`, in its table: the
// files of a table are remembered in listing order, into
// next_under_same_source and source_of made large enough before. A file
// remembered already (a call again after a failure) is left as it is.
void remember_file(std::size_t place, std::string_view source, std::size_t hash) {
  listed_in_order& order = listing();
  const std::size_t table = table_of(hash);
  const std::size_t in_table = order.by_source[table].find_or_add(source, hash);
  remembered_files& remembered = order.by_source[table][in_table];
  if (remembered.last != no_place && remembered.last >= place) return;
  order.next_under_same_source[place] = no_place;
  order.source_of[place] = in_table * source_tables + table;
  if (remembered.last == no_place)
    remembered.next = place;
  else
    order.next_under_same_source[remembered.last] = place;
  remembered.last = place;
}

// Forgets every file remembered.
void forget_files() {
  listed_in_order& order = listing();
  for (source_table& table : order.by_source)
    table.clear();
  order.files.clear();
  order.folders.clear();
  order.next_under_same_source.clear();
  order.source_of.clear();
  order.sources.clear();
  order.place_after_last_taken = 0;
  order.last_found = source_table::none;
}

// ---- Work on threads ----

// How many threads read the status of a large directory's entries, sort
// them and make its lines, and from how many entries on; below that one
// thread does it. Under a limit of the address space the run's thread does
// it alone: each helper's stack takes address space that the run may need
// later, and the C library keeps the stacks of ended threads for reuse, so
// a limit the plain loop fits in would end the run with 7.
unsigned threads_for_status() {
  return runtime::helper_threads(8);
}
unsigned status_threads = threads_for_status();
std::size_t entries_for_threads = 2048;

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

bool check_break(dir_run& run) {
  if (!run.broken && break_arrived()) {
    run.broken = true;
    shell_message("Abbruch des Befehls dir");
  }
  return run.broken;
}

// Returns whether the name folded `a_folded` (bytes `a`) comes before the
// one folded `b_folded` in listing order: names ignoring ASCII case (bytes
// compared unsigned, a name before its longer ones), equal ones by their bytes.
bool listed_before(std::string_view a_folded, std::string_view a, std::string_view b_folded,
                   std::string_view b) {
  const int by_folded = a_folded.compare(b_folded);
  if (by_folded != 0) return by_folded < 0;
  return a < b;
}

// Sorts [first, last) by `before` on the run's thread, looking at the marks
// every 65,536 comparisons: a million names take a third of a second. A
// mark leaves the items in some order and returns; the command then stops
// at its next check_break().
template <typename Iterator, typename Before>
void sort_or_stop_for_marks(Iterator first, Iterator last, const Before& before) {
  struct stopped {};
  unsigned until_look = 1u << 16;
  try {
    std::sort(first, last, [&](const auto& a, const auto& b) {
      if (--until_look == 0) {
        until_look = 1u << 16;
        if (runtime::any_mark()) throw stopped{};
      }
      return before(a, b);
    });
  } catch (const stopped&) {
  }
}

// Puts `items` in listing order by their names. Each name is folded once,
// not at every comparison.
template <typename Item>
void sort_by_name(std::vector<Item>& items) {
  struct sort_key {
    std::string folded;
    std::size_t index;
  };
  std::vector<sort_key> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    keys.push_back({runtime::fold_name(items[i].name), i});
  sort_or_stop_for_marks(keys.begin(), keys.end(), [&](const sort_key& a, const sort_key& b) {
    return listed_before(a.folded, items[a.index].name, b.folded, items[b.index].name);
  });
  std::vector<Item> sorted;
  sorted.reserve(items.size());
  for (const sort_key& key : keys)
    sorted.push_back(std::move(items[key.index]));
  items = std::move(sorted);
}

// Writes "?" for the blank of every "verzeichnis von " in `name`.
void mend_directory_mark(std::string& name) {
  for (std::size_t at; (at = find_folded(name, listing_directory_mark)) != std::string::npos;)
    name[at + listing_directory_mark.size() - 1] = '?';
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
  std::string joined;
  joined.reserve(path.size() + 1 + name.size());
  joined += path;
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
  // How copy reaches it again (listed_folder): the pattern's folder and the
  // parts of the walk below it.
  std::string top;
  std::string below;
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
  bool listed = false;           // its status was read: a regular file or a directory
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

// Sorts `keys` by `before` on up to `threads` threads, as a sample sort: a
// sorted sample of the keys gives splitters that cut them into a few
// buckets for each thread; threads put the keys of their pieces into the
// buckets (in the order met) and then sort the buckets at once. No two keys
// of a directory are equal (its names differ), so the order is the
// one-thread sort's.
template <typename Before>
void sort_keys(std::vector<sort_key>& keys, runtime::helper_pool* team, const Before& before) {
  const std::size_t count = keys.size();
  if (!team || !team->threaded() || count < 2) {
    sort_or_stop_for_marks(keys.begin(), keys.end(), before);
    return;
  }
  const std::size_t buckets = std::size_t{team->threads()} * 2, pieces = buckets;
  std::vector<sort_key> sample;
  const std::size_t sample_size = std::min(count, buckets * 16);
  sample.reserve(sample_size);
  for (std::size_t i = 0; i < sample_size; ++i)
    sample.push_back(keys[i * count / sample_size]);
  std::sort(sample.begin(), sample.end(), before);
  std::vector<sort_key> splitters;  // a key goes into the bucket after every splitter not after it
  splitters.reserve(buckets - 1);
  for (std::size_t bucket = 1; bucket < buckets; ++bucket)
    splitters.push_back(sample[bucket * sample_size / buckets]);
  const auto piece_start = [&](std::size_t piece) { return piece * count / pieces; };
  // In each piece, the bucket of each key and how many go into each bucket.
  std::vector<std::uint16_t> bucket_of(count);
  std::vector<std::size_t> counts(pieces * buckets, 0);
  // The keys in order go to fresh memory, made on a thread of its own
  // meanwhile (the first touch of fresh memory is slow).
  std::vector<sort_key> sorted;
  team->run(pieces + 1, [&](std::size_t piece) {
    if (piece == pieces) {
      sorted.resize(count);
      return;
    }
    std::fill_n(counts.begin() + static_cast<std::ptrdiff_t>(piece * buckets), buckets, 0);
    for (std::size_t i = piece_start(piece); i < piece_start(piece + 1); ++i) {
      const auto bucket = static_cast<std::size_t>(
          std::upper_bound(splitters.begin(), splitters.end(), keys[i], before) -
          splitters.begin());
      bucket_of[i] = static_cast<std::uint16_t>(bucket);
      ++counts[piece * buckets + bucket];
    }
  });
  // Where each piece's keys of each bucket go: the buckets one after
  // another, each bucket's keys in the order of the pieces.
  std::vector<std::size_t> starts;
  std::vector<std::size_t> bucket_starts;
  place_buckets(counts, pieces, buckets, starts, bucket_starts);
  team->run(pieces, [&](std::size_t piece) {
    std::size_t* const next = starts.data() + piece * buckets;
    std::vector<std::size_t> to(next, next + buckets);
    for (std::size_t i = piece_start(piece); i < piece_start(piece + 1); ++i)
      sorted[to[bucket_of[i]]++] = keys[i];
  });
  team->run(buckets, [&](std::size_t bucket) {
    std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(bucket_starts[bucket]),
              sorted.begin() + static_cast<std::ptrdiff_t>(bucket_starts[bucket + 1]), before);
  });
  keys.swap(sorted);
}

// Puts found.listed in listing order (listed_before), by the sort keys
// of the listed entries, with `team` when it is given.
void sort_listed(directory_entries& found, runtime::helper_pool* team) {
  // The keys are sorted where they are, the entries not listed left out.
  std::vector<sort_key>& keys = found.keys;
  keys.erase(std::remove_if(keys.begin(), keys.end(),
                            [](const sort_key& key) { return key.index == no_place; }),
             keys.end());
  sort_keys(keys, team, [&](const sort_key& a, const sort_key& b) {
    if (a.first_bytes[0] != b.first_bytes[0]) return a.first_bytes[0] < b.first_bytes[0];
    if (a.first_bytes[1] != b.first_bytes[1]) return a.first_bytes[1] < b.first_bytes[1];
    const int by_folded = a.folded.compare(b.folded);
    if (by_folded != 0) return by_folded < 0;
    return found.name_of(found.entries[a.index]) < found.name_of(found.entries[b.index]);
  });
  found.listed.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    found.listed[i] = keys[i].index;
}

// Reads the status `entry` needs, relative to the open directory `fd`, and
// folds its name; looks for the marks the reader takes for other lines in
// the name it would list. A matched entry whose status cannot be read (a
// broken link) or that is neither a regular file nor a directory is not
// listed. Takes no memory.
void read_status(int fd, directory_entries& found, std::size_t index) noexcept {
  directory_entry& entry = found.entries[index];
  const char* const name = found.names.data() + entry.name_at;
  std::transform(name, name + entry.name_size, found.folded.data() + entry.name_at, fold);
  if (!entry.check_directory && !entry.matched) return;
  // The name ends with the NUL that follows it in `names`.
  if (entry.check_directory) {
    struct stat own;
    entry.real_directory =
        ::fstatat(fd, name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode);
  }
  if (!entry.matched) return;
  struct stat status;
  if (entry.maybe_link) {
    if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
    // Another user's link is listed as what it is, a file that copy will
    // refuse: the size and date of what it points at are not the
    // planter's to read out into the listing.
    if (S_ISLNK(status.st_mode)) {
      if (!link_may_be_followed(status.st_uid)) {
        status.st_mode = S_IFREG;
      } else {
        // The size and date shown are those of a file in folders not listed.
        runtime::note_link_followed();
        if (::fstatat(fd, name, &status, 0) != 0) return;
      }
    }
  } else if (::fstatat(fd, name, &status, 0) != 0) {
    return;
  }
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return;
  entry.listed = true;
  entry.is_directory = S_ISDIR(status.st_mode);
  entry.size = static_cast<std::uint64_t>(status.st_size);
  entry.modified = status.st_mtime;
  const std::string_view shown = found.shown_of(entry);
  entry.has_directory_mark = find_folded(shown, listing_directory_mark) != std::string_view::npos;
  entry.has_subdirectory_mark =
      find_folded(shown, listing_subdirectory_mark) != std::string_view::npos;
  entry.alias_key = entry.has_directory_mark ? alias_key_unknown : alias_key_of(shown);
  // The key is made here, where the folded name was just written.
  sort_key& key = found.keys[index];
  const char* const folded = found.folded.data() + entry.name_at;
  for (std::size_t i = 0; i < 16; ++i)
    key.first_bytes[i / 8] = key.first_bytes[i / 8] << 8 |
                             (i < entry.name_size ? static_cast<unsigned char>(folded[i]) : 0u);
  key.folded = std::string_view(folded, entry.name_size);
  key.index = index;
}

constexpr std::size_t entries_per_chunk = 256;

// The entries of one directory whose status is read in chunks, on the
// run's thread and on helpers that take the next chunk each. The marks are
// the run's thread's to look at: it stops the helpers through `stopped`.
struct status_pass {
  int fd = -1;
  directory_entries* found = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
};

// Reads chunks until none is left, or (on the run's thread) a break,
// SIGTERM or SIGHUP is marked, or (on a helper) the run's thread stopped.
void read_status_chunks(status_pass& pass, bool run_thread) noexcept {
  std::vector<directory_entry>& entries = pass.found->entries;
  for (;;) {
    if (run_thread && runtime::any_mark()) pass.stopped.store(true);
    if (pass.stopped.load()) return;
    const std::size_t first = pass.next.fetch_add(entries_per_chunk);
    if (first >= entries.size()) return;
    const std::size_t last = std::min(entries.size(), first + entries_per_chunk);
    for (std::size_t i = first; i < last; ++i)
      read_status(pass.fd, *pass.found, i);
  }
}

// Reads the status of every entry of `found`, with the helpers of `team`
// beside the run's thread when there is one (a directory with many
// entries). Helpers that could not be started leave their chunks to the
// others, the run's thread among them. Stops early only when a mark is set.
void read_all_status(int fd, directory_entries& found, runtime::helper_pool* team) {
  found.folded.resize(found.names.size());
  found.keys.resize(found.entries.size());
  status_pass pass;
  pass.fd = fd;
  pass.found = &found;
  if (team) {
    team->begin_job(
        [](void* context) noexcept {
          read_status_chunks(*static_cast<status_pass*>(context), false);
        },
        &pass);
  }
  read_status_chunks(pass, true);
  if (team) team->end_job();
}

// Adds the entry `name` of a directory, whose type by the directory is
// `type` (DT_DIR, DT_UNKNOWN, ...), to `found` with what the name alone
// tells (shown name, match, type), when dir may list it or walk into it.
// `shown` is room to use; `matches_all` tells that `pattern` matches every name.
void add_name(directory_entries& found, std::string_view name, unsigned char type,
              std::string_view pattern, bool matches_all, const dir_options& options,
              std::string& shown) {
  if (name == "." || name == "..") return;
  if (name.front() == '.' && !options.hidden) return;
  directory_entry entry;
  const bool shown_differs = shown_name(name, shown, entry.changed);
  if (options.subdirectories) {
    entry.subdirectory = type == DT_DIR;
    entry.check_directory = type == DT_UNKNOWN;
  }
  entry.maybe_link = type == DT_LNK || type == DT_UNKNOWN;
  entry.matched = matches_all || runtime::wild_card_match(pattern, name) ||
                  (shown_differs && runtime::wild_card_match(pattern, shown));
  if (!entry.matched && !entry.check_directory && !entry.subdirectory) return;
  if (shown_differs) {
    entry.own_shown = static_cast<std::uint32_t>(found.own_shown.size());
    found.own_shown.push_back(std::move(shown));
    shown.clear();
  }
  entry.name_at = found.names.size();
  entry.name_size = static_cast<std::uint32_t>(name.size());
  found.names += name;
  found.names += '\0';
  found.entries.push_back(entry);
}

// Returns whether `pattern` matches every name.
bool matches_every_name(std::string_view pattern) {
  return pattern == "*" || pattern == "*.*";
}

// Reads the names of the directory open at `fd` that dir may list or walk
// into `found`, with what the name alone tells (shown name, match, type),
// from the first entry on; `fd` stays open. Returns 0, or the errno of a
// readdir that failed part way; -1 when the directory cannot be read at
// all. Asks stop() every entries_between_break_checks entries and ends the
// reading when it returns true.
template <typename Stop>
int read_names(int fd, std::string_view pattern, const dir_options& options,
               directory_entries& found, Stop stop) {
  const int reading = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* stream = reading < 0 ? nullptr : ::fdopendir(reading);
  if (!stream) {
    if (reading >= 0) ::close(reading);
    return -1;
  }
  // The copy shares the offset of `fd`, which a reading ahead may have moved.
  ::rewinddir(stream);
  const bool matches_all = matches_every_name(pattern);
  unsigned since_check = 0;
  int read_error = 0;
  std::string shown;
  try {
    for (;;) {
      errno = 0;
      const dirent* item = ::readdir(stream);
      if (!item) {
        read_error = errno;
        break;
      }
      if (++since_check == entries_between_break_checks) {
        since_check = 0;
        if (stop()) break;
      }
      add_name(found, item->d_name, item->d_type, pattern, matches_all, options, shown);
    }
  } catch (...) {
    ::closedir(stream);
    throw;
  }
  ::closedir(stream);
  return read_error;
}

// Returns the helpers that share the work on a directory of `entries`
// entries with the run's thread; nullptr for the run's thread alone.
runtime::helper_pool* team_for(dir_run& run, std::size_t entries) {
  return entries >= entries_for_threads && run.team.threaded() ? &run.team : nullptr;
}

// Puts the entries of `found`, whose status has been read, in listing
// order, and (with /s) its subdirectories; sorts with `team` when it is given.
void order_entries(directory_entries& found, const dir_options& options,
                   runtime::helper_pool* team) {
  for (std::size_t i = 0; options.subdirectories && i < found.entries.size(); ++i) {
    const directory_entry& entry = found.entries[i];
    if (entry.subdirectory || entry.real_directory)
      found.subdirectories.push_back(
          {std::string(found.name_of(entry)), std::string(found.shown_of(entry)), entry.changed});
  }
  sort_listed(found, team);
  sort_by_name(found.subdirectories);
}

// Says that the directory `place` was read only in part when reading its
// names ended with `read_error` (read_names), unless a break ended the
// command; marks the run as failed then.
void report_partial_read(const directory_place& place, int read_error, dir_run& run) {
  if (read_error == 0 || run.broken) return;
  shell_message("Verzeichnis kann nicht vollst\x84ndig gelesen werden: " + place.shown);
  run.failed = true;
}

// Reads the status of the entries of `found`, whose names were read with
// `read_error` (read_names), and puts them in order. A directory read only
// in part is said on standard error and marks the run as failed.
void finish_entries(const directory_place& place, int read_error, directory_entries& found,
                    dir_run& run) {
  if (!run.broken) {
    read_all_status(place.fd, found, team_for(run, found.entries.size()));
    check_break(run);
  }
  report_partial_read(place, read_error, run);
  if (run.broken) return;
  order_entries(found, run.options, team_for(run, found.keys.size()));
}

// The names and status of a directory's entries taken while the directory
// is still being read: the run's thread reads its raw entries (getdents64)
// block after block, and once entries_for_threads entries have been read,
// helpers (signals blocked) take each block as it comes, take the names dir
// may list from it (add_name) and read their status; the run's thread does
// this for the blocks left at the end, and the parts are then joined into
// one, in the order read, as if the names had been read into one and their
// status read after. A helper that cannot be started leaves its blocks to
// the others; a block that a helper could not finish (short memory) is
// done again on the run's thread, where its failure goes on.
class status_alongside {
 public:
  status_alongside(int fd, std::string_view pattern, const dir_options& options,
                   runtime::helper_pool& team)
      : fd_(fd),
        pattern_(pattern),
        matches_all_(matches_every_name(pattern)),
        options_(options),
        team_(team) {
    free_blocks_.reserve(blocks_kept);
  }
  status_alongside(const status_alongside&) = delete;
  status_alongside& operator=(const status_alongside&) = delete;
  ~status_alongside() { stop(); }

  // Reads the raw entries of the directory from its first on, as readdir
  // would read them; asks stop() after each block (fewer entries than
  // entries_between_break_checks) and ends the reading when it returns
  // true. Returns 0, or the errno of a read that failed part way; -1 when
  // the directory cannot be read at all.
  template <typename Stop>
  int read(Stop stop) {
    const int reading = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (reading < 0) return -1;
    const runtime::owned_fd owned(reading);
    // The copy shares the offset of `fd`, which a reading ahead may have moved.
    if (::lseek(reading, 0, SEEK_SET) < 0) return -1;
    for (;;) {
      part& into = parts_.emplace_back();
      into.raw = reused_block();
      const long got = ::getdents64(reading, into.raw.get(), raw_block_bytes);
      if (got <= 0) {
        const int error = got < 0 ? errno : 0;
        parts_.pop_back();
        // A directory removed while it is read ends as at its end, as readdir has it.
        return error == ENOENT ? 0 : error;
      }
      into.raw_size = static_cast<std::size_t>(got);
      hand_over(into);
      if (stop()) return 0;
    }
  }

  // Takes the names and status of every block not done yet, with the
  // helpers, and stops them; stops early when a mark is set.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all_handed_over_ = true;
    }
    more_.notify_all();
    for (;;) {
      if (runtime::any_mark()) break;
      part* next = next_part();
      if (!next) break;
      take_block(*next);
    }
    stop();
    for (part& each : parts_) {
      if (runtime::any_mark()) return;
      if (!each.done) take_block(each);
    }
  }

  // Joins the parts into `found`, which is empty, in the order they were
  // read: each part is copied to its place with the helpers.
  void join_into(directory_entries& found) {
    struct place_of_part {
      std::size_t names = 0, entries = 0;
      std::uint32_t own = 0;
    };
    std::vector<place_of_part> places(parts_.size() + 1);
    for (std::size_t k = 0; k < parts_.size(); ++k) {
      const directory_entries& from = parts_[k].found;
      places[k + 1].names = places[k].names + from.names.size();
      places[k + 1].entries = places[k].entries + from.entries.size();
      places[k + 1].own = places[k].own + static_cast<std::uint32_t>(from.own_shown.size());
    }
    // Fresh memory is slow to touch the first time: each array is made on a
    // thread of its own.
    // A small directory is joined on the run's thread alone.
    const auto run = [&](std::size_t tasks, const auto& task) {
      if (places.back().entries >= entries_for_threads) {
        team_.run(tasks, task);
      } else {
        for (std::size_t i = 0; i < tasks; ++i)
          task(i);
      }
    };
    run(4, [&](std::size_t array) {
      switch (array) {
        case 0:
          found.names.resize(places.back().names);
          break;
        case 1:
          found.folded.resize(places.back().names);
          break;
        case 2:
          found.entries.resize(places.back().entries);
          break;
        default:
          found.keys.resize(places.back().entries);
          break;
      }
    });
    found.own_shown.reserve(places.back().own);
    for (part& each : parts_)
      for (std::string& shown : each.found.own_shown)
        found.own_shown.push_back(std::move(shown));
    run(parts_.size(), [&](std::size_t k) {
      const directory_entries& from = parts_[k].found;
      const place_of_part& at = places[k];
      std::copy(from.names.begin(), from.names.end(),
                found.names.begin() + static_cast<std::ptrdiff_t>(at.names));
      std::copy(from.folded.begin(), from.folded.end(),
                found.folded.begin() + static_cast<std::ptrdiff_t>(at.names));
      for (std::size_t i = 0; i < from.entries.size(); ++i) {
        directory_entry& entry = found.entries[at.entries + i];
        entry = from.entries[i];
        entry.name_at += at.names;
        if (entry.own_shown != no_own_shown) entry.own_shown += at.own;
        sort_key& key = found.keys[at.entries + i];
        key = from.keys[i];
        // The key sees the folded name where it is now.
        if (key.index != no_place) {
          key.index += at.entries;
          key.folded = found.folded_of(entry);
        }
      }
    });
    parts_.clear();
  }

 private:
  // The raw entries of one getdents64, and what is taken from them.
  struct part {
    std::unique_ptr<char[]> raw;
    std::size_t raw_size = 0;
    std::size_t raw_entries = 0;  // how many entries `raw` holds
    directory_entries found;
    bool done = false;  // `found` holds the names and status of `raw`; `raw` is gone
  };
  // Fewer bytes than entries_between_break_checks entries take at the least.
  static constexpr std::size_t raw_block_bytes = 1 << 15;
  // How many blocks that are done are kept for reuse at most.
  static constexpr std::size_t blocks_kept = 16;

  void hand_over(part& block) {
    for (std::size_t at = 0; at < block.raw_size; ++block.raw_entries)
      at += reinterpret_cast<const dirent64*>(block.raw.get() + at)->d_reclen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting_.push_back(&block);
    }
    if (started_) more_.notify_one();
    handed_over_ += block.raw_entries;
    if (!started_ && handed_over_ >= entries_for_threads) start();
  }

  void start() {
    started_ = true;
    team_.begin_job([](void* self) noexcept { static_cast<status_alongside*>(self)->work(); },
                    this);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    more_.notify_all();
    if (started_ && !ended_) team_.end_job();
    ended_ = true;
  }

  // Returns the next block to take, or nullptr when none is left or the
  // helpers are stopped.
  part* next_part() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || waiting_.empty()) return nullptr;
    part* block = waiting_.front();
    waiting_.pop_front();
    return block;
  }

  // Takes the names dir may list from the raw entries of `block` and reads
  // their status, anew. Skips the entries readdir skips (no inode).
  void take_block(part& block) {
    block.found = directory_entries();
    std::string shown;
    for (std::size_t at = 0; at < block.raw_size;) {
      const auto* item = reinterpret_cast<const dirent64*>(block.raw.get() + at);
      at += item->d_reclen;
      if (item->d_ino == 0) continue;
      add_name(block.found, item->d_name, item->d_type, pattern_, matches_all_, options_, shown);
    }
    directory_entries& found = block.found;
    found.folded.resize(found.names.size());
    found.keys.resize(found.entries.size());
    for (std::size_t i = 0; i < found.entries.size(); ++i)
      read_status(fd_, found, i);
    give_back(std::move(block.raw));
    block.done = true;
  }

  // Returns a block for raw entries: one given back when there is one (the
  // first touch of fresh memory is slow), else a new one.
  std::unique_ptr<char[]> reused_block() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_blocks_.empty()) {
        std::unique_ptr<char[]> block = std::move(free_blocks_.back());
        free_blocks_.pop_back();
        return block;
      }
    }
    return std::unique_ptr<char[]>(new char[raw_block_bytes]);
  }

  // Keeps the block of a part that is done for reuse, as far as there is room.
  void give_back(std::unique_ptr<char[]> block) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_blocks_.size() < free_blocks_.capacity()) free_blocks_.push_back(std::move(block));
  }

  void work() noexcept {
    for (;;) {
      part* block = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        more_.wait(lock, [&] { return stopped_ || all_handed_over_ || !waiting_.empty(); });
        if (stopped_ || waiting_.empty()) return;
        block = waiting_.front();
        waiting_.pop_front();
      }
      try {
        take_block(*block);
      } catch (...) {
        block->found = directory_entries();
      }
    }
  }

  const int fd_;
  const std::string_view pattern_;
  const bool matches_all_;
  const dir_options options_;
  runtime::helper_pool& team_;
  // A deque keeps each part where it is as parts are added.
  std::deque<part> parts_;
  std::size_t handed_over_ = 0;
  bool started_ = false;  // the helpers are on the job
  bool ended_ = false;    // ... and have left it
  std::mutex mutex_;
  std::condition_variable more_;
  std::deque<part*> waiting_;
  std::vector<std::unique_ptr<char[]>> free_blocks_;  // room reserved at the start
  bool all_handed_over_ = false;
  bool stopped_ = false;
};

// Reads the directory `place` into its entries that match `pattern`;
// `fd` stays open. A directory that cannot be read, or only in part, is
// said on standard error and marks the run as failed. On one thread the
// names are read first and their status after; with more, the status of a
// large directory's entries is read on helpers while its names are still
// being read (status_alongside). What is listed does not depend on how many.
directory_entries read_entries(const directory_place& place, std::string_view pattern,
                               dir_run& run) {
  directory_entries found;
  const auto stop = [&] { return check_break(run); };
  if (status_threads <= 1) {
    const int read_error = read_names(place.fd, pattern, run.options, found, stop);
    if (read_error < 0) {
      shell_message("Verzeichnis kann nicht gelesen werden: " + place.shown);
      run.failed = true;
      return found;
    }
    finish_entries(place, read_error, found, run);
    return found;
  }
  status_alongside alongside(place.fd, pattern, run.options, run.team);
  const int read_error = alongside.read(stop);
  if (read_error < 0) {
    shell_message("Verzeichnis kann nicht gelesen werden: " + place.shown);
    run.failed = true;
    return found;
  }
  if (!run.broken) {
    alongside.finish();
    check_break(run);
  }
  report_partial_read(place, read_error, run);
  if (run.broken) return found;
  alongside.join_into(found);
  if (check_break(run)) return found;
  order_entries(found, run.options, team_for(run, found.keys.size()));
  return found;
}

// ---- Output of one directory ----
//
// A directory's entry lines are made in pieces of its listing, on helpers
// for a large directory, each piece into its own buffer along with what dir
// remembers of its files; the alias numbers, which count in listing order,
// are given before on the run's thread. The run's thread then writes the
// pieces in order, writing out at the bytes where a line at a time would
// write out, says which files cannot be copied and remembers the files, so
// the listing, its messages and the files remembered are the same on any
// number of threads. At most a round of pieces is made before it is written.

// The entry lines of a stretch of a directory's listing and its files.
struct listing_piece {
  std::size_t first = 0, last = 0;        // places in found.listed
  std::string lines;                      // the entry lines, one after another
  std::vector<std::size_t> line_ends;     // for each entry, where its line ends in `lines`
  std::vector<std::size_t> not_copyable;  // the entries (from `first`) not copyable, in order
  std::vector<listed_file> files;         // the files, in order, their places not yet given
  std::vector<std::string_view> sources;  // each file's copy source, folded, in `source_block`
  std::vector<std::size_t> source_hashes;
  std::unique_ptr<char[]> source_block;
  std::uint64_t file_count = 0, directory_count = 0, bytes = 0;
};

// What every piece of one directory's listing is made from.
struct directory_listing {
  const directory_place* place = nullptr;
  const directory_entries* found = nullptr;
  std::string_view listed_directory;  // the directory as the reader takes it from its line
  bool directory_copyable = true;
  std::size_t folder = 0;                  // its place among listing().folders
  const std::uint64_t* numbers = nullptr;  // the alias numbers (number_aliases) ...
  std::size_t numbers_from = 0;            // ... from this place in found.listed on
};

// Returns the name an entry's line shows: its shown name, with "?" for the
// blank of every "verzeichnis von " in it (then held in `mended`).
std::string_view line_name_of(const directory_entries& found, const directory_entry& entry,
                              std::string& mended) {
  const std::string_view shown = found.shown_of(entry);
  if (!entry.has_directory_mark) return shown;
  mended = shown;
  mend_directory_mark(mended);
  return mended;
}

// Makes the lines and files of piece.first to piece.last, anew, with the
// date texts of `stamps`; runs on any thread.
void make_piece(const directory_listing& listing, listing_piece& piece, stamp_texts& stamps) {
  const directory_entries& found = *listing.found;
  const std::string_view directory = listing.listed_directory;
  piece.lines.clear();
  piece.line_ends.clear();
  piece.not_copyable.clear();
  piece.files.clear();
  piece.sources.clear();
  piece.source_hashes.clear();
  piece.file_count = piece.directory_count = piece.bytes = 0;
  // The room for the lines and sources, asked once.
  std::size_t line_bytes = 0, source_bytes = 0, files = 0;
  for (std::size_t i = piece.first; i < piece.last; ++i) {
    const directory_entry& entry = found.entries[found.listed[i]];
    const std::size_t name_size = found.shown_of(entry).size();
    line_bytes += listing_name_column - 1 + name_size + 2;
    if (entry.is_directory) continue;
    source_bytes += directory.size() + 1 + name_size;
    ++files;
  }
  piece.lines.reserve(line_bytes);
  piece.line_ends.reserve(piece.last - piece.first);
  piece.files.reserve(files);
  piece.sources.reserve(files);
  piece.source_hashes.reserve(files);
  piece.source_block.reset(new char[std::max<std::size_t>(source_bytes, 1)]);
  char* source_at = piece.source_block.get();
  std::string mended;
  for (std::size_t i = piece.first; i < piece.last; ++i) {
    // The entries come in another order than they were read in: ask for the
    // entry and the name a few lines ahead before they are needed.
    if (i + 16 < piece.last) __builtin_prefetch(&found.entries[found.listed[i + 16]]);
    if (i + 8 < piece.last)
      __builtin_prefetch(found.names.data() + found.entries[found.listed[i + 8]].name_at);
    const directory_entry& entry = found.entries[found.listed[i]];
    const std::string_view line_name = line_name_of(found, entry, mended);
    append_entry_line(piece.lines, entry.is_directory, entry.size, stamps.of(entry.modified),
                      line_name, listing.numbers[i - listing.numbers_from]);
    piece.line_ends.push_back(piece.lines.size());
    if (entry.is_directory) {
      ++piece.directory_count;
      continue;
    }
    ++piece.file_count;
    piece.bytes += entry.size;
    const bool copyable = listing.directory_copyable && !entry.changed &&
                          !entry.has_directory_mark && !entry.has_subdirectory_mark;
    if (!copyable) piece.not_copyable.push_back(i - piece.first);
    char* const source = source_at;
    source_at = write_source(source_at, directory, line_name);
    const std::string_view source_text(source, static_cast<std::size_t>(source_at - source));
    piece.sources.push_back(source_text);
    piece.source_hashes.push_back(source_hash(source_text));
    std::string path = real_path_of(listing.place->path, found.name_of(entry));
    const std::size_t name_at = path.size() - entry.name_size;
    piece.files.push_back({std::move(path), name_at, listing.folder, copyable, 0});
  }
}

// Writes the lines of `piece` to the listing, writing out whenever the
// pending bytes reach output_flush_size at the end of a line, and says
// which of its files cannot be copied, in listing order.
void write_piece(const listing_piece& piece, const directory_place& place, dir_run& run) {
  listing_output& out = run.out;
  std::size_t written = 0;  // the bytes of piece.lines already in out.pending
  const auto write_to = [&](std::size_t end) {
    out.pending.append(piece.lines, written, end - written);
    written = end;
  };
  std::size_t next_not_copyable = 0;
  for (std::size_t k = 0; k < piece.line_ends.size(); ++k) {
    const std::size_t end = piece.line_ends[k];
    if (out.pending.size() + (end - written) >= output_flush_size) {
      write_to(end);
      flush_when_full(out);
    }
    if (next_not_copyable < piece.not_copyable.size() &&
        piece.not_copyable[next_not_copyable] == k) {
      ++next_not_copyable;
      const std::size_t start = k == 0 ? 0 : piece.line_ends[k - 1];
      const std::size_t name_at = start + listing_name_column - 1;
      report_not_copyable(place.shown,
                          std::string_view(piece.lines).substr(name_at, end - 2 - name_at));
    }
  }
  write_to(piece.lines.size());
  run.matched += piece.last - piece.first;
  run.matched_files += piece.file_count;
}

// Remembers the files of pieces[0] to pieces[made - 1], the first at
// `first_place`, whose sources fall into table `table` (all of them for
// every_table), in listing order.
constexpr std::size_t every_table = source_tables;
void remember_pieces(std::size_t table, const std::vector<listing_piece>& pieces, std::size_t made,
                     std::size_t first_place) {
  std::size_t place = first_place;
  for (std::size_t k = 0; k < made; ++k) {
    const listing_piece& piece = pieces[k];
    for (std::size_t f = 0; f < piece.sources.size(); ++f, ++place)
      if (table == every_table || table_of(piece.source_hashes[f]) == table)
        remember_file(place, piece.sources[f], piece.source_hashes[f]);
  }
}

// Moves the files of pieces[0] to pieces[made - 1] into listing().files,
// in order, each with its place; the files from `first_place` on that are
// there already (a call that failed part way) are passed over.
void move_files(std::vector<listing_piece>& pieces, std::size_t made, std::size_t first_place) {
  std::deque<listed_file>& files = listing().files;
  std::size_t there = files.size() - first_place;
  for (std::size_t k = 0; k < made; ++k) {
    for (listed_file& file : pieces[k].files) {
      if (there > 0) {
        --there;
        continue;
      }
      file.place = files.size();
      files.push_back(std::move(file));
    }
  }
}

// Gives the aliases of found.listed[first] to found.listed[last - 1] their
// numbers in `numbers` (numbers[0] for `first`): in listing order, each the
// next of its key in `given`, the numbers given in the directory so far.
void number_aliases(const directory_entries& found, std::size_t first, std::size_t last,
                    alias_numbers& given, std::vector<std::uint64_t>& numbers) {
  numbers.assign(last - first, 0);
  std::string mended;
  for (std::size_t i = first; i < last; ++i) {
    if (i + 16 < last) __builtin_prefetch(&found.entries[found.listed[i + 16]]);
    const directory_entry& entry = found.entries[found.listed[i]];
    std::uint64_t key = entry.alias_key;
    if (key == alias_key_unknown) key = alias_key_of(line_name_of(found, entry, mended));
    if (key != short_alias) numbers[i - first] = given.next(key);
  }
}

// How many entries a piece of a listing holds at most, and how many pieces
// a round holds for each thread.
constexpr std::size_t piece_entries = 4096;
constexpr std::size_t pieces_per_thread = 4;

// Makes room in what dir remembers for `count` more files (parts 0 and 1),
// and in the pending output for a write-out and a few lines (part 2): each
// on a thread of its own where there are helpers (fresh memory is slow to
// touch the first time). Only the thread of a part touches what it makes.
void make_room(std::size_t part, std::size_t count, listing_output& out) {
  listed_in_order& order = listing();
  const std::size_t files = order.files.size() + count;
  switch (part) {
    case 0:
      order.next_under_same_source.resize(files);
      break;
    case 1:
      order.source_of.resize(files);
      break;
    default: {
      constexpr std::size_t wanted = output_flush_size + (1 << 16);
      if (out.pending.capacity() >= wanted) break;
      std::string room(wanted, '\0');
      room.assign(out.pending);
      out.pending.swap(room);
      break;
    }
  }
}

// Writes the directory line, the entry lines and the summary of one
// directory, and remembers its files for the copies that follow.
void write_directory(const directory_place& place, const directory_entries& found, dir_run& run) {
  // A break may have cut the sort short.
  if (found.listed.empty() || check_break(run)) return;
  emit_line(run.out, "");
  bool changed = false;
  const std::string line = directory_line(place.shown, changed);
  emit_line(run.out, line);
  emit_line(run.out, "");
  const std::size_t count = found.listed.size();
  runtime::helper_pool* const team = team_for(run, count);
  const unsigned threads = team ? team->threads() : 1;
  directory_listing listing_of;
  listing_of.place = &place;
  listing_of.found = &found;
  // The directory as the reader takes it from the line, with any mended byte.
  listing_of.listed_directory = std::string_view(line).substr(listing_directory_line_start.size());
  listing_of.directory_copyable = place.copyable && !changed;
  listed_in_order& order = listing();
  // Copy opens the files in the folder it reaches again and compares that
  // folder's identity with the one listed here; an identity that fstat
  // cannot give stays zero, which no folder has, so its files are refused.
  listed_folder folder{place.top, place.below, {}};
  (void)runtime::identity_of(place.fd, folder.identity);
  listing_of.folder = order.folders.size();
  order.folders.push_back(std::move(folder));
  // Room was made for every entry: what the directories did not take is
  // given back, also when a failure leaves here.
  struct trimmed_at_end {
    listed_in_order& order;
    ~trimmed_at_end() {
      order.next_under_same_source.resize(order.files.size());
      order.source_of.resize(order.files.size());
    }
  } trimmed{order};
  // Pieces of about the same size, enough of them for the threads to share.
  const std::size_t piece_count = threads > 1 ? std::size_t{threads} * pieces_per_thread : 1;
  const std::size_t per_piece =
      threads > 1
          ? std::clamp<std::size_t>((count + piece_count - 1) / piece_count, 1, piece_entries)
          : piece_entries;
  std::vector<listing_piece> pieces(piece_count);
  const std::size_t round_entries = per_piece * pieces.size();
  alias_numbers given;
  std::vector<std::uint64_t> numbers;
  std::uint64_t file_count = 0, directory_count = 0, bytes = 0;
  for (std::size_t round = 0; round < count; round += round_entries) {
    // A round of a large directory takes tens of milliseconds.
    if (round > 0 && check_break(run)) return;
    const std::size_t round_end = std::min(count, round + round_entries);
    const auto number = [&] { number_aliases(found, round, round_end, given, numbers); };
    if (round > 0) {
      number();
    } else if (team) {
      team->run_beside(
          3, [&](std::size_t part) { make_room(part, count, run.out); }, number);
    } else {
      // The pending output grows as it is written, as a small directory needs.
      for (std::size_t part = 0; part < 2; ++part)
        make_room(part, count, run.out);
      number();
    }
    listing_of.numbers = numbers.data();
    listing_of.numbers_from = round;
    const std::size_t made = (round_end - round + per_piece - 1) / per_piece;
    for (std::size_t k = 0; k < made; ++k) {
      pieces[k].first = round + k * per_piece;
      pieces[k].last = std::min(round_end, pieces[k].first + per_piece);
    }
    const std::size_t first_place = order.files.size();
    const auto write_pieces = [&] {
      for (std::size_t k = 0; k < made; ++k) {
        write_piece(pieces[k], place, run);
        file_count += pieces[k].file_count;
        directory_count += pieces[k].directory_count;
        bytes += pieces[k].bytes;
      }
    };
    if (team) {
      // Each piece asks the calendar with its own few time stamps.
      team->run(made, [&](std::size_t k) {
        stamp_texts stamps;
        make_piece(listing_of, pieces[k], stamps);
      });
      if (check_break(run)) return;
      // The files are remembered and go into the listing on the helpers
      // while the run's thread writes.
      team->run_beside(
          source_tables + 1,
          [&](std::size_t task) {
            if (task == source_tables)
              move_files(pieces, made, first_place);
            else
              remember_pieces(task, pieces, made, first_place);
          },
          write_pieces);
    } else {
      make_piece(listing_of, pieces[0], run.stamps);
      write_pieces();
      remember_pieces(every_table, pieces, made, first_place);
      move_files(pieces, made, first_place);
    }
    for (std::size_t k = 0; k < made; ++k)
      order.sources.adopt(std::move(pieces[k].source_block));
  }
  emit_line(run.out, right_aligned(grouped_number(file_count), 10) + " Datei(en) " +
                         right_aligned(grouped_number(bytes), 14) + " Bytes");
  if (directory_count > 0)
    emit_line(run.out, right_aligned(grouped_number(directory_count), 10) + " Verzeichnis(se)");
}

// ---- Reading ahead under /s ----
//
// A walk of many small directories spends its time on each one's names and
// status, one after another. So the walk opens the next few subdirectories
// it will list (the next ones of the innermost directory, in listing
// order) ahead of their turn, and helpers read their names and status; the
// run's thread takes each one's entries when it comes to it, and reads the
// directory itself, as ever, wherever a helper did not finish cleanly. Only
// the run's thread writes, says anything or marks the run as failed, so
// the listing and its messages are the walk's without helpers.

// At most this many directories are open ahead of their turn, each with
// its entries once read: the bound of what the walk holds ahead.
constexpr std::size_t directories_ahead = 16;

// One subdirectory opened ahead of its turn.
struct directory_ahead {
  enum : int { waiting, reading, done, taken_back };
  directory_place place;  // fd -1 when it could not be opened ahead
  int state = waiting;    // the helpers' mutex guards it
  // Set by the helper that read it, for the run's thread once state is done.
  bool complete = false;     // names (and status, unless status_left) read without a fault
  bool status_left = false;  // a large directory: its status is read on the run's thread
  directory_entries found;
  directory_ahead() = default;
  directory_ahead(const directory_ahead&) = delete;
  directory_ahead& operator=(const directory_ahead&) = delete;
  ~directory_ahead() {
    if (place.fd >= 0) ::close(place.fd);
  }
};

// Returns how many descriptors can still be opened, counting up to `most`.
unsigned free_descriptors(unsigned most) {
  std::vector<runtime::owned_fd> probes;
  probes.reserve(most);
  while (probes.size() < most) {
    runtime::owned_fd probe = runtime::open_file("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!probe) break;
    probes.push_back(std::move(probe));
  }
  return static_cast<unsigned>(probes.size());
}

// The helpers that read directories ahead for one walk, and their queue:
// a job of a pool of their own (the command's team works beside them),
// begun at the first directory opened ahead and ended when the walk ends.
class directory_readers {
 public:
  directory_readers(std::string_view pattern, const dir_options& options)
      : pattern_(pattern), options_(options), pool_(status_threads) {}
  directory_readers(const directory_readers&) = delete;
  directory_readers& operator=(const directory_readers&) = delete;
  ~directory_readers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    work_.notify_all();
    if (begun_) pool_.end_job();
  }

  // Returns whether directories may be opened ahead: the helpers run (they
  // are started at the first call), and the descriptors the walk needs
  // beside those ahead are free.
  bool usable() {
    if (!tried_) {
      tried_ = true;
      start();
    }
    return pool_.started() > 0;
  }

  // Hands `ahead` to the helpers; it stays where it is until taken back.
  // A helper is woken once a few wait, not for each: waking one costs
  // more than a small directory's reading, and a directory no helper began
  // is read by the run's thread at its turn.
  void read(directory_ahead& ahead) {
    std::size_t queued = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(&ahead);
      queued = queue_.size();
    }
    if (queued >= wake_from) work_.notify_one();
  }
  static constexpr std::size_t wake_from = 4;

  // Waits until no helper reads `ahead` any more; returns whether a helper
  // read it to the end (else it is the run's thread's to read). A break,
  // SIGTERM or SIGHUP marked meanwhile stops the helpers.
  bool take_back(directory_ahead& ahead) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ahead.state == directory_ahead::waiting) {
      // Not begun: out of the queue, so that no helper meets it once it is gone.
      const auto queued = std::find(queue_.begin(), queue_.end(), &ahead);
      if (queued != queue_.end()) queue_.erase(queued);
      ahead.state = directory_ahead::taken_back;
      return false;
    }
    // Timed, since the handler that marks a break cannot wake the wait.
    while (!finished_.wait_for(lock, std::chrono::milliseconds(10),
                               [&] { return ahead.state == directory_ahead::done; })) {
      if (runtime::any_mark()) {
        stopped_ = true;
        work_.notify_all();
      }
    }
    return ahead.complete;
  }

 private:
  void start() {
    // The walk's own needs beside: two directories, a copy of one for its
    // names, the output and a few more.
    constexpr unsigned own_needs = 8;
    const unsigned threads = pool_.threads() - 1;
    if (threads == 0) return;
    try {
      if (free_descriptors(directories_ahead + threads + own_needs) <
          directories_ahead + threads + own_needs)
        return;
    } catch (const std::bad_alloc&) {
      return;
    }
    begun_ = true;
    pool_.begin_job([](void* self) noexcept { static_cast<directory_readers*>(self)->work(); },
                    this);
  }

  void work() noexcept {
    for (;;) {
      directory_ahead* ahead = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        ahead = queue_.front();
        queue_.pop_front();
        ahead->state = directory_ahead::reading;
      }
      read_ahead(*ahead);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ahead->state = directory_ahead::done;
      }
      finished_.notify_all();
    }
  }

  // Reads the names and (for all but a large directory) the status of
  // `ahead`, and puts them in order; anything short of that leaves it incomplete.
  void read_ahead(directory_ahead& ahead) noexcept {
    try {
      const int read_error =
          read_names(ahead.place.fd, pattern_, options_, ahead.found, [&] { return stopping(); });
      if (read_error != 0 || stopping()) return;
      if (ahead.found.entries.size() >= entries_for_threads) {
        ahead.status_left = true;
      } else {
        ahead.found.folded.resize(ahead.found.names.size());
        ahead.found.keys.resize(ahead.found.entries.size());
        for (std::size_t i = 0; i < ahead.found.entries.size(); ++i)
          read_status(ahead.place.fd, ahead.found, i);
        order_entries(ahead.found, options_, nullptr);
      }
      ahead.complete = true;
    } catch (...) {
      ahead.complete = false;
    }
  }

  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

  const std::string_view pattern_;
  const dir_options options_;
  runtime::helper_pool pool_;  // its helpers read ahead; none when they cannot be started
  bool tried_ = false;         // start() was called
  bool begun_ = false;         // ... and began the job
  std::mutex mutex_;
  std::condition_variable work_, finished_;
  std::deque<directory_ahead*> queue_;
  bool stopped_ = false;
};

// ---- The walk ----

// A listed directory whose subdirectories are still to be walked; the next
// one is at the back of `pending`. The first of them in walk order (from
// the back) may be open ahead: ahead[k] is pending[pending.size() - 1 - k].
struct walk_frame {
  directory_place place;
  std::vector<subdirectory> pending;
  std::deque<std::unique_ptr<directory_ahead>> ahead;
  walk_frame() = default;
  walk_frame(walk_frame&& other) noexcept
      : place(std::move(other.place)),
        pending(std::move(other.pending)),
        ahead(std::move(other.ahead)) {
    other.place.fd = -1;
  }
  walk_frame(const walk_frame&) = delete;
  walk_frame& operator=(const walk_frame&) = delete;
  ~walk_frame() {
    if (place.fd >= 0) ::close(place.fd);
  }
};

// Returns the place of subdirectory `sub` of `parent`, not yet opened.
directory_place place_of(const directory_place& parent, const subdirectory& sub) {
  directory_place place;
  place.shown = joined_path(parent.shown, sub.shown);
  place.path = real_path_of(parent.path, sub.name);
  place.copyable = parent.copyable && !sub.shown_changed;
  place.top = parent.top;
  place.below = parent.below.empty() ? sub.name : parent.below + '/' + sub.name;
  return place;
}

int open_subdirectory(const directory_place& parent, const subdirectory& sub) {
  return runtime::retry_call([&] {
    return ::openat(parent.fd, sub.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
}

// Lists the directory `top` and, with /s, every subdirectory below it, each
// directory before its subdirectories and those in listing order. Takes
// over top.fd. The walk keeps its own stack instead of recursing.
void list_tree(directory_place top, std::string_view pattern, dir_run& run) {
  std::vector<walk_frame> stack;
  std::size_t open_ahead = 0;  // directories open ahead in the frames of `stack`
  // Declared after the stack, so that the helpers have stopped before the
  // directories they read are closed.
  directory_readers readers(pattern, run.options);
  // Lists one directory and keeps it on the stack while it has
  // subdirectories to walk; closes its descriptor otherwise.
  const auto visit = [&](walk_frame frame, directory_entries found) {
    // The listing shows the names of this folder: no more users may read it than may list them.
    struct stat folder_status {};
    if (::fstat(frame.place.fd, &folder_status) != 0) folder_status.st_mode = 0;
    runtime::note_listed_folder_permissions(folder_status.st_mode, folder_status.st_gid);
    write_directory(frame.place, found, run);
    if (found.subdirectories.empty() || run.broken) return;
    std::reverse(found.subdirectories.begin(), found.subdirectories.end());
    frame.pending = std::move(found.subdirectories);
    stack.push_back(std::move(frame));
  };
  // Opens the next subdirectories of the innermost directory ahead, up to
  // the bound; one that cannot be opened is opened again at its turn.
  const auto open_next_ahead = [&] {
    walk_frame& frame = stack.back();
    while (open_ahead < directories_ahead && frame.ahead.size() < frame.pending.size()) {
      if (!readers.usable()) return;
      const subdirectory& sub = frame.pending[frame.pending.size() - 1 - frame.ahead.size()];
      auto ahead = std::make_unique<directory_ahead>();
      ahead->place = place_of(frame.place, sub);
      ahead->place.fd = open_subdirectory(frame.place, sub);
      directory_ahead& opened = *ahead;
      frame.ahead.push_back(std::move(ahead));
      ++open_ahead;
      if (opened.place.fd >= 0) readers.read(opened);
    }
  };
  {
    walk_frame frame;
    frame.place = std::move(top);
    directory_entries found = read_entries(frame.place, pattern, run);
    visit(std::move(frame), std::move(found));
  }
  while (!stack.empty() && !check_break(run)) {
    if (run.options.subdirectories && status_threads > 1) open_next_ahead();
    walk_frame& parent = stack.back();
    const subdirectory sub = std::move(parent.pending.back());
    parent.pending.pop_back();
    std::unique_ptr<directory_ahead> ahead;
    bool read_ahead = false;  // a helper read it to the end
    if (!parent.ahead.empty()) {
      ahead = std::move(parent.ahead.front());
      parent.ahead.pop_front();
      --open_ahead;
      read_ahead = readers.take_back(*ahead);
    }
    walk_frame frame;
    if (ahead) {
      frame.place = std::move(ahead->place);
      ahead->place.fd = -1;
    } else {
      frame.place = place_of(parent.place, sub);
    }
    if (frame.place.fd < 0) frame.place.fd = open_subdirectory(parent.place, sub);
    // The parent's last subdirectory is open: the parent is needed no more.
    if (parent.pending.empty()) stack.pop_back();
    if (frame.place.fd < 0) {
      shell_message("Verzeichnis kann nicht gelesen werden: " + frame.place.shown);
      run.failed = true;
      continue;
    }
    directory_entries found;
    if (read_ahead) {
      found = std::move(ahead->found);
      if (ahead->status_left)
        finish_entries(frame.place, 0, found, run);
      else
        check_break(run);
      if (run.broken) found.listed.clear();
    } else {
      found = read_entries(frame.place, pattern, run);
    }
    visit(std::move(frame), std::move(found));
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
    // The hint shows the pattern as it could be given: without the drive.
    const std::string_view without_drive = file_pattern.substr(2);
    shell_message("Laufwerksangaben wie \"" + std::string(file_pattern.substr(0, 2)) +
                  "\" gibt es hier nicht" +
                  (without_drive.empty()
                       ? std::string()
                       : "; den Ordner ohne Laufwerk angeben: " + std::string(without_drive)));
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
  top.top = top.path;
  top.fd = runtime::open_file(top.path.c_str(), O_RDONLY | O_DIRECTORY).release();
  const int open_error = errno;
  bool changed = false;
  top.shown = shown_directory(directory, changed);
  top.copyable = !changed;
  if (top.fd >= 0) {
    runtime::note_folders_above(top.fd);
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
  forget_files();
  runtime::forget_listed_folders();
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
  listed_in_order& order = listing();
  order.last_found = source_table::none;
  // The file after the last one taken, when it is the next under a source
  // that is `source` itself (a source the run built from its lower-cased
  // listing is folded already), is what the lookup by the folded name would find.
  if (order.place_after_last_taken < order.files.size()) {
    const std::size_t source_place = order.source_of[order.place_after_last_taken];
    const remembered_files& remembered = order.source(source_place);
    if (remembered.next == order.place_after_last_taken && remembered.source == source) {
      order.last_found = source_place;
      return &order.files[order.place_after_last_taken];
    }
  }
  const std::string folded = runtime::fold_name(source);
  const std::size_t hash = source_hash(folded);
  const std::size_t table = table_of(hash);
  const std::size_t in_table = order.by_source[table].find(folded, hash);
  if (in_table == source_table::none) return nullptr;
  const std::size_t found = in_table * source_tables + table;
  if (order.source(found).next == no_place) return nullptr;
  order.last_found = found;
  return &order.files[order.source(found).next];
}

void take_listed_file(const listed_file& file) {
  listed_in_order& order = listing();
  assert(order.last_found != source_table::none &&
         order.source(order.last_found).next == file.place);
  order.source(order.last_found).next = order.next_under_same_source[file.place];
  order.last_found = source_table::none;
  order.place_after_last_taken = file.place + 1;
  // The entries of the next files are looked at next: the one after the next
  // is fetched, and the source of the next, whose entry was fetched before.
  const std::size_t next = order.place_after_last_taken;
  if (next + 1 < order.source_of.size())
    __builtin_prefetch(&order.source(order.source_of[next + 1]));
  if (next < order.source_of.size())
    __builtin_prefetch(order.source(order.source_of[next]).source.data());
}

std::optional<listed_file> take_listed_file(std::string_view source) {
  const listed_file* next = next_listed_file(source);
  if (!next) return std::nullopt;
  listed_file taken = *next;
  take_listed_file(*next);
  return taken;
}

const std::deque<listed_folder>& listed_folders() {
  return listing().folders;
}

const std::deque<listed_file>& listed_files() {
  return listing().files;
}

}  // namespace shell
