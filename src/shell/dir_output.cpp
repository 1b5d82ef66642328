// dir_output.cpp - one folder's part of dir's listing, and its files remembered for the copies.
#include "shell/dir_output.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

namespace {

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

}  // namespace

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
  // folder's identity with the one listed here.
  listed_folder folder{place.top, place.below, place.identity};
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

}  // namespace shell
