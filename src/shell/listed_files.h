// listed_files.h - what the last dir listed, for the copies and the readers ahead that follow.
//
// The reader of the listing lower-cases every line, so "A.htm" and "a.htm"
// (or "Data\" and "data\") come back to it as one name: dir remembers, for
// every copy source as the run will spell it (the directory line's text,
// "\" and the name, folded), the real files behind it in listing order, and
// copy takes them in that order (take_listed_file), so that each listed file
// is copied once under its own name. Each file keeps the folder it was found
// in (listed_folder), so that copy and the readers ahead open it there and
// nowhere else. The copy sources are kept in tables of open addressing by a
// hash keyed afresh for each run, so that names made to collide cost no more
// than others; a large folder's files are remembered on several threads,
// each those of its tables.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/beneath.h"
#include "runtime/system.h"

namespace shell {

// A folder the last dir command listed files of, as it reaches it again: from
// the folder its file pattern names (`top`, whose path the user typed and
// which may hold links) down the parts its walk found (`below`, which may
// not), and the identity the folder had when it was listed.
struct listed_folder {
  std::string top;    // the pattern's folder as opened ("." for the current one)
  std::string below;  // the walk's parts below it, "/" between them; empty for `top` itself
  runtime::file_identity identity;
};

// What the last dir command listed under one name, for the copies that follow.
struct listed_file {
  std::string path;         // the file's real path (for messages and work-file names)
  std::size_t name_at = 0;  // where its name in its folder begins in `path`
  std::size_t folder = 0;   // its folder among listed_folders()
  bool copyable = true;     // false when its listing line could not name it
  std::size_t place = 0;    // its place in the listing: 0 for the first file listed
};

// Returns, and forgets, the next file (in listing order) that the last dir
// command listed under `source` as the run spells a copy source: the text
// of the directory line, "\" and the name, in any letter case. nullopt when
// none is left.
std::optional<listed_file> take_listed_file(std::string_view source);

// Returns what take_listed_file(source) would return, and forgets nothing.
// The file after the one taken last is looked at first, without a lookup.
const listed_file* next_listed_file(std::string_view source);

// Forgets `file`, which the last next_listed_file() returned: the same as
// take_listed_file() of its source, without a second lookup.
void take_listed_file(const listed_file& file);

// Returns the files that the last dir command listed, in listing order.
const std::deque<listed_file>& listed_files();

// Returns the folders that the last dir command listed files of.
const std::deque<listed_folder>& listed_folders();

// ---- What dir remembers: the registry behind the functions above ----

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
char* write_source(char* at, std::string_view directory, std::string_view name);

// Hashed under the run's key: whoever may name files in a listed folder
// could otherwise make names that all fall into one run of the table below.
std::size_t source_hash(std::string_view folded_source);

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

// The table that remembers the copy sources of this hash.
std::size_t table_of(std::size_t hash);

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

// What the last dir listed, made at the first dir.
listed_in_order& listing();

// Remembers the file at `place` under the copy source `source` (folded,
// lasting in listing().sources) whose hash is `hash`, in its table: the
// files of a table are remembered in listing order, into
// next_under_same_source and source_of made large enough before. A file
// remembered already (a call again after a failure) is left as it is.
void remember_file(std::size_t place, std::string_view source, std::size_t hash);

// Forgets every file remembered.
void forget_files();

}  // namespace shell
