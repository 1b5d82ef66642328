// private_folders.cpp - the POSIX folders for the lock files: the runtime folder, the cache, /tmp.
#include "platform/private_folders.h"

#include <unistd.h>

#include <cstdlib>

namespace platform {

namespace {

// The value of the environment variable `name` when it is an absolute path, else "".
std::string absolute_path_from(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

std::string meeting_point() {
  return "/tmp/urltrawl-" + std::to_string(::geteuid());
}

}  // namespace

std::vector<private_folder> private_folders() {
  std::vector<private_folder> folders;
  if (std::string runtime_folder = absolute_path_from("XDG_RUNTIME_DIR"); !runtime_folder.empty())
    folders.push_back({std::move(runtime_folder), "", false});
  if (const std::string home = absolute_path_from("HOME"); !home.empty())
    folders.push_back({home + "/.cache/urltrawl", home + "/.cache", true});
  folders.push_back({meeting_point(), "", true, true});
  return folders;
}

std::string private_folders_named() {
  return "XDG_RUNTIME_DIR, HOME/.cache/urltrawl, " + meeting_point();
}

}  // namespace platform
