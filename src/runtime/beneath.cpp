// beneath.cpp - opens below an open folder without following links that the path string would
// follow.
#include "runtime/beneath.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/folders.h"

namespace runtime {

namespace {

constexpr platform::open_flags folder_flags =
    platform::open_read | platform::open_folder | platform::open_no_follow;

// The longest link text followed, as PATH_MAX is under Linux.
constexpr std::size_t longest_link_text = 4096;

// False once the system answered that it cannot open a whole path at once
// (or that a filter forbids it); from then on the parts are opened one by one.
std::atomic<bool> system_opens_at_once{true};

// Opens `below` (not empty) beneath `top` one part at a time.
owned_fd open_part_by_part(int top, std::string_view below) {
  std::string part;
  owned_fd folder;
  for (int at = top; !below.empty(); at = folder.get()) {
    const std::size_t slash = below.find('/');
    part.assign(below.substr(0, slash));
    below.remove_prefix(slash == std::string_view::npos ? below.size() : slash + 1);
    folder =
        owned_fd(retry_call([&] { return platform::open_file(at, part.c_str(), folder_flags); }));
    if (!folder) break;
  }
  return folder;
}

}  // namespace

bool identity_of(int fd, file_identity& identity) {
  platform::file_status status;
  if (platform::status_of(fd, status) != 0) return false;
  identity = status.identity;
  return true;
}

owned_fd open_folder_beneath(owned_fd top, std::string_view below) {
  if (below.empty()) return top;
  return open_folder_beneath(top.get(), below);
}

owned_fd open_folder_beneath(int top, std::string_view below) {
  if (below.empty())
    return owned_fd(retry_call([&] { return platform::open_file(top, ".", folder_flags); }));
  if (system_opens_at_once.load(std::memory_order_relaxed)) {
    const std::string path(below);
    const int fd =
        retry_call([&] { return platform::open_folder_beneath_at_once(top, path.c_str()); });
    if (fd >= 0) return owned_fd(fd);
    // EAGAIN is a lookup raced by a rename on the way, ENAMETOOLONG a path
    // longer than the system takes at once (a deep walk): the parts are
    // opened one by one then, as without the call.
    if (errno != ENOSYS && errno != EPERM && errno != EAGAIN && errno != ENAMETOOLONG)
      return owned_fd();
    if (errno == ENOSYS || errno == EPERM)
      system_opens_at_once.store(false, std::memory_order_relaxed);
  }
  return open_part_by_part(top, below);
}

owned_fd open_in_folder(int folder, const char* name, platform::open_flags flags,
                        bool (*may_follow)(platform::file_owner owner), bool& link_refused) {
  link_refused = false;
  owned_fd fd(retry_call(
      [&] { return platform::open_file(folder, name, flags | platform::open_no_follow); }));
  if (fd || errno != ELOOP) return fd;
  // A symbolic link: held as itself, so that the link whose owner is
  // looked at is the one whose text is then followed.
  owned_fd link(retry_call([&] {
    return platform::open_file(folder, name, platform::open_path_only | platform::open_no_follow);
  }));
  if (!link) return owned_fd();
  platform::file_status status;
  if (platform::status_of(link.get(), status) != 0) return owned_fd();
  if (status.kind != platform::file_kind::link) {
    // Swapped for a plain entry since the first open: a link no more.
    return owned_fd(retry_call(
        [&] { return platform::open_file(folder, name, flags | platform::open_no_follow); }));
  }
  if (!platform::links_followed() || !may_follow(status.owner)) {
    link_refused = true;
    errno = ELOOP;
    return owned_fd();
  }
  char target[longest_link_text + 1];
  const long long size = platform::read_link(link.get(), target, sizeof target);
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
  return owned_fd(retry_call([&] { return platform::open_file(folder, target, flags); }));
}

}  // namespace runtime
