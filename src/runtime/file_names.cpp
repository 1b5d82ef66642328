// file_names.cpp - the letter-case-blind name resolver and the absolute form of a path.
//
// Notes: a part whose exact spelling exists costs one fstatat and never a
// directory read, so a directory of 50,000 files is not listed for the
// program's own names. Only a part that is not there as spelled makes the
// resolver list its directory; the listing is kept as a table of folded
// names (ASCII letters lowered, of the entry's own bytes and of its code page
// 850 form) in a small cache of a few directories, keyed by device and inode
// and trusted while the directory's st_mtim and st_ctim stay as they were.
// File time stamps come from the kernel's coarse clock and may be cut to
// whole seconds by the file system, so a directory changed in the same clock
// tick as its listing was taken could change again without a new time stamp;
// such a listing ("racy", as git calls the same problem of its index) serves
// the lookup it was taken for and is read again for the next one.
#include "runtime/file_names.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/calendar.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "runtime/keyed_hash.h"
#include "runtime/system.h"

namespace runtime {

namespace {

// How many directories the cache keeps; the run looks names up in one or two.
constexpr std::size_t cached_directory_limit = 8;

std::uint64_t directory_read_count = 0;

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool time_before(const platform::file_time& a, const platform::file_time& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}

// One listed directory: folded name -> the first entry in byte order with
// it. The names and their folded forms lie in two blocks; the table, hashed
// under the run's key since anyone who may write there names them, takes its
// nodes from an arena given back whole: a million nodes freed one by one
// would have the allocator sort them all out at its next large request, a
// tenth of a second and more that nothing could interrupt.
using folded_table = std::pmr::unordered_map<std::string_view, std::string_view, keyed_hasher>;
struct directory_listing {
  platform::file_identity identity;  // none, {0, 0}, until it is read whole
  platform::file_time modified;      // st_mtim when the listing was taken
  platform::file_time changed;       // st_ctim when the listing was taken
  bool racy = true;                  // changed too close to the listing to be trusted later
  std::uint64_t last_use = 0;
  std::string names;   // each name, ended by a NUL
  std::string folded;  // the folded forms the table's keys are
  std::unique_ptr<std::pmr::monotonic_buffer_resource> nodes;
  std::optional<folded_table> by_folded;  // made from `nodes`, gone before them

  // Forgets the names, and that they belonged to a directory; the memory
  // of many goes back on a thread of its own (free_in_background).
  void empty() {
    identity = {};
    racy = true;
    constexpr std::size_t many_bytes = std::size_t{1} << 20;
    if (names.size() >= many_bytes) {
      struct held_memory {  // the table goes first, then its arena
        std::string names, folded;
        std::unique_ptr<std::pmr::monotonic_buffer_resource> nodes;
        std::optional<folded_table> by_folded;
      };
      auto held = std::make_shared<held_memory>();
      held->names.swap(names);
      held->folded.swap(folded);
      held->nodes = std::move(nodes);
      held->by_folded = std::move(by_folded);
      free_in_background([held]() mutable { held.reset(); });
    }
    by_folded.reset();
    nodes.reset();
    std::string().swap(names);
    std::string().swap(folded);
  }
  ~directory_listing() { empty(); }
};

std::vector<std::unique_ptr<directory_listing>> cached_listings;
std::uint64_t use_clock = 0;

// Returns true when a change after `taken` could leave `stamp` as it is: the
// stamp is not older than the clock tick of the listing. A stamp without
// nanoseconds comes from a file system that keeps whole (or even two) seconds.
bool stamp_is_racy(const platform::file_time& stamp, const platform::file_time& taken) {
  if (stamp.nanoseconds == 0) return stamp.seconds + 2 > taken.seconds;
  return !time_before(stamp, taken);
}

// How many names a listing takes between two looks at the marks: a folder
// of a million names takes about a second to list, and its table a third of
// that to empty.
constexpr std::size_t names_between_mark_checks = 4096;

// Returns true when the listing must stop for a mark (on the run's thread a
// mark ends the run here; stop_for_marks), looking every few thousand names.
bool stop_listing(std::size_t names) {
  return names % names_between_mark_checks == 0 && any_mark() && stop_for_marks();
}

// Files `name` under `folded` in `table`, unless a lower name in byte order
// (std::string_view compares its bytes as unsigned char) is there already.
void keep_lowest(folded_table& table, std::string_view folded, std::string_view name) {
  const auto [at, added] = table.try_emplace(folded, name);
  if (!added && name < at->second) at->second = name;
}

// Lists the directory `path` (with status `status`) into `listing`; returns false
// when it cannot be read, or when a mark is set and the run is ending (on the
// run's thread a mark met before ends the run). Until it is read whole the
// listing matches no directory.
bool read_listing(const std::string& path, const platform::file_status& status,
                  directory_listing& listing) {
  listing.empty();
  const platform::file_time taken = platform::coarse_clock();
  std::size_t count = 0;
  {
    const owned_fd folder(retry_call([&] {
      return platform::open_file(platform::current_folder, path.c_str(),
                                 platform::open_read | platform::open_folder);
    }));
    if (!folder) return false;
    ++directory_read_count;
    const std::unique_ptr<char[]> block(new char[platform::folder_block_bytes]);
    platform::folder_entry entry;
    std::size_t read = 0;
    // A folder just opened is read from its first entry on.
    for (;;) {
      const long got = platform::read_folder_block(folder.get(), false, block.get(),
                                                   platform::folder_block_bytes);
      if (got <= 0) break;
      for (std::size_t at = 0;
           platform::next_folder_entry(block.get(), static_cast<std::size_t>(got), at, entry);) {
        if (stop_listing(++read)) return false;
        const std::string_view name = entry.name;
        // A name that stands for characters it cannot carry names no entry.
        if (name == "." || name == ".." || entry.name_lost) continue;
        listing.names.append(name);
        listing.names += '\0';
        ++count;
      }
    }
  }
  // The table's keys: the folded form of each name, and of its code page
  // 850 form where it has another, which is never longer than the name; so
  // the block is made large enough at once and the keys stay where they are.
  listing.folded.reserve(2 * listing.names.size());
  listing.nodes = std::make_unique<std::pmr::monotonic_buffer_resource>();
  folded_table& table = listing.by_folded.emplace(
      count * 2, keyed_hasher{}, std::equal_to<std::string_view>{}, listing.nodes.get());
  const auto key_of = [&](std::string_view bytes) {
    const std::size_t at = listing.folded.size();
    listing.folded += bytes;
    for (std::size_t i = at; i < listing.folded.size(); ++i)
      if (listing.folded[i] >= 'A' && listing.folded[i] <= 'Z') listing.folded[i] += 'a' - 'A';
    return std::string_view(listing.folded).substr(at);
  };
  std::size_t done = 0;
  for (std::size_t at = 0; at < listing.names.size(); at += std::strlen(&listing.names[at]) + 1) {
    if (stop_listing(++done)) return false;
    const std::string_view name(&listing.names[at]);
    keep_lowest(table, key_of(name), name);
    if (const auto cp850 = platform::name_in_code_page_850(name); cp850 && *cp850 != name)
      keep_lowest(table, key_of(*cp850), name);
  }
  listing.identity = status.identity;
  listing.modified = status.modified;
  listing.changed = status.changed;
  listing.racy = stamp_is_racy(status.modified, taken) || stamp_is_racy(status.changed, taken);
  return true;
}

// Returns the listing of directory `path`, from the cache while it is still
// valid, else read now; nullptr when the directory cannot be read.
directory_listing* listing_of(const std::string& path) {
  platform::file_status status;
  if (platform::status_at(platform::current_folder, path.c_str(), status, true) != 0 ||
      status.kind != platform::file_kind::folder)
    return nullptr;
  directory_listing* slot = nullptr;
  for (auto& cached : cached_listings) {
    if (cached->identity == status.identity) {
      slot = cached.get();
      break;
    }
  }
  const bool valid = slot != nullptr && !slot->racy && slot->modified == status.modified &&
                     slot->changed == status.changed;
  if (!valid) {
    if (slot == nullptr) {
      if (cached_listings.size() < cached_directory_limit) {
        cached_listings.push_back(std::make_unique<directory_listing>());
        slot = cached_listings.back().get();
      } else {
        auto oldest = std::min_element(
            cached_listings.begin(), cached_listings.end(),
            [](const auto& a, const auto& b) { return a->last_use < b->last_use; });
        slot = oldest->get();
      }
    }
    // A listing not read whole matches no directory until it is read again.
    if (!read_listing(path, status, *slot)) return nullptr;
  }
  slot->last_use = ++use_clock;
  return slot;
}

bool entry_exists(const std::string& path) {
  platform::file_status status;
  return platform::status_at(platform::current_folder, path.c_str(), status, false) == 0;
}

std::string joined(const std::string& directory, std::string_view part) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  path += part;
  return path;
}

// Returns the first entry of `directory` ("" for the current one) in byte
// order that equals `part` ignoring ASCII letter case, by its own bytes or its
// code page 850 form; "" when there is none or the directory cannot be read.
std::string find_entry_ignoring_case(const std::string& directory, std::string_view part) {
  const std::string lookup_directory = directory.empty() ? "." : directory;
  directory_listing* listing = listing_of(lookup_directory);
  if (listing == nullptr) return {};
  const std::string folded = fold_name(part);
  const auto hit = listing->by_folded->find(folded);
  if (hit == listing->by_folded->end()) return {};
  if (entry_exists(joined(directory, hit->second))) return std::string(hit->second);
  // The directory changed without a new time stamp (a file system that does
  // not keep them): read it once more.
  listing->racy = true;
  listing = listing_of(lookup_directory);
  if (listing == nullptr) return {};
  const auto again = listing->by_folded->find(folded);
  return again == listing->by_folded->end() ? std::string() : std::string(again->second);
}

// Returns the root that `name` begins with, as the walks below spell it,
// and sets `at` to where its first part begins: "/" for a name that begins
// with a separator, "C:/" for one that begins with a drive's root where
// names have drives (a drive without a separator, "c:x.htm", is a part like
// any other, which the system takes in that drive's current folder), else
// nothing.
std::string root_of(std::string_view name, std::size_t& at) {
  at = 0;
  if (!name.empty() && is_separator(name.front())) return "/";
  const char letter = static_cast<char>(name.empty() ? 0 : name.front() | 0x20);
  if (name.size() >= 3 && name[1] == ':' && is_separator(name[2]) && letter >= 'a' &&
      letter <= 'z' && platform::system_has_drives()) {
    at = 3;
    return std::string(name.substr(0, 2)) + '/';
  }
  return {};
}

// Returns `name` as the part-by-part walk below spells it when every part
// keeps its spelling: "/" between the parts, empty parts dropped.
std::string spelled_as_given(std::string_view name) {
  std::size_t at = 0;
  std::string path = root_of(name, at);
  while (at < name.size()) {
    std::size_t end = at;
    while (end < name.size() && !is_separator(name[end]))
      ++end;
    if (end > at) path = joined(path, name.substr(at, end - at));
    at = end + 1;
  }
  return path;
}

}  // namespace

std::string resolve_name(std::string_view name) {
  // The common case costs one call: every part exists as it is spelled.
  if (std::string whole = spelled_as_given(name); !whole.empty() && entry_exists(whole))
    return whole;
  std::size_t at = 0;
  std::string resolved = root_of(name, at);
  bool directory_missing = false;  // a part was not found: nothing below it exists
  while (at < name.size()) {
    std::size_t end = at;
    while (end < name.size() && !is_separator(name[end]))
      ++end;
    const std::string_view part = name.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    const std::string parent = resolved;
    if (part == "." || part == ".." || directory_missing) {
      resolved = joined(parent, part);
      continue;
    }
    std::string spelled = joined(parent, part);
    if (entry_exists(spelled)) {
      resolved = std::move(spelled);
      continue;
    }
    const std::string entry = find_entry_ignoring_case(parent, part);
    if (entry.empty()) {
      directory_missing = true;
      resolved = std::move(spelled);
    } else {
      resolved = joined(parent, entry);
    }
  }
  return resolved;
}

// The name part of a file pattern, as the system's dir and del read it:
//
//   *      any run of bytes; a "*" (or a run of them) right before a "." does
//          not take the name's last dot, so "*." and "*.htm" look at the extension
//   ?      one byte; a run of "?" that ends at a "." or at the end of the
//          pattern may also take fewer bytes, down to none, where the name
//          is at a "." or its end ("a?.htm" matches "a.htm")
//   .      a dot; a "." followed in the pattern only by "*" and "?" also
//          matches the end of the name ("noext.*" matches "noext", "*." every
//          name without a dot)
//   other  itself, ASCII letters in either case
//
// Each (pattern position, name position) is tried once, so many stars cost
// no more than the table of those pairs.
bool wild_card_match(std::string_view pattern, std::string_view name) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const std::size_t last_dot = name.rfind('.');
  const std::size_t width = name.size() + 1;
  // 0 = not tried yet, 1 = matches, 2 = does not. A short pattern and
  // name, as nearly all are, keep the table on the stack.
  const std::size_t cells = (pattern.size() + 1) * width;
  unsigned char on_stack[2048];
  std::vector<unsigned char> on_heap;
  unsigned char* tried = on_stack;
  if (cells <= sizeof on_stack) {
    std::fill_n(on_stack, cells, 0);
  } else {
    on_heap.assign(cells, 0);
    tried = on_heap.data();
  }
  const auto only_wild_from = [&](std::size_t p) {
    return pattern.find_first_not_of("*?", p) == std::string_view::npos;
  };
  const auto match = [&](const auto& self, std::size_t p, std::size_t n) -> bool {
    unsigned char& memo = tried[p * width + n];
    if (memo != 0) return memo == 1;
    bool matched = false;
    if (p == pattern.size()) {
      matched = n == name.size();
    } else if (pattern[p] == '*') {
      std::size_t after = p;
      while (after < pattern.size() && pattern[after] == '*')
        ++after;
      std::size_t longest = name.size();
      if (after < pattern.size() && pattern[after] == '.' && last_dot != std::string_view::npos &&
          last_dot >= n)
        longest = last_dot;
      for (std::size_t end = n; end <= longest && !matched; ++end)
        matched = self(self, after, end);
    } else if (pattern[p] == '?') {
      std::size_t after = p;
      while (after < pattern.size() && pattern[after] == '?')
        ++after;
      const bool run_may_shrink = after == pattern.size() || pattern[after] == '.';
      const bool name_at_stop = n == name.size() || name[n] == '.';
      matched = (run_may_shrink && name_at_stop && self(self, after, n)) ||
                (n < name.size() && self(self, p + 1, n + 1));
    } else if (pattern[p] == '.') {
      matched = (n < name.size() && name[n] == '.' && self(self, p + 1, n + 1)) ||
                (n == name.size() && only_wild_from(p + 1));
    } else {
      matched = n < name.size() && fold(pattern[p]) == fold(name[n]) && self(self, p + 1, n + 1);
    }
    memo = matched ? 1 : 2;
    return matched;
  };
  return match(match, 0, 0);
}

int open_existing(std::string_view name, platform::open_flags flags, std::string& path) {
  const auto open = [&] {
    return retry_call([&] {
      return platform::open_file(platform::current_folder, path.c_str(),
                                 platform::open_read | flags);
    });
  };
  path = spelled_as_given(name);
  int fd = -1;
  if (!path.empty()) {
    fd = open();
    if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
  }
  const std::string resolved = resolve_name(name);
  if (resolved == path) {
    errno = ENOENT;
    return -1;
  }
  path = resolved;
  return open();
}

std::string absolute_path(std::string_view resolved) {
  std::string whole;
  if (!platform::is_whole_path(resolved)) {
    if (const auto current = platform::current_folder_name()) whole = *current;
    whole += '/';
  }
  whole += resolved;
  // Fold "//", "." and ".." lexically; ".." at the root stays at the root.
  std::vector<std::string_view> parts;
  const std::string_view all = whole;
  std::size_t at = 0;
  while (at <= all.size()) {
    std::size_t end = all.find('/', at);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view part = all.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string normal;
  for (const auto part : parts) {
    normal += '/';
    normal += part;
  }
  if (normal.empty()) return "/";
  // Where case does not tell names apart, "Seite.htm" and "SEITE.HTM" are one file.
  return platform::names_ignore_case() ? fold_name(normal) : normal;
}

std::string fold_name(std::string_view name) {
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return folded;
}

std::uint64_t resolver_directory_reads() {
  return directory_read_count;
}

}  // namespace runtime
