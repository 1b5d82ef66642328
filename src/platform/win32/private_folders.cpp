// private_folders.cpp - the Windows folder for the lock files: urltrawl in the user's local profile.
#include "platform/private_folders.h"

#include <windows.h>

#include <optional>
#include <string>

#include "runtime/codepage.h"

namespace platform {

namespace {

// The code page 850 form of a whole path; none where a character has none
// (the folder could not be named to the files module) or it is no whole path.
std::optional<std::string> whole_path(std::wstring path) {
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  if (path.size() < 3 || (path[1] != L':' && path.compare(0, 2, L"\\\\") != 0)) return {};
  return runtime::utf16_to_cp850(std::u16string(path.begin(), path.end()));
}

std::optional<std::string> local_app_data() {
  wchar_t value[MAX_PATH + 1];
  const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", value, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return {};
  return whole_path(std::wstring(value, length));
}

std::optional<std::string> temporary_folder() {
  wchar_t value[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, value);
  if (length == 0 || length > MAX_PATH) return {};
  return whole_path(std::wstring(value, length));
}

}  // namespace

std::vector<private_folder> private_folders() {
  std::optional<std::string> base = local_app_data();
  if (!base) base = temporary_folder();
  if (!base) return {};
  return {{*base + "\\urltrawl", "", true, true}};
}

std::string private_folders_named() {
  return "LOCALAPPDATA\\urltrawl, TEMP\\urltrawl";
}

}  // namespace platform
