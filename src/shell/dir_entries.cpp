// dir_entries.cpp - one folder read for dir: its names, their status, in listing order.
#include "shell/dir_entries.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <new>
#include <utility>

#include "runtime/file_names.h"
#include "runtime/work_file.h"
#include "shell/bucket_places.h"

namespace shell {

namespace {

// ---- Work on threads ----

// How many threads read the status of a large directory's entries, sort
// them and make its lines: up to eight, and under a limit of the address
// space as many as the helpers' share of its room lets (helper_threads).
unsigned threads_for_status() {
  return runtime::helper_threads(8);
}

}  // namespace

unsigned status_threads = threads_for_status();

std::size_t entries_for_threads = 2048;

bool check_break(dir_run& run) {
  if (!run.broken && break_arrived()) {
    run.broken = true;
    shell_message("Abbruch des Befehls dir");
  }
  return run.broken;
}

namespace {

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

}  // namespace

void mend_directory_mark(std::string& name) {
  for (std::size_t at; (at = find_folded(name, listing_directory_mark)) != std::string::npos;)
    name[at + listing_directory_mark.size() - 1] = '?';
}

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

namespace {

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

}  // namespace

void read_status(int fd, directory_entries& found, std::size_t index) noexcept {
  directory_entry& entry = found.entries[index];
  const char* const name = found.names.data() + entry.name_at;
  std::transform(name, name + entry.name_size, found.folded.data() + entry.name_at, fold);
  if (!entry.check_directory && !entry.matched) return;
  // The name ends with the NUL that follows it in `names`.
  if (entry.check_directory) {
    platform::file_status own;
    entry.real_directory =
        platform::status_at(fd, name, own, false) == 0 && own.kind == platform::file_kind::folder;
  }
  if (!entry.matched) return;
  if (entry.status_known) {
    // A link is listed as itself, a file that copy refuses: links are not
    // followed where the folder tells the status.
    if (entry.kind == platform::entry_kind::other) return;
    entry.is_directory = entry.kind == platform::entry_kind::folder;
  } else {
    platform::file_status status;
    if (entry.maybe_link) {
      if (platform::status_at(fd, name, status, false) != 0) return;
      // Another user's link is listed as what it is, a file that copy will
      // refuse: the size and date of what it points at are not the
      // planter's to read out into the listing.
      if (status.kind == platform::file_kind::link) {
        if (!link_may_be_followed(status.owner)) {
          status.kind = platform::file_kind::regular;
        } else {
          // The size and date shown are those of a file in folders not listed.
          runtime::note_link_followed();
          if (platform::status_at(fd, name, status, true) != 0) return;
        }
      }
    } else if (platform::status_at(fd, name, status, true) != 0) {
      return;
    }
    if (status.kind != platform::file_kind::regular && status.kind != platform::file_kind::folder)
      return;
    entry.is_directory = status.kind == platform::file_kind::folder;
    entry.size = status.size;
    entry.modified = static_cast<std::time_t>(status.modified.seconds);
  }
  entry.listed = true;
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

namespace {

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

}  // namespace

void add_name(directory_entries& found, const platform::folder_entry& item,
              std::string_view pattern, bool matches_all, const dir_options& options,
              std::string& shown) {
  const std::string_view name = item.name;
  if (name == "." || name == "..") return;
  if ((name.front() == '.' || item.hidden) && !options.hidden) return;
  directory_entry entry;
  const bool shown_differs = shown_name(name, shown, entry.changed);
  // A name with "?" for what it cannot carry is listed, and refused.
  if (item.name_lost) entry.changed = true;
  entry.kind = item.kind;
  if (options.subdirectories) {
    entry.subdirectory = item.kind == platform::entry_kind::folder;
    entry.check_directory = item.kind == platform::entry_kind::unknown;
  }
  entry.maybe_link =
      item.kind == platform::entry_kind::link || item.kind == platform::entry_kind::unknown;
  if (item.status_known) {
    entry.status_known = true;
    entry.size = item.size;
    entry.modified = static_cast<std::time_t>(item.modified);
  }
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

bool matches_every_name(std::string_view pattern) {
  return pattern == "*" || pattern == "*.*";
}

runtime::helper_pool* team_for(dir_run& run, std::size_t entries) {
  return entries >= entries_for_threads && run.team.threaded() ? &run.team : nullptr;
}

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

namespace {

// Says that the directory `place` was read only in part when reading its
// names ended with `read_error` (read_names), unless a break ended the
// command; marks the run as failed then.
void report_partial_read(const directory_place& place, int read_error, dir_run& run) {
  if (read_error == 0 || run.broken) return;
  shell_message("Verzeichnis kann nicht vollst\x84ndig gelesen werden: " + place.shown);
  run.failed = true;
}

}  // namespace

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

namespace {

// The names and status of a directory's entries taken while the directory
// is still being read: the run's thread reads its raw entries (read_folder_block)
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
  // true. Returns 0, or the errno of a read that failed (a directory read
  // only in part).
  template <typename Stop>
  int read(Stop stop) {
    for (bool first = true;; first = false) {
      part& into = parts_.emplace_back();
      into.raw = reused_block();
      const long got = platform::read_folder_block(fd_, first, into.raw.get(), raw_block_bytes);
      if (got <= 0) {
        const int error = got < 0 ? errno : 0;
        parts_.pop_back();
        return error;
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
  // The raw entries of one read of the folder, and what is taken from them.
  struct part {
    std::unique_ptr<char[]> raw;
    std::size_t raw_size = 0;
    std::size_t raw_entries = 0;  // how many entries `raw` holds
    directory_entries found;
    bool done = false;  // `found` holds the names and status of `raw`; `raw` is gone
  };
  // Fewer bytes than entries_between_break_checks entries take at the least.
  static constexpr std::size_t raw_block_bytes = platform::folder_block_bytes;
  // How many blocks that are done are kept for reuse at most.
  static constexpr std::size_t blocks_kept = 16;

  void hand_over(part& block) {
    block.raw_entries = platform::folder_block_entries(block.raw.get(), block.raw_size);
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
  // their status, anew.
  void take_block(part& block) {
    block.found = directory_entries();
    std::string shown;
    platform::folder_entry item;
    for (std::size_t at = 0;
         platform::next_folder_entry(block.raw.get(), block.raw_size, at, item);)
      add_name(block.found, item, pattern_, matches_all_, options_, shown);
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

}  // namespace

directory_entries read_entries(const directory_place& place, std::string_view pattern,
                               dir_run& run) {
  directory_entries found;
  const auto stop = [&] { return check_break(run); };
  if (status_threads <= 1) {
    const int read_error = read_names(place.fd, pattern, run.options, found, stop);
    finish_entries(place, read_error, found, run);
    return found;
  }
  status_alongside alongside(place.fd, pattern, run.options, run.team);
  const int read_error = alongside.read(stop);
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

}  // namespace shell
