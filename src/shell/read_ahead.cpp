// read_ahead.cpp - copy sources read without the copy, and read ahead on threads of their own.
//
// Notes: a copy onto the working copy that the run reads once and makes anew
// for the next file is work nobody sees, so its source is read instead and
// the copy is made from those bytes only when it must exist (write_copy).
// The source is taken as copy takes it: the next file the last dir listed
// under the name, opened with the same flags, at most the size it had when
// it was opened. Anything copy would say something about (a name dir could
// not list, a file that is missing, unreadable, no regular file, or fails
// while read) is left to copy itself. So is a file that is one of the run's
// work files, by name or by device and inode: copy reads what the run wrote
// there up to that moment.
// The threads take the listed files in listing order and stop reading ahead
// once the bytes read and not yet taken reach their bound; the file the run
// waits for is always read. They block every signal, so that a break
// reaches the run's own thread; a thread that cannot be started leaves its
// share to the run's thread, which then reads the file itself.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "runtime/console.h"
#include "runtime/file_names.h"
#include "runtime/helper_pool.h"
#include "runtime/system.h"
#include "runtime/work_file.h"
#include "shell/commands.h"
#include "shell/shell.h"

namespace shell {

namespace {

using platform::file_identity;

// The names of the run's work files, folded as the resolver folds names.
constexpr std::string_view work_file_names[] = {"urltrawl.dir", "urltrawl.dum", "urltrawl.inp",
                                                "urltrawl.out", "urltrawl.cgp", "starthtm.bat"};

// The most files read ahead and not yet taken, whatever their sizes.
// Small files are bounded by their count: 4,096 of a few KiB, each with
// its URLs found, held a run of 20,000 small files at a peak of 43 to 73
// MiB; 512 keep the readers as far ahead of the scan, at 35 MiB.
constexpr std::size_t max_files_ahead = 512;
constexpr std::size_t files_between_wake_ups = 256;
constexpr std::size_t files_between_news = 16;
constexpr std::size_t no_entry = static_cast<std::size_t>(-1);
constexpr unsigned no_reader = static_cast<unsigned>(-1);

// Pieces of memory handed from the run's thread (alone) to one reader
// (alone): a ring that needs no lock, holding at most spent_ring_bytes of
// memory in pieces of at most spent_piece_most (a larger one is freed where
// the run is done with it).
constexpr std::size_t spent_ring_size = 512;
constexpr std::size_t spent_ring_bytes = std::size_t{2} << 20;
constexpr std::size_t spent_piece_most = 256 * 1024;
constexpr std::size_t spent_pieces_gathered = 16;
struct spent_ring {
  std::string pieces[spent_ring_size];
  alignas(64) std::atomic<std::size_t> taken{0};  // by the reader
  alignas(64) std::atomic<std::size_t> given{0};  // by the run
  std::atomic<std::size_t> held{0};               // the capacity of the pieces given and not taken
  // The run's own: pieces gathered for the reader, handed over together, so
  // that the lines the reader shares are written once for many pieces.
  alignas(64) std::string gathered[spent_pieces_gathered];
  std::size_t gathered_count = 0;
  std::size_t gathered_bytes = 0;
};

// One listed file as read ahead.
struct ahead_slot {
  bool usable = false;  // opened, a regular file, read without failure
  file_identity identity;
  unsigned permissions = 0;
  std::string bytes;
  std::string notes;            // the hook's
  std::size_t reserved = 0;     // its share of bytes_ahead
  unsigned reader = no_reader;  // the reader that read it
};

// A slot changes hands through its state: a reader fills it and sets it
// read; the run takes it, or drops it when it went past it (a reader that
// finds its slot dropped gives back its share itself).
enum slot_state : int { unread, read, dropped };

// Each on cache lines of its own: a reader fills one entry while the run takes the one before.
struct alignas(64) ahead_entry {
  std::atomic<int> state{unread};
  ahead_slot slot;
};

struct read_ahead_state {
  bool started = false;
  std::size_t longest = 0;
  std::size_t bytes_limit = 0;
  read_ahead_hook hook;
  const std::deque<listed_file>* files = nullptr;  // the listed files, in listing order
  std::unique_ptr<ahead_entry[]> entries;          // one per file
  // The counters that the readers change, and the one that the run changes,
  // on cache lines apart. The run tells the readers what it took every
  // files_between_news files, and before it waits: a line that the readers
  // read and the run writes for every file costs the run a fetch each time.
  alignas(64) std::atomic<std::size_t> next_to_read{0};
  alignas(64) std::atomic<std::size_t> bytes_ahead{0};
  alignas(64) std::atomic<std::size_t> next_to_take{0};  // entries before it are taken or dropped
  std::atomic<bool> stopping{false};
  // The run's own: the entry after the last one it took or dropped, and the
  // bytes of the slots it took that bytes_ahead counts still.
  alignas(64) std::size_t next_to_take_here = 0;
  std::size_t bytes_taken_here = 0;
  // The run waits here for the entry `waited_for` when it is not read yet.
  alignas(64) std::mutex mutex;
  std::condition_variable entry_read;
  std::atomic<std::size_t> waited_for{no_entry};
  // The readers: a job of a pool of their own; each takes the next number.
  std::optional<runtime::helper_pool> readers;
  std::atomic<unsigned> next_reader{0};
  std::vector<file_identity> work_files;  // noted at the start
  // The memory of bytes the run is done with goes back to the reader that
  // took it, to read into or free: freeing on the run's thread memory that
  // another thread took costs it more than the scan of a small file.
  std::unique_ptr<spent_ring[]> spent;  // one per reader
};

// Made at the first start and never destroyed: a thread may still wait in
// it when the process ends.
read_ahead_state* ahead = nullptr;

// How many readers were started (none when no pool is).
unsigned readers_started() {
  return ahead->readers ? ahead->readers->started() : 0;
}

// The readers sleep on a word that the run raises when it wakes them, and
// the run wakes them only when some sleep (the library counts who waits):
// waking every file costs the run more than the readers' reads.
std::atomic<std::uint32_t> wake_ups{0};

void wake_readers() {
  wake_ups.fetch_add(1);
  wake_ups.notify_all();
}

// Waits until `ready` holds: the readers wait for the run to take files.
// The word is read before `ready` is asked, so a wake-up after that ends
// the sleep at once.
template <typename Ready>
void wait_for_run(Ready ready) {
  for (;;) {
    const std::uint32_t seen = wake_ups.load();
    const std::size_t taken = ahead->next_to_take.load();
    if (ahead->stopping.load() || ready(taken)) return;
    wake_ups.wait(seen);
  }
}

// Every working copy that copy or write_copy made in this run: a file read
// ahead as one of them holds bytes the run wrote there earlier, not those
// the working copy holds when its copy comes.
std::vector<file_identity> copies_made;
// A copy failed to get its identity: no source read ahead is taken any more.
bool copy_identity_lost = false;

// The largest file this process may write (RLIMIT_FSIZE), asked at the start.
std::uint64_t longest_writable = UINT64_MAX;

// Whether `name`, a name in its folder, is one of the run's work files'.
bool is_work_file_name(std::string_view name) {
  // Folded as fold_name() folds: A-Z made a-z, byte by byte.
  const auto folded_equal = [](std::string_view a, std::string_view folded) {
    if (a.size() != folded.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + ('a' - 'A')) : a[i];
      if (c != folded[i]) return false;
    }
    return true;
  };
  for (std::string_view work_file : work_file_names)
    if (folded_equal(name, work_file)) return true;
  return false;
}

// Returns memory the run gave back to `reader`, when it holds `size` bytes
// and not much more (the bytes read ahead are bounded by their sizes), else
// an empty string (the piece taken is then freed here).
std::string spent_memory_for(unsigned reader, std::size_t size, std::size_t most) {
  std::string memory;
  if (reader == no_reader) return memory;
  spent_ring& ring = ahead->spent[reader];
  const std::size_t taken = ring.taken.load(std::memory_order_relaxed);
  if (taken == ring.given.load(std::memory_order_acquire)) return memory;
  memory = std::move(ring.pieces[taken % spent_ring_size]);
  ring.held -= memory.capacity();
  ring.taken.store(taken + 1, std::memory_order_release);
  if (memory.capacity() < size || memory.capacity() > most) memory = std::string();
  return memory;
}

// Opens and reads `file` as copy would copy it: at most the size it has when
// opened. The size is reserved in bytes_ahead for slot `index` before the
// bytes are read, waiting for room unless it is the file the run waits for.
// `kept` keeps the reader's folder descriptor for its next file.
ahead_slot read_listed_file(const listed_file& file, std::size_t index, unsigned reader,
                            kept_folder* kept) {
  const bool reserve = reader != no_reader;
  ahead_slot slot;
  if (!file.copyable || is_work_file_name(std::string_view(file.path).substr(file.name_at)))
    return slot;
  std::string reason;
  const runtime::owned_fd fd = open_listed_source(file, reason, kept);
  if (!fd) return slot;
  platform::file_status status;
  if (platform::status_of(fd.get(), status) != 0 || status.kind != platform::file_kind::regular ||
      status.size >= ahead->longest)
    return slot;
  const auto size = static_cast<std::size_t>(status.size);
  // The hook's notes are reserved at their most, and what they leave given back.
  const std::size_t notes_most = reserve && ahead->hook.on_read ? size / 2 + 1024 : 0;
  if (reserve) {
    wait_for_run([&](std::size_t taken) {
      return index <= taken || ahead->bytes_ahead.load() + size + notes_most <= ahead->bytes_limit;
    });
    if (ahead->stopping.load()) return slot;
    ahead->bytes_ahead += size + notes_most;
    slot.reserved = size + notes_most;
  }
  try {
    slot.bytes = spent_memory_for(reader, size, 2 * size + 4096);
    if (notes_most != 0) slot.notes = spent_memory_for(reader, 0, 2 * notes_most + 4096);
    slot.reader = reader;
    slot.bytes.resize(size);
  } catch (const std::bad_alloc&) {
    return slot;
  }
  const long long got = runtime::read_all_at(fd.get(), 0, slot.bytes.data(), size);
  if (got < 0) return slot;
  slot.bytes.resize(static_cast<std::size_t>(got));
  if (notes_most != 0) {
    ahead->hook.on_read(slot.bytes, notes_most, slot.notes);
    const std::size_t unused = notes_most - std::min(notes_most, slot.notes.size());
    ahead->bytes_ahead -= unused;
    slot.reserved -= unused;
  }
  slot.identity = status.identity;
  // What copy gives the copy: no more than the source has, and its owner may read and write it.
  slot.permissions = runtime::copy_permissions(status.mode, static_cast<unsigned>(status.group.id));
  slot.usable = true;
  return slot;
}

// A reader, on a thread created with every signal blocked.
void read_ahead_worker(unsigned reader) {
  platform::take_own_descriptor_table();
  kept_folder kept;
  for (;;) {
    const std::size_t index = ahead->next_to_read.fetch_add(1);
    if (index >= ahead->files->size()) return;
    wait_for_run([&](std::size_t taken) {
      return index < taken + max_files_ahead &&
             (index <= taken || ahead->bytes_ahead.load() < ahead->bytes_limit);
    });
    if (ahead->stopping.load()) return;
    ahead_entry& entry = ahead->entries[index];
    if (entry.state.load() == dropped) continue;
    ahead_slot slot;
    try {
      slot = read_listed_file((*ahead->files)[index], index, reader, &kept);
    } catch (const std::bad_alloc&) {
      // Unread: the run's thread reads it, or copy does.
    }
    const std::size_t reserved = slot.reserved;
    entry.slot = std::move(slot);
    int expected = unread;
    if (!entry.state.compare_exchange_strong(expected, read)) {
      entry.slot = ahead_slot{};
      ahead->bytes_ahead -= reserved;
      continue;
    }
    if (ahead->waited_for.load() == index) {
      std::lock_guard lock(ahead->mutex);
      ahead->entry_read.notify_one();
    }
  }
}

// Gives up entry `index`: its bytes, when read, are freed.
void drop_entry(std::size_t index) {
  ahead_entry& entry = ahead->entries[index];
  int expected = unread;
  if (entry.state.compare_exchange_strong(expected, dropped)) return;
  if (expected == read) {
    ahead->bytes_ahead -= entry.slot.reserved;
    entry.slot = ahead_slot{};
    entry.state.store(dropped);
  }
}

// Tells the readers which entries the run took or dropped, and gives back
// the room of the slots it took.
void tell_readers_taken() {
  ahead->bytes_ahead -= std::exchange(ahead->bytes_taken_here, 0);
  ahead->next_to_take.store(ahead->next_to_take_here);
}

// Drops the entries before `index` (the run went past them) and returns the
// slot of `index` read, or nullopt when it must be read on this thread.
std::optional<ahead_slot> take_slot(std::size_t index) {
  const std::size_t first = ahead->next_to_take_here;
  // The run takes the listed files in listing order, so its index never
  // goes back; a release build reads such a file on this thread all the same.
  assert(index >= first && "the run's index never goes back");
  if (readers_started() == 0 || index < first || index >= ahead->files->size()) return std::nullopt;
  for (std::size_t i = first; i < index; ++i)
    drop_entry(i);
  if (index != first) {
    ahead->next_to_take_here = index;
    tell_readers_taken();
  }
  ahead_entry& entry = ahead->entries[index];
  // The readers waiting for room are woken every so many files, and when
  // the run waits: waking them for every file costs more than their reads.
  // A wait may be long, so the console's bytes go out before it.
  if (entry.state.load() != read) {
    tell_readers_taken();
    runtime::console_flush();
    wake_readers();
  }
  while (entry.state.load() != read) {
    // A break stops the wait: copy itself then meets it. The wait is timed
    // for that, since the handler that marks a break cannot wake it.
    if (runtime::any_mark()) return std::nullopt;
    std::unique_lock lock(ahead->mutex);
    ahead->waited_for.store(index);
    ahead->entry_read.wait_for(lock, std::chrono::milliseconds(10),
                               [&] { return entry.state.load() == read; });
    ahead->waited_for.store(no_entry);
  }
  ahead_slot slot = std::move(entry.slot);
  entry.slot = ahead_slot{};
  entry.state.store(dropped);
  ahead->bytes_taken_here += slot.reserved;
  ahead->next_to_take_here = index + 1;
  if ((index + 1) % files_between_news == 0) tell_readers_taken();
  if ((index + 1) % files_between_wake_ups == 0) wake_readers();
  // The entries were written on other cores: the one four on is asked for
  // now, and the URLs its reader found in the one two on, which was asked
  // for two files ago, so that their turns do not wait on the memory.
  if (index + 4 < ahead->files->size()) {
    const char* const ahead_entry_bytes = reinterpret_cast<const char*>(&ahead->entries[index + 4]);
    __builtin_prefetch(ahead_entry_bytes);
    __builtin_prefetch(ahead_entry_bytes + 64);
  }
  if (index + 2 < ahead->files->size()) {
    const ahead_entry& soon = ahead->entries[index + 2];
    if (soon.state.load(std::memory_order_acquire) == read) {
      __builtin_prefetch(soon.slot.notes.data());
      __builtin_prefetch(soon.slot.notes.data() + 64);
    }
  }
  return slot;
}

std::optional<file_identity> identity_of_name(std::string_view name) {
  platform::file_status status;
  if (platform::status_at(platform::current_folder, runtime::resolve_name(name).c_str(), status,
                          true) != 0)
    return std::nullopt;
  return status.identity;
}

// The room on the current folder's file system, less what the files passed
// since it was asked may have written to the dump.
runtime::disk_room room;

// True when a copy of `length` bytes onto the working copy in the current
// folder surely succeeds now, and leaves room for the dump lines the scan of
// those bytes may write: within the file-size limit, and with that much
// free on the folder's file system even with the working copy on the disk
// left as the last real copy made it. In any doubt the copy itself runs and
// meets the full disk or the limit where the sequence of copies meets it.
bool copy_surely_fits(std::uint64_t length) {
  if (length > longest_writable) return false;
  constexpr std::uint64_t slack = std::uint64_t{1} << 20;
  // The bytes, rounded up to a block; each URL's dump line at most twice its bytes.
  const std::uint64_t dump_bytes = 2 * length;
  if (!runtime::room_for(room, platform::current_folder, length + 4096 + dump_bytes + slack))
    return false;
  runtime::claim_room(room, dump_bytes);
  return true;
}

bool is_work_file(const file_identity& identity) {
  if (copy_identity_lost) return true;
  for (const file_identity& made : copies_made)
    if (made == identity) return true;
  for (const file_identity& noted : ahead->work_files)
    if (noted == identity) return true;
  return false;
}

}  // namespace

namespace {
// The descriptors the rest of the run may want above the copy's while the
// copy is made: the sort's runs merged at once and its files, the readers'.
// Told by the descriptor's number (the lowest free one is taken), not by
// opening probes: a table of descriptors that grows while other threads
// use it waits for them all (tens of milliseconds).
constexpr std::uint64_t descriptors_beside_copy = 128;
}  // namespace

bool copy_may_go_beside(std::string_view source_name, std::uint64_t length, std::uint64_t device,
                        std::uint64_t inode, int destination_fd) {
  if (!ahead || !ahead->started || length < ahead->longest) return false;
  if (destination_fd < 0 || static_cast<std::uint64_t>(destination_fd) + descriptors_beside_copy >
                                platform::descriptor_limit())
    return false;
  // The last part of the name, as the command text spells it.
  const std::size_t separator = source_name.find_last_of("/\\");
  if (is_work_file_name(separator == std::string_view::npos ? source_name
                                                            : source_name.substr(separator + 1)) ||
      is_work_file({device, inode}))
    return false;
  if (length > longest_writable) return false;
  // The copy, and beside it everything the run may still write while it is
  // made: the dump (each URL's line at most twice its bytes), the sort's
  // runs and its output (each as long as the dump), the two results (each
  // at most twice the sorted file) and the working copy on the disk left as
  // the last copy made it.
  constexpr std::uint64_t slack = std::uint64_t{1} << 20;
  if (length > (UINT64_MAX - slack) / 16) return false;
  const std::uint64_t written_meanwhile = 2 * length + 2 * (2 * length) + 2 * (2 * 2 * length);
  if (!runtime::room_for(room, platform::current_folder,
                         length + 4096 + written_meanwhile + slack))
    return false;
  runtime::claim_room(room, length + written_meanwhile);
  return true;
}

void note_copy_made(int fd) {
  room.known = false;  // the copy took room of its own
  platform::file_status status;
  if (platform::status_of(fd, status) != 0) {
    copy_identity_lost = true;
    return;
  }
  const file_identity made = status.identity;
  if (std::find(copies_made.begin(), copies_made.end(), made) != copies_made.end()) return;
  try {
    copies_made.push_back(made);
  } catch (const std::bad_alloc&) {
    copy_identity_lost = true;
  }
}

namespace {

// The descriptors the run's own thread may hold at once while the readers
// hold theirs: a copy's output redirection, its source's folder, its source
// and its destination, and one more.
constexpr unsigned descriptors_of_the_run = 5;

// Returns how many descriptors can still be opened, counting up to `most`.
unsigned free_descriptors(unsigned most) {
  std::vector<runtime::owned_fd> probes;
  try {
    probes.reserve(most);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  while (probes.size() < most) {
    runtime::owned_fd probe =
        runtime::open_file("/", platform::open_read | platform::open_folder);
    if (!probe) break;
    probes.push_back(std::move(probe));
  }
  return static_cast<unsigned>(probes.size());
}

}  // namespace

void start_reading_ahead(unsigned threads, std::size_t bytes_ahead, std::size_t longest,
                         read_ahead_hook hook) {
  stop_reading_ahead();
  // Short of memory the copies are made as ever.
  try {
    if (!ahead) ahead = new read_ahead_state;
    ahead->files = &listed_files();
    // One entry at least: the C library's array of none would lie past its
    // own memory, which a leak check then finds no pointer into.
    ahead->entries =
        std::make_unique<ahead_entry[]>(std::max<std::size_t>(ahead->files->size(), 1));
    ahead->spent = std::make_unique<spent_ring[]>(threads);
    for (std::string_view name : {"URLTRAWL.dir", "URLTRAWL.dum", "URLTRAWL.inp"})
      if (const auto identity = identity_of_name(name)) ahead->work_files.push_back(*identity);
  } catch (const std::bad_alloc&) {
    if (ahead) stop_reading_ahead();
    return;
  }
  ahead->longest = longest;
  ahead->bytes_limit = bytes_ahead;
  ahead->hook = hook;
  longest_writable = runtime::longest_writable_file();
  ahead->started = true;
  // Each reader holds three descriptors, the pattern's folder, the folder it
  // reads in and the file it reads: with few descriptors left, fewer
  // readers, so that the run's own copies still get theirs.
  const unsigned spare = free_descriptors(3 * threads + descriptors_of_the_run);
  threads = std::min(
      threads, spare > descriptors_of_the_run ? (spare - descriptors_of_the_run) / 3 : 0);
  if (threads == 0) return;
  ahead->next_reader.store(0);
  ahead->readers.emplace(threads + 1);
  ahead->readers->begin_job(
      [](void*) noexcept { read_ahead_worker(ahead->next_reader.fetch_add(1)); }, nullptr);
}

void stop_reading_ahead() {
  if (!ahead) return;
  ahead->stopping.store(true);
  ahead->next_to_take.store(ahead->next_to_take_here + 1);
  wake_readers();
  if (ahead->readers) {
    ahead->readers->end_job();
    ahead->readers.reset();
  }
  ahead->files = nullptr;
  // The slots and pieces left are the readers' memory, freed on a thread;
  // here where even the task cannot be had.
  try {
    runtime::free_in_background(
        [entries = std::shared_ptr<ahead_entry[]>(std::move(ahead->entries)),
         spent = std::shared_ptr<spent_ring[]>(std::move(ahead->spent))]() mutable {
          entries.reset();
          spent.reset();
        });
  } catch (const std::bad_alloc&) {
    ahead->entries.reset();
    ahead->spent.reset();
  }
  ahead->work_files.clear();
  ahead->next_to_read.store(0);
  ahead->next_to_take.store(0);
  ahead->next_to_take_here = 0;
  ahead->bytes_ahead.store(0);
  ahead->bytes_taken_here = 0;
  ahead->stopping.store(false);
  ahead->started = false;
}

namespace {

// Hands the pieces gathered for `ring`'s reader over, as many as it has
// room for; the rest are freed here.
void hand_over_gathered(spent_ring& ring) {
  const std::size_t given = ring.given.load(std::memory_order_relaxed);
  const std::size_t room = spent_ring_size - (given - ring.taken.load(std::memory_order_acquire));
  std::size_t count = 0;
  std::size_t bytes = 0;
  if (ring.held.load() + ring.gathered_bytes <= spent_ring_bytes) {
    count = std::min(room, ring.gathered_count);
    for (std::size_t i = 0; i < count; ++i)
      bytes += ring.gathered[i].capacity();
    // Counted before the reader can take them.
    ring.held += bytes;
    for (std::size_t i = 0; i < count; ++i)
      ring.pieces[(given + i) % spent_ring_size] = std::move(ring.gathered[i]);
    ring.given.store(given + count, std::memory_order_release);
  }
  for (std::size_t i = count; i < ring.gathered_count; ++i)
    ring.gathered[i] = std::string();
  ring.gathered_count = 0;
  ring.gathered_bytes = 0;
}

// Hands `piece` to `reader`, unless it is large or the reader has enough.
void give_back_piece(unsigned reader, std::string& piece) {
  if (piece.capacity() <= std::string().capacity() || piece.capacity() > spent_piece_most) return;
  spent_ring& ring = ahead->spent[reader];
  ring.gathered_bytes += piece.capacity();
  ring.gathered[ring.gathered_count++] = std::move(piece);
  if (ring.gathered_count == spent_pieces_gathered) hand_over_gathered(ring);
}

}  // namespace

void give_back_memory(source_bytes& source) {
  if (!ahead || !ahead->started || source.reader >= readers_started()) return;
  give_back_piece(source.reader, source.bytes);
  give_back_piece(source.reader, source.notes);
}

bool read_copy_source(std::string_view command_text, std::size_t longest, source_bytes& source) {
  if (!ahead || !ahead->started) return false;
  // The run's own copy command is known by its shape; any other text is parsed.
  std::string_view source_name;
  std::string_view destination = "URLTRAWL.inp";
  parsed_command parsed;
  if (const std::optional<std::string_view> own = own_copy_source(command_text)) {
    source_name = *own;
  } else {
    parsed = parse_command_line(command_text);
    if (parsed.words.size() != 3 || parsed.input || !parsed.output ||
        !is_null_device(*parsed.output))
      return false;
    const std::string& name = parsed.words[0];
    if (name.size() != 4 || runtime::fold_name(name) != "copy") return false;
    source_name = parsed.words[1];
    destination = parsed.words[2];
  }
  if (is_null_device(source_name) || is_null_device(destination)) return false;
  const listed_file* listed = next_listed_file(source_name);
  // A work file's name is left to copy too: the slot read for it is not usable.
  if (!listed || !listed->copyable) return false;

  std::optional<ahead_slot> slot = take_slot(listed->place);
  if (!slot) {
    runtime::console_flush();  // the read on this thread may be long
    slot = read_listed_file(*listed, listed->place, no_reader, nullptr);
  }
  if (!slot->usable || slot->bytes.size() >= longest || is_work_file(slot->identity) ||
      !copy_surely_fits(slot->bytes.size()))
    return false;
  take_listed_file(*listed);
  // The bytes `source` held before are done with; its names keep their memory.
  give_back_memory(source);
  source.bytes = std::move(slot->bytes);
  source.permissions = slot->permissions;
  source.source_name.assign(source_name);
  source.destination.assign(destination);
  source.notes = std::move(slot->notes);
  source.reader = slot->reader;
  return true;
}

namespace {

// Writes `bytes` onto the empty file `fd`, leaving every block of zeros of
// hole_block bytes a hole, as copy keeps a sparse source's holes: the few
// KiB of a page that says it is huge take no more of the disk than that.
// Returns 0 or the errno of the failed write.
int write_keeping_holes(int fd, std::string_view bytes) {
  constexpr std::size_t hole_block = 64 * 1024;
  const auto all_zero = [](std::string_view block) {
    return block.find_first_not_of('\0') == std::string_view::npos;
  };
  std::size_t written = 0;  // bytes before it are written or left a hole
  while (written < bytes.size()) {
    std::size_t data_end = written;
    while (data_end < bytes.size() &&
           !(data_end + hole_block <= bytes.size() && data_end % hole_block == 0 &&
             all_zero(bytes.substr(data_end, hole_block))))
      data_end = std::min(bytes.size(), (data_end / hole_block + 1) * hole_block);
    if (data_end > written) {
      if (platform::seek(fd, static_cast<long long>(written), platform::seek_from::start) < 0)
        return errno;
      if (const int error = runtime::write_all(fd, bytes.substr(written, data_end - written)))
        return error;
    }
    written = data_end;
    while (written + hole_block <= bytes.size() && all_zero(bytes.substr(written, hole_block)))
      written += hole_block;
  }
  if (platform::truncate(fd, static_cast<long long>(bytes.size())) != 0) return errno;
  return 0;
}

}  // namespace

int write_copy(const source_bytes& source, bool quietly) {
  runtime::opened_work_file created;
  if (const int number = runtime::try_create_work_file(source.destination, source.permissions,
                                                       runtime::work_file_access::write, created)) {
    if (!quietly)
      shell_message("Zieldatei kann nicht angelegt werden: " + source.destination +
                    runtime::refusal_reason(number));
    return number;
  }
  note_copy_made(created.fd.get());
  if (const int error = write_keeping_holes(created.fd.get(), source.bytes)) {
    (void)!platform::truncate(created.fd.get(), 0);
    if (!quietly)
      shell_message("Datei kann nicht kopiert werden: " + source.source_name + " (" +
                    copy_write_reason(error) + ")");
    return 1;
  }
  return 0;
}

}  // namespace shell
