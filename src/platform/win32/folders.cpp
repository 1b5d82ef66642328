// folders.cpp - the Windows folder reading: FileIdBothDirectoryInfo, names in code page 850.
//
// Notes: one call gives a block of entries with each one's attributes, size,
// time and short name, so dir needs no status call per entry. A reparse
// point that is a symbolic link or a junction is a link; one of another
// kind (a cloud placeholder, a deduplicated file) is a file of its own, as
// platform/win32/files.cpp takes it. Links are not followed on Windows:
// what a junction or a symbolic link points at is listed nowhere.
#include "platform/folders.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "platform/win32/descriptors.h"
#include "platform/win32/last_error.h"
#include "runtime/codepage.h"

namespace platform {

namespace {

// Where the records of a block end: after the last one's name.
std::size_t end_of_records(const char* block) {
  std::size_t at = 0;
  for (;;) {
    const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(block + at);
    if (info->NextEntryOffset == 0)
      return at + offsetof(FILE_ID_BOTH_DIR_INFO, FileName) + info->FileNameLength;
    at += info->NextEntryOffset;
  }
}

// Seconds since 1970 of a time in 100 ns steps since 1601, rounded down.
std::int64_t seconds_of(LARGE_INTEGER since_1601) {
  constexpr std::int64_t steps_to_1970 = 116444736000000000LL;
  const std::int64_t steps = since_1601.QuadPart - steps_to_1970;
  return steps >= 0 ? steps / 10000000 : -((-steps + 9999999) / 10000000);
}

// Puts `utf16` into entry.spelled in code page 850, when every character
// has a form there; false otherwise.
bool spell(std::u16string_view utf16, folder_entry& entry) {
  const auto cp850 = runtime::utf16_to_cp850(utf16);
  if (!cp850 || cp850->empty() || cp850->size() >= sizeof entry.spelled) return false;
  std::memcpy(entry.spelled, cp850->data(), cp850->size());
  entry.name = std::string_view(entry.spelled, cp850->size());
  return true;
}

// Returns `utf16` in code page 850 with "?" for every character that has
// no form there (a surrogate pair counts as one character).
std::string lossy_cp850(std::u16string_view utf16) {
  std::string bytes;
  bytes.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t c = utf16[i];
    const bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() &&
                      utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF;
    const auto one = pair ? std::nullopt : runtime::utf16_to_cp850(utf16.substr(i, 1));
    bytes += one && one->size() == 1 ? (*one)[0] : '?';
    if (pair) ++i;
  }
  return bytes;
}

// Puts `utf16` into entry.spelled as lossy_cp850() gives it.
void spell_lost(std::u16string_view utf16, folder_entry& entry) {
  const std::string bytes = lossy_cp850(utf16);
  const std::size_t size = std::min(bytes.size(), sizeof entry.spelled - 1);
  std::memcpy(entry.spelled, bytes.data(), size);
  entry.name = std::string_view(entry.spelled, size);
}

}  // namespace

long read_folder_block(int folder, bool from_start, char* block, std::size_t size) {
  const HANDLE handle = win32::handle_of(folder);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  const DWORD room = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
  if (!::GetFileInformationByHandleEx(
          handle, from_start ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo, block,
          room)) {
    const DWORD error = ::GetLastError();
    // No more entries; a folder without any (a volume's empty root) has none at its start.
    if (error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND) return 0;
    errno = win32::errno_of_last_error(error);
    return -1;
  }
  return static_cast<long>(end_of_records(block));
}

bool next_folder_entry(const char* block, std::size_t size, std::size_t& at, folder_entry& entry) {
  const FILE_ID_BOTH_DIR_INFO* info = nullptr;
  // A record without a name names nothing.
  while (info == nullptr || info->FileNameLength == 0) {
    if (at >= size) return false;
    info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(block + at);
    at = info->NextEntryOffset == 0 ? size : at + info->NextEntryOffset;
  }
  const DWORD attributes = info->FileAttributes;
  // EaSize holds the reparse tag of a reparse point. No tag is 0 on
  // Windows; wine marks a Unix symbolic link to a folder so, and opens it
  // as the folder it leads to.
  const bool link =
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (info->EaSize == IO_REPARSE_TAG_SYMLINK || info->EaSize == IO_REPARSE_TAG_MOUNT_POINT ||
       info->EaSize == 0);
  if (link)
    entry.kind = entry_kind::link;
  else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    entry.kind = entry_kind::folder;
  else
    entry.kind = entry_kind::file;
  entry.hidden = (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
  entry.status_known = true;
  entry.size =
      entry.kind == entry_kind::file ? static_cast<std::uint64_t>(info->EndOfFile.QuadPart) : 0;
  entry.modified = seconds_of(info->LastWriteTime);
  const std::u16string_view name(reinterpret_cast<const char16_t*>(info->FileName),
                                 info->FileNameLength / sizeof(WCHAR));
  const std::u16string_view short_name(reinterpret_cast<const char16_t*>(info->ShortName),
                                       info->ShortNameLength / sizeof(WCHAR));
  entry.name_lost = false;
  if (spell(name, entry)) return true;
  // The 8.3 name opens the same entry, and a volume keeps it in plain letters.
  if (!short_name.empty() && spell(short_name, entry)) return true;
  entry.name_lost = true;
  spell_lost(name, entry);
  return true;
}

std::size_t folder_block_entries(const char* block, std::size_t size) {
  std::size_t entries = 0;
  for (std::size_t at = 0; at < size; ++entries) {
    const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(block + at);
    at = info->NextEntryOffset == 0 ? size : at + info->NextEntryOffset;
  }
  return entries;
}

std::optional<std::string> name_in_code_page_850(std::string_view) {
  // The names are code page 850 already (next_folder_entry).
  return std::nullopt;
}

int open_folder_beneath_at_once(int, const char*) {
  // NtCreateFile follows a junction or symbolic link on the way: the parts
  // are opened one by one, each refused where it is a link.
  errno = ENOSYS;
  return -1;
}

bool links_followed() {
  return false;
}

long long read_link(int, char*, std::size_t) {
  errno = ENOSYS;
  return -1;
}

std::optional<std::string> current_folder_name() {
  std::u16string path(MAX_PATH, u'\0');
  for (;;) {
    const DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(path.size()),
                                                reinterpret_cast<LPWSTR>(path.data()));
    if (length == 0) {
      errno = win32::errno_of_last_error(::GetLastError());
      return std::nullopt;
    }
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(length);
  }
  std::string name = lossy_cp850(path);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

bool is_whole_path(std::string_view name) {
  return (!name.empty() && (name.front() == '/' || name.front() == '\\')) ||
         (name.size() >= 2 && name[1] == ':');
}

bool names_ignore_case() {
  return true;
}

bool system_has_drives() {
  return true;
}

}  // namespace platform
