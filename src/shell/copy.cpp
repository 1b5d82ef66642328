// copy.cpp - the copy command: one file onto another, the bytes moved by the system.
//
// Notes: the destination is a work file, created anew for every copy
// (runtime/work_file.h): a link or another user's file planted under its name
// is replaced, never written through, and what it held before is never taken
// for the source's content; where the source cannot be copied (missing, a
// directory, not a regular file, unreadable, a read failure or a break
// part-way), it is left empty. A destination that cannot be created ends the
// run with its error number. The source is opened first, without waiting
// on a FIFO, and looked at before a byte is read, so a FIFO never blocks and
// a source that is the destination itself keeps its bytes.
// A source that the last dir listed is taken as listed (take_listed_file),
// so that names which differ only in letter case each reach their own file.
// It is opened in its listed folder, reached again from the pattern's folder
// without following a link that the walk found, and refused when that folder
// is no longer the one listed (another user swapped a part of the path); a
// symlink there is followed only when it is the run's user's own or root's, and
// makes the copy and the results private (runtime::note_link_followed()).
// The copy gets no more permission than its source has (but its owner may
// always read it), set before the first byte is written, and takes at most
// the size the source had when the copy began: a file that grows meanwhile,
// or a pseudo-file of /proc that says it is empty and reads without end,
// cannot fill the disk. The bytes go by a clone (a reflink) where the file
// system shares blocks, else are copied within the system in chunks, else
// read and written at their offsets (platform/files.h). A sparse source
// keeps its holes (only its stretches of data are copied), as cp keeps
// them: a page of a few KiB that says it is a terabyte long cannot fill the
// disk either.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/folders.h"
#include "runtime/beneath.h"
#include "runtime/errors.h"
#include "runtime/file_names.h"
#include "runtime/helper_pool.h"
#include "runtime/system.h"
#include "runtime/termination.h"
#include "runtime/work_file.h"
#include "shell/commands.h"
#include "shell/shell.h"

namespace shell {

namespace {

// A source is opened without waiting on a FIFO and never becomes the controlling terminal.
constexpr platform::open_flags source_open_flags =
    platform::open_read | platform::open_non_blocking | platform::open_no_terminal;

// Why a listed file is not copied when its folder is not the one listed any more.
constexpr const char* folder_swapped_reason = "der Ordner ist nicht mehr der aufgelistete";

}  // namespace

std::string copy_write_reason(int error) {
  if (platform::is_no_room(error)) return "Datentr\x84ger voll";
  return "Schreibfehler";
}

namespace {

constexpr std::size_t kernel_chunk = std::size_t{16} << 20;
constexpr std::size_t fallback_buffer_size = std::size_t{1} << 20;

// How a copy of the bytes ended.
enum class transfer { done, read_failed, write_failed, broken, unsupported };

std::string reason_for_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return "Datei nicht gefunden";
    case EACCES:
    case EPERM:
      return "Zugriff verweigert";
    case EISDIR:
      return "ist ein Verzeichnis";
    case EMFILE:
    case ENFILE:
      return "zu viele offene Dateien";
    default:
      return "Datei kann nicht gelesen werden";
  }
}

// Reflinks are tried until the file system first says it has none.
bool reflink_unsupported = false;

// The copy made beside the scan stops when the run tells it to; its thread
// never looks for a break itself (the run's thread takes every signal).
thread_local const std::atomic<bool>* stop_beside = nullptr;

bool copy_interrupted() {
  return stop_beside ? stop_beside->load(std::memory_order_relaxed) : break_arrived();
}

// The copy functions below copy the source's bytes from offset `copied` up
// to `end` to the same offsets of the destination and leave the errno of a
// failure in `error`; `copied` ends where they stopped, short of `end` when
// the source became shorter.
transfer copy_in_kernel(int source, int destination, std::uint64_t end, std::uint64_t& copied,
                        int& error) {
  const std::uint64_t start = copied;
  while (copied < end) {
    if (copy_interrupted()) return transfer::broken;
    const auto offset = static_cast<long long>(copied);
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(kernel_chunk, end - copied));
    const long long moved = runtime::retry_call(
        [&] { return platform::copy_range(source, offset, destination, offset, chunk); });
    if (moved > 0) {
      copied += static_cast<std::uint64_t>(moved);
      continue;
    }
    if (moved == 0) return transfer::done;  // the source became shorter
    error = errno;
    if (runtime::freed_in_background(error)) continue;
    // Nothing moved yet and the kernel cannot do it for this pair: read and write instead.
    if (copied == start && (error == EXDEV || error == EINVAL || error == ENOSYS ||
                            error == EOPNOTSUPP || error == EBADF))
      return transfer::unsupported;
    return platform::is_no_room(error) ? transfer::write_failed : transfer::read_failed;
  }
  return transfer::done;
}

transfer copy_by_reading(int source, int destination, std::uint64_t end, std::uint64_t& copied,
                         int& error) {
  const std::unique_ptr<char[]> buffer(new char[fallback_buffer_size]);
  while (copied < end) {
    if (copy_interrupted()) return transfer::broken;
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(fallback_buffer_size, end - copied));
    const long long got = runtime::retry_call([&] {
      return platform::read_at(source, buffer.get(), wanted, static_cast<long long>(copied));
    });
    if (got == 0) return transfer::done;
    if (got < 0) {
      error = errno;
      return transfer::read_failed;
    }
    std::string_view rest(buffer.get(), static_cast<std::size_t>(got));
    while (!rest.empty()) {
      const long long written = runtime::retry_call([&] {
        return platform::write_at(destination, rest.data(), rest.size(),
                                  static_cast<long long>(copied));
      });
      if (written < 0 && runtime::freed_in_background(errno)) continue;
      if (written <= 0) {
        error = written < 0 ? errno : ENOSPC;
        return transfer::write_failed;
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
      copied += static_cast<std::uint64_t>(written);
    }
  }
  return transfer::done;
}

// Finds the next stretch of data of a sparse `source` at or after `offset`
// and before `size`: [begin, end). Returns false when only a hole is left
// there. Where the file system cannot tell, the rest is one stretch.
bool next_data(int source, std::uint64_t offset, std::uint64_t size, std::uint64_t& begin,
               std::uint64_t& end) {
  if (offset >= size) return false;
  const long long data =
      platform::seek(source, static_cast<long long>(offset), platform::seek_from::data);
  if (data < 0 && errno == ENXIO) return false;  // a hole up to the end of the file
  if (data < 0) {
    begin = offset;
    end = size;
    return true;
  }
  if (static_cast<std::uint64_t>(data) >= size) return false;
  const long long hole = platform::seek(source, data, platform::seek_from::hole);
  begin = static_cast<std::uint64_t>(data);
  end = hole <= data ? size : std::min(size, static_cast<std::uint64_t>(hole));
  return true;
}

// Copies the stretches of data of a sparse source below `size` and gives the
// destination the source's length (at most `size`), so that its holes stay
// holes and take no disk.
transfer copy_sparse(int source, int destination, std::uint64_t size, int& error) {
  bool by_reading = false;
  std::uint64_t begin = 0, end = 0;
  std::uint64_t length = size;
  for (std::uint64_t at = 0; next_data(source, at, size, begin, end); at = end) {
    std::uint64_t copied = begin;
    transfer result = by_reading ? transfer::unsupported
                                 : copy_in_kernel(source, destination, end, copied, error);
    if (result == transfer::unsupported) {
      by_reading = true;
      copied = begin;
      result = copy_by_reading(source, destination, end, copied, error);
    }
    if (result != transfer::done) return result;
    if (copied < end) {  // the source became shorter
      length = copied;
      break;
    }
  }
  platform::file_status now;
  if (length == size && platform::status_of(source, now) == 0) length = std::min(size, now.size);
  if (platform::truncate(destination, static_cast<long long>(length)) != 0) {
    error = errno;
    return transfer::write_failed;
  }
  return transfer::done;
}

// Copies at most `size` bytes (the source's size when the copy began) onto
// the empty destination; a `sparse` source (fewer blocks than its size
// needs) keeps its holes in a regular destination.
transfer copy_bytes(int source, int destination, bool regular_destination, std::uint64_t size,
                    bool sparse, int& error) {
  std::uint64_t copied = 0;
  if (regular_destination && !reflink_unsupported) {
    if (platform::clone_file(destination, source) == 0) {
      // The clone took the source as it is now, which may be longer.
      platform::file_status cloned;
      if (platform::status_of(destination, cloned) != 0) {
        error = errno;
        return transfer::write_failed;
      }
      if (cloned.size > size &&
          platform::truncate(destination, static_cast<long long>(size)) != 0) {
        error = errno;
        return transfer::write_failed;
      }
      return transfer::done;
    }
    if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL || errno == EXDEV)
      reflink_unsupported = true;
  }
  if (sparse && regular_destination) return copy_sparse(source, destination, size, error);
  transfer result = copy_in_kernel(source, destination, size, copied, error);
  if (result == transfer::unsupported) {
    copied = 0;
    result = copy_by_reading(source, destination, size, copied, error);
  }
  return result;
}

// The destination of a copy: the null device, or the working copy created anew.
struct copy_destination {
  runtime::owned_fd fd;
  bool regular = false;
};

// Leaves the destination empty and says why the source was not copied.
void report_failed_copy(const copy_destination& destination, const std::string& source_name,
                        const std::string& reason) {
  // A part already copied is cut off: what the destination holds is never taken for the source.
  if (destination.regular) (void)!platform::truncate(destination.fd.get(), 0);
  shell_message("Datei kann nicht kopiert werden: " + source_name + " (" + reason + ")");
}

int fail(command_io& io, const copy_destination& destination, const std::string& source_name,
         const std::string& reason) {
  report_failed_copy(destination, source_name, reason);
  (void)write_output(io, "        0 Datei(en) kopiert\r\n");
  return 1;
}

int succeed(command_io& io) {
  (void)write_output(io, "        1 Datei(en) kopiert\r\n");
  return 0;
}

// Why a copy of the bytes that did not end `done` failed.
std::string reason_of(transfer result, int error) {
  switch (result) {
    case transfer::broken:
      return "Kopieren abgebrochen";
    case transfer::write_failed:
      return copy_write_reason(error);
    default:
      return "Datei kann nicht gelesen werden";
  }
}

// The working copy whose bytes a thread moves beside the scan: one at a
// time, from copy_command until settle_copy_beside().
struct beside_copy {
  std::thread thread;
  bool running = false;
  runtime::owned_fd source;
  copy_destination destination;
  std::string source_name;
  std::uint64_t size = 0;
  bool sparse = false;
  std::atomic<bool> stop{false};
  transfer result = transfer::done;  // the thread's, read after the join
  int error = 0;
};
beside_copy beside;

// Hands the bytes of the copy from `source` onto `destination` to a thread
// of its own. Returns false, leaving both descriptors where they were,
// when no thread can be had.
bool start_copy_beside(runtime::owned_fd& source, copy_destination& destination,
                       const std::string& source_name, std::uint64_t size, bool sparse) {
  beside.source = std::move(source);
  beside.destination = std::move(destination);
  beside.stop.store(false);
  beside.result = transfer::done;
  beside.error = 0;
  beside.size = size;
  beside.sparse = sparse;
  try {
    beside.source_name = source_name;
  } catch (const std::bad_alloc&) {
    source = std::move(beside.source);
    destination = std::move(beside.destination);
    return false;
  }
  beside.thread = runtime::start_helper([] {
    stop_beside = &beside.stop;
    int error = 0;
    beside.result = copy_bytes(beside.source.get(), beside.destination.fd.get(), true,
                               beside.size, beside.sparse, error);
    beside.error = error;
  });
  if (!beside.thread.joinable()) {
    source = std::move(beside.source);
    destination = std::move(beside.destination);
    return false;
  }
  beside.running = true;
  return true;
}

}  // namespace

bool link_may_be_followed(platform::file_owner owner) {
  return owner == platform::process_owner() || owner == platform::system_owner;
}

namespace {

// Lets a listed link be followed as link_may_be_followed() does, and notes
// that the file it reaches lies outside the folders the listing knows.
bool may_follow_listed_link(platform::file_owner owner) {
  if (!link_may_be_followed(owner)) return false;
  runtime::note_link_followed();
  return true;
}

// Opens the listed folder `folder` again: the pattern's folder (following
// the links the user typed), then the walk's parts below it without
// following any; the folder reached must be the one listed. Sets `reason`
// when it is another. `kept`, where given, keeps the pattern's folder open
// for the thread's next folder below it; else it is closed at once.
runtime::owned_fd open_listed_folder(const listed_folder& folder, std::string& reason,
                                     kept_folder* kept) {
  runtime::owned_fd reached;
  if (kept && kept->top_fd && kept->top == folder.top) {
    reached = runtime::open_folder_beneath(kept->top_fd.get(), folder.below);
  } else {
    if (kept) kept->top_fd = runtime::owned_fd();
    runtime::owned_fd top =
        runtime::open_file(folder.top.c_str(), platform::open_read | platform::open_folder |
                                                   platform::open_no_terminal);
    if (!top) return runtime::owned_fd();
    if (kept) {
      kept->top = folder.top;
      kept->top_fd = std::move(top);
      reached = runtime::open_folder_beneath(kept->top_fd.get(), folder.below);
    } else {
      reached = runtime::open_folder_beneath(std::move(top), folder.below);
    }
  }
  if (!reached) {
    if (errno == ELOOP || errno == ENOTDIR) reason = folder_swapped_reason;
    return reached;
  }
  runtime::file_identity identity;
  if (!runtime::identity_of(reached.get(), identity)) return runtime::owned_fd();
  if (!(identity == folder.identity)) {
    reason = folder_swapped_reason;
    return runtime::owned_fd();
  }
  return reached;
}

}  // namespace

runtime::owned_fd open_listed_source(const listed_file& listed, std::string& reason,
                                     kept_folder* kept) {
  if (!listed.copyable) {
    reason = "der Name enth\x84lt unzul\x84ssige Zeichen";
    return runtime::owned_fd();
  }
  kept_folder here;
  kept_folder& folder = kept ? *kept : here;
  if (!folder.fd || folder.folder != listed.folder) {
    // One folder descriptor at a time: the old one goes before the next opens.
    folder.fd = runtime::owned_fd();
    folder.folder = listed.folder;
    folder.fd = open_listed_folder(listed_folders()[listed.folder], reason, kept);
    if (!folder.fd) return runtime::owned_fd();
  }
  bool link_refused = false;
  runtime::owned_fd fd =
      runtime::open_in_folder(folder.fd.get(), listed.path.c_str() + listed.name_at,
                              source_open_flags, may_follow_listed_link, link_refused);
  // Where no link is followed at all (Windows), the user's own is refused too.
  if (link_refused)
    reason = platform::links_followed() ? "ein Verweis eines anderen Benutzers" : "ein Verweis";
  return fd;
}

namespace {

// Opens the source of a copy: the file the last dir listed under the name,
// else the name as spelled, else as the resolver finds it. Returns the
// descriptor, or none with `reason` saying why.
runtime::owned_fd open_source(const std::string& source_name, std::string& reason) {
  const platform::open_flags flags = source_open_flags;
  runtime::owned_fd fd;
  if (is_null_device(source_name)) {
    fd = runtime::open_file(path_for_name(source_name).c_str(), flags);
  } else if (std::optional<listed_file> listed = take_listed_file(source_name)) {
    fd = open_listed_source(*listed, reason);
    if (!reason.empty()) return fd;
  } else {
    std::string path;
    fd = runtime::owned_fd(runtime::open_existing(source_name, flags, path));
  }
  if (!fd) reason = reason_for_errno(errno);
  return fd;
}

}  // namespace

int copy_command(const std::vector<std::string>& arguments, command_io& io) {
  if (arguments.size() != 2) {
    shell_message("Ung\x81ltige Anzahl von Parametern f\x81r copy");
    return 1;
  }
  const std::string& source_name = arguments[0];
  const std::string& destination_name = arguments[1];
  // The source is open before the destination is created anew, so a source
  // that is the destination itself keeps its bytes.
  std::string reason;
  runtime::owned_fd source = open_source(source_name, reason);
  platform::file_status source_status;
  if (source && platform::status_of(source.get(), source_status) != 0)
    reason = reason_for_errno(errno);
  const bool regular_source =
      source && reason.empty() && source_status.kind == platform::file_kind::regular;

  copy_destination destination;
  if (is_null_device(destination_name)) {
    destination.fd =
        runtime::open_file(path_for_name(destination_name).c_str(), platform::open_write);
    if (!destination.fd) {
      shell_message(
          "Zieldatei kann nicht ge\x94"
          "ffnet werden: " +
          destination_name);
      return runtime::error_number_of(errno, runtime::system_operation::output_open);
    }
  } else {
    // No more permission than the source has (the umask applies too), from
    // the start: the bytes are never readable by more users than before
    // (runtime::copy_permissions). Its owner, who has just read the source,
    // may always read it: the run reads the working copy next, also of a
    // source readable only through the others' or the group's bits. And
    // write it: a read-only copy is one the run would have to leave in
    // place next time.
    const unsigned permissions =
        regular_source ? runtime::copy_permissions(source_status.mode,
                                                   static_cast<unsigned>(source_status.group.id))
                       : runtime::copy_permissions_without_source();
    runtime::opened_work_file created;
    if (const int number = runtime::try_create_work_file(
            destination_name, permissions, runtime::work_file_access::write, created)) {
      shell_message("Zieldatei kann nicht angelegt werden: " + destination_name +
                    runtime::refusal_reason(number));
      return number;
    }
    destination.fd = std::move(created.fd);
    destination.regular = true;
    note_copy_made(destination.fd.get());
  }

  if (!source || !reason.empty()) return fail(io, destination, source_name, reason);
  if (source_status.kind == platform::file_kind::folder)
    return fail(io, destination, source_name, "ist ein Verzeichnis");
  if (!regular_source) return fail(io, destination, source_name, "keine normale Datei");

  int error = 0;
  const std::uint64_t size = source_status.size;
  const bool sparse = source_status.allocated < size;
  // The run's working copy of a long listed file: its bytes are moved
  // beside the scan, which reads the source (runtime/command.h).
  if (destination.regular && runtime::fold_name(destination_name) == "urltrawl.inp" &&
      copy_may_go_beside(source_name, size, source_status.identity.device,
                         source_status.identity.inode, destination.fd.get()) &&
      start_copy_beside(source, destination, source_name, size, sparse))
    return succeed(io);
  const transfer result =
      copy_bytes(source.get(), destination.fd.get(), destination.regular, size, sparse, error);
  if (result == transfer::done) return succeed(io);
  return fail(io, destination, source_name, reason_of(result, error));
}

bool copy_beside_running(runtime::copy_beside_source& source) {
  if (!beside.running) return false;
  source.fd = beside.source.get();
  source.length = static_cast<std::int64_t>(beside.size);
  return true;
}

int settle_copy_beside(bool run_ending) {
  if (!beside.running) return 0;
  if (run_ending && runtime::any_mark()) beside.stop.store(true);
  beside.thread.join();
  beside.running = false;
  beside.source = runtime::owned_fd();
  int outcome = 0;
  if (beside.result != transfer::done) {
    report_failed_copy(beside.destination, beside.source_name,
                       reason_of(beside.result, beside.error));
    outcome = 1;
  }
  beside.destination = copy_destination();
  return outcome;
}

}  // namespace shell
