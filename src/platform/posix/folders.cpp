// folders.cpp - the POSIX folders: raw entries by getdents64, as readdir reads them; openat2.
#include "platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/codepage.h"

namespace platform {

long read_folder_block(int folder, bool from_start, char* block, std::size_t size) {
  // Rewinding moves the offset of the shared opening, so a reader on a duplicate of the descriptor
  // starts over too.
  if (from_start && ::lseek(folder, 0, SEEK_SET) < 0) return -1;
  const long got = ::getdents64(folder, block, size);
  // A folder removed while it is read ends as at its end, as readdir has it.
  if (got < 0 && errno == ENOENT) return 0;
  return got;
}

// The entry's name points into the block, so the block must outlive it. Only name and kind are
// written; the other fields keep what the caller left there. "." and ".." come through as folders.
bool next_folder_entry(const char* block, std::size_t size, std::size_t& at, folder_entry& entry) {
  while (at < size) {
    const auto* item = reinterpret_cast<const dirent64*>(block + at);
    // Advancing before the inode test lets the `continue` below reach the next record instead of
    // meeting this one again.
    at += item->d_reclen;
    // An entry without an inode names nothing; readdir passes over it too.
    if (item->d_ino == 0) continue;
    // The record length includes padding: "abc" takes 19 bytes of header and 4 with its NUL,
    // rounded up to 24, so the name's length comes from the NUL.
    entry.name = std::string_view(item->d_name, std::strlen(item->d_name));
    switch (item->d_type) {
      case DT_REG:
        entry.kind = entry_kind::file;
        break;
      case DT_DIR:
        entry.kind = entry_kind::folder;
        break;
      case DT_LNK:
        entry.kind = entry_kind::link;
        break;
      case DT_UNKNOWN:
        entry.kind = entry_kind::unknown;
        break;
      default:
        entry.kind = entry_kind::other;
        break;
    }
    return true;
  }
  return false;
}

std::size_t folder_block_entries(const char* block, std::size_t size) {
  std::size_t entries = 0;
  // Hops from record to record by length, so `size` must be the bytes filled, not the block's
  // capacity.
  for (std::size_t at = 0; at < size; ++entries)
    at += reinterpret_cast<const dirent64*>(block + at)->d_reclen;
  return entries;
}

std::optional<std::string> name_in_code_page_850(std::string_view name) {
  return runtime::utf8_to_cp850(name);
}

int open_folder_beneath_at_once(int top, const char* below) {
  // Zeroed because openat2 refuses a mode without O_CREAT.
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  return static_cast<int>(::syscall(SYS_openat2, top, below, &how, sizeof how));
}

bool links_followed() {
  return true;
}

long long read_link(int link, char* dest, std::size_t size) {
  return ::readlinkat(link, "", dest, size);
}

std::optional<std::string> current_folder_name() {
  // With a null buffer glibc allocates one of the needed length, which is freed here after
  // copying.
  char* current = ::getcwd(nullptr, 0);
  if (current == nullptr) return std::nullopt;
  std::string name(current);
  std::free(current);
  return name;
}

bool is_whole_path(std::string_view name) {
  // front() on an empty view is undefined, hence the test before it.
  return !name.empty() && name.front() == '/';
}

bool names_ignore_case() {
  return false;
}

bool system_has_drives() {
  return false;
}

}  // namespace platform
