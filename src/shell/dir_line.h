// dir_line.h - the lines of dir's listing: names as shown, the 8.3 alias, sizes, dates, output.
//
// The 8.3 alias is made up here (Linux keeps none): a name that is already
// 8.3 shows itself in upper case, any other the first letters of its name,
// "~" and a number counted per directory, and the first three letters of its
// extension. A size too wide for its 13 columns loses its separators, and
// past that is written in units of 1024 with a letter (K, M, G, ...); the
// year is always two digits (the last two of the year, also before 1900), so
// no date moves the time's ":" out of column 41. Lines are written by hand,
// the calendar asked once per time stamp met, and the listing goes out in
// large pieces.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/calendar.h"
#include "runtime/keyed_hash.h"
#include "runtime/listing_layout.h"
#include "shell/commands.h"

namespace shell {

using runtime::listing_colon_column;
using runtime::listing_directory_line_start;
using runtime::listing_directory_mark;
using runtime::listing_name_column;
using runtime::listing_subdirectory_mark;

constexpr std::string_view nothing_found_line = "Datei nicht gefunden";

constexpr std::size_t output_flush_size = 1 << 20;

constexpr unsigned entries_between_break_checks = 4096;

constexpr char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Returns the position of `needle` (lower case) in `hay` ignoring ASCII case, or npos.
std::size_t find_folded(std::string_view hay, std::string_view needle);

// Whether a name byte would break a listing line: a control byte, DEL, a double quote, a backslash.
bool unsafe_byte(unsigned char c);

// Sets `own` to `name` as the listing shows it where that differs from the
// name's bytes: code page 850 where every character exists there, else its
// own bytes; unsafe bytes become "?". Returns whether it differs; `changed`
// tells whether a byte had to be replaced. A plain ASCII name costs one look
// at each byte and no copy.
bool shown_name(std::string_view name, std::string& own, bool& changed);

// The first letters of the alias part made of one part of a name, and
// whether every byte of the part stood in it as it is (upper-cased).
struct alias_part {
  char first[8] = {};
  std::size_t size = 0;   // how many bytes the whole part gives (first holds up to 8)
  bool all_plain = true;  // no byte was replaced or left out
};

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

// The key under which an alias of this base and extension is numbered.
std::uint64_t alias_key(const alias_part& base, const alias_part& extension);

// The alias key of a name that is already 8.3 and takes no number, and of
// one whose key is not known yet (no key uses the top bit).
constexpr std::uint64_t short_alias = ~std::uint64_t{0};

constexpr std::uint64_t alias_key_unknown = short_alias - 1;

// Returns the key under which the alias of `shown` is numbered in its
// directory, or short_alias. Takes no memory.
std::uint64_t alias_key_of(std::string_view shown);

// ---- Numbers and dates ----

// Returns `value` in decimal with "." between groups of three digits.
std::string grouped_number(std::uint64_t value);

// Returns `text` with blanks before it to `width` bytes.
std::string right_aligned(std::string_view text, std::size_t width);

// Returns the last two digits of a year counted from 1900 (as struct tm
// keeps it), also for years before 1900, so that the date keeps its width.
int two_digit_year(int years_since_1900);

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
    if (!platform::local_time(static_cast<std::int64_t>(modified), local)) {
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
                       std::uint64_t alias_number);

// ---- Output: the listing, written in large pieces ----

struct listing_output {
  command_io* io = nullptr;
  std::string pending;
  bool failed = false;
};

// Writes the pending bytes once they reach output_flush_size.
void flush_when_full(listing_output& out);

// Adds `line` and CR LF to the listing, written out when the pending bytes are many.
void emit_line(listing_output& out, std::string_view line);

// Writes out what is pending; false when a write failed (its errno is in the io).
bool finish_output(listing_output& out);

}  // namespace shell
