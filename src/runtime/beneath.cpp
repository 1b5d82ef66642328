// beneath.cpp - opens below an open folder without following links that the path string would follow.
#include "runtime/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

namespace runtime {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// False once openat2 answered that the kernel does not have it (or that a
// filter forbids it); from then on the parts are opened one by one.
std::atomic<bool> kernel_has_openat2{true};

// Opens `below` (not empty) beneath `top` one part at a time.
owned_fd open_part_by_part(int top, std::string_view below) {
  std::string part;
  owned_fd folder;
  for (int at = top; !below.empty(); at = folder.get()) {
    const std::size_t slash = below.find('/');
    part.assign(below.substr(0, slash));
    below.remove_prefix(slash == std::string_view::npos ? below.size() : slash + 1);
    folder = owned_fd(retry_call([&] { return ::openat(at, part.c_str(), folder_flags); }));
    if (!folder) break;
  }
  return folder;
}

}  // namespace

bool identity_of(int fd, file_identity& identity) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return false;
  identity = {status.st_dev, status.st_ino};
  return true;
}

owned_fd open_folder_beneath(owned_fd top, std::string_view below) {
  if (below.empty()) return top;
  return open_folder_beneath(top.get(), below);
}

owned_fd open_folder_beneath(int top, std::string_view below) {
  if (below.empty()) return owned_fd(retry_call([&] { return ::openat(top, ".", folder_flags); }));
  if (kernel_has_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(folder_flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    const std::string path(below);
    const long fd = retry_call(
        [&] { return ::syscall(SYS_openat2, top, path.c_str(), &how, sizeof how); });
    if (fd >= 0) return owned_fd(static_cast<int>(fd));
    // EAGAIN is a lookup raced by a rename on the way, ENAMETOOLONG a path
    // longer than the kernel takes at once (a deep walk): the parts are
    // opened one by one then, as without openat2.
    if (errno != ENOSYS && errno != EPERM && errno != EAGAIN && errno != ENAMETOOLONG)
      return owned_fd();
    if (errno == ENOSYS || errno == EPERM)
      kernel_has_openat2.store(false, std::memory_order_relaxed);
  }
  return open_part_by_part(top, below);
}

owned_fd open_in_folder(int folder, const char* name, int flags, bool (*may_follow)(uid_t owner),
                        bool& link_refused) {
  link_refused = false;
  owned_fd fd(retry_call([&] { return ::openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC); }));
  if (fd || errno != ELOOP) return fd;
  // A symbolic link: held as itself, so that the link whose owner is
  // looked at is the one whose text is then followed.
  owned_fd link(
      retry_call([&] { return ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
  if (!link) return owned_fd();
  struct stat status;
  if (::fstat(link.get(), &status) != 0) return owned_fd();
  if (!S_ISLNK(status.st_mode)) {
    // Swapped for a plain entry since the first open: a link no more.
    return owned_fd(
        retry_call([&] { return ::openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC); }));
  }
  if (!may_follow(status.st_uid)) {
    link_refused = true;
    errno = ELOOP;
    return owned_fd();
  }
  char target[PATH_MAX + 1];
  const ssize_t size = ::readlinkat(link.get(), "", target, sizeof target);
  if (size < 0) return owned_fd();
  if (static_cast<std::size_t>(size) >= sizeof target) {
    errno = ENAMETOOLONG;
    return owned_fd();
  }
  target[size] = '\0';
  // The text is read: the link's descriptor goes before the target takes
  // one, so that a page reached through a link costs no more descriptors
  // than one in the folder itself.
  link.close();
  // A relative target is relative to the link's own folder, which `folder` is.
  return owned_fd(retry_call([&] { return ::openat(folder, target, flags | O_CLOEXEC); }));
}

}  // namespace runtime
