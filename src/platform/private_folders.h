// private_folders.h - the folders of the user's own where the run may keep its lock files.
//
// Declared here for every system; posix/ and win32/ implement it.
#pragma once

#include <string>
#include <vector>

namespace platform {

// A folder that may hold the run's lock files, the first usable one first.
struct private_folder {
  std::string path;
  std::string parent;          // the folder above, to make first where missing ("" for none)
  bool make = false;           // made (0700) where missing
  bool meeting_point = false;  // named by no environment variable: every run of the user
                               // meets there, whatever its environment says
};

// POSIX: $XDG_RUNTIME_DIR, $HOME/.cache/urltrawl (its parent $HOME/.cache)
// and /tmp/urltrawl-<uid>, the meeting point; a variable that holds no
// absolute path names none. Windows: %LOCALAPPDATA%\urltrawl, the user's
// profile, whose access list keeps other users out; where the variable
// holds no whole path, the urltrawl folder in the user's temporary folder.
// One folder there: a second lock file in the same folder would be locked
// against the run itself (a Windows lock holds per handle).
std::vector<private_folder> private_folders();

// The folders as a line for the user names them ("XDG_RUNTIME_DIR,
// HOME/.cache/urltrawl, /tmp/urltrawl-1000").
std::string private_folders_named();

}  // namespace platform
