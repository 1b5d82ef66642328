// dir.cpp - the dir command: a German directory listing in code page 850.
//
// Notes: "/s" and "/a" (any case) are switches, every other word a file
// pattern, so "/tmp/x/*.htm" is a path; a pattern that begins with a drive
// letter ("c:") is refused with a message, since there are no drives. Only a
// folder with something matched gets a directory line; "Datei nicht
// gefunden" follows a file pattern that matched nothing anywhere, and a
// pattern that matched no file is said on standard error. The reader of the
// listing takes any line holding "verzeichnis von " for a directory line and
// passes over any line holding "<dir>": so the blank of a "verzeichnis von "
// in a name, and a ":" that would land in column 41 of a directory line, are
// written as "?" like the other unsafe bytes, and those files, and files
// whose names hold "<dir>", are reported as not copyable.
// /s walks the tree with a stack of its own, so any depth ends with a
// listing; a folder whose last subfolder is being walked holds no
// descriptor any more, so a deep chain of folders needs two at a time. The
// next folders of a /s walk are read on helpers. Only the run's thread
// writes, says anything or gives the alias numbers, in listing order, so
// every way gives the same bytes. The rooms: dir_line (the lines),
// dir_entries (one folder read), dir_output (one folder's part of the
// listing), listed_files (what the copies take), and here the walk.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "runtime/file_names.h"
#include "runtime/work_file.h"
#include "shell/dir_output.h"
#include "shell/shell.h"

namespace shell {

namespace {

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
    if (place.fd >= 0) platform::close_file(place.fd);
  }
};

// Opens the folder `path` (whole, or in the current folder) for reading its
// entries, tried again as runtime::open_file tries: while files closed in
// the background still hold the descriptors or the room.
runtime::owned_fd open_folder_named(const char* path) {
  for (;;) {
    runtime::owned_fd opened(runtime::retry_call([&] {
      return platform::open_file(platform::current_folder, path,
                                 platform::open_read | platform::open_folder);
    }));
    if (opened || !runtime::freed_in_background(errno)) return opened;
  }
}

// Returns how many descriptors can still be opened, counting up to `most`.
unsigned free_descriptors(unsigned most) {
  std::vector<runtime::owned_fd> probes;
  probes.reserve(most);
  while (probes.size() < most) {
    runtime::owned_fd probe = open_folder_named("/");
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
    if (place.fd >= 0) platform::close_file(place.fd);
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
    return platform::open_file(
        parent.fd, sub.name.c_str(),
        platform::open_read | platform::open_folder | platform::open_no_follow);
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
    platform::file_status folder_status;
    const bool status_read = platform::status_of(frame.place.fd, folder_status) == 0;
    runtime::note_listed_folder_permissions(status_read ? folder_status.mode : 0,
                                            static_cast<unsigned>(folder_status.group.id));
    if (status_read) frame.place.identity = folder_status.identity;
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
// for the root ("\", and "C:\" where names have drives), "." when it is empty.
std::string directory_to_open(std::string_view directory) {
  const std::size_t root =
      platform::system_has_drives() && directory.size() >= 2 && directory[1] == ':' ? 3 : 1;
  while (directory.size() > root && (directory.back() == '\\' || directory.back() == '/'))
    directory.remove_suffix(1);
  if (directory.empty()) return ".";
  return std::string(directory);
}

bool is_directory(const std::string& path) {
  platform::file_status status;
  return platform::status_at(platform::current_folder, path.c_str(), status, true) == 0 &&
         status.kind == platform::file_kind::folder;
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
  if (!platform::system_has_drives() && names_a_drive(file_pattern)) {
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
  // "c:*.htm" names the current folder of drive c: where there are drives.
  std::size_t pattern_at = separator == std::string_view::npos ? 0 : separator + 1;
  if (separator == std::string_view::npos && names_a_drive(file_pattern)) pattern_at = 2;
  std::string_view directory = file_pattern.substr(0, pattern_at);
  std::string_view pattern = file_pattern.substr(pattern_at);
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
  top.fd = open_folder_named(top.path.c_str()).release();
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

}  // namespace shell
