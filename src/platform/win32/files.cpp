// files.cpp - the Windows files: a table from descriptor numbers to handles.
//
// Every handle is opened with read, write and delete sharing, so that
// another descriptor of the file, or its removal, is never refused while
// the run holds it open (a copy over a file that is still being read, a work
// file removed before it is closed). A name relative to an open folder is
// opened through that folder's handle (NtCreateFile with a root), so that
// the folder cannot be swapped between the open of the folder and the open
// below it; a name in the current folder or a whole path goes through
// CreateFileW. Names are code page 850 bytes.
#include "platform/files.h"

#include <windows.h>
#include <winternl.h>
#include <aclapi.h>

#include <atomic>
#include <memory>
#include <cstring>
#include <cwchar>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/descriptors.h"
#include "platform/win32/last_error.h"
#include "runtime/codepage.h"

namespace platform {

namespace {

// ---- The table ----

// A file on a disk has one file position for the handle and its
// duplicates, which a read or write at an offset moves too (ReadFile at an
// offset): `position_lock` makes the offset's read, or write, and the
// position's restoring one step for every descriptor of the handle, as
// pread is. Windows serializes the calls on such a handle anyway.
struct slot {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool taken = false;
  std::shared_ptr<std::mutex> position_lock;  // none for a pipe or a console
};

std::mutex table_lock;
std::vector<slot> table;  // guarded by table_lock

// Fills the three standard descriptors on the first use.
void fill_standard_locked() {
  if (!table.empty()) return;
  table.resize(3);
  static constexpr DWORD standard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd < 3; ++fd) {
    const HANDLE handle = ::GetStdHandle(standard[fd]);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
      table[fd] = {handle, true,
                   ::GetFileType(handle) == FILE_TYPE_DISK ? std::make_shared<std::mutex>()
                                                           : nullptr};
  }
}

// Returns the handle of `fd`, INVALID_HANDLE_VALUE with errno EBADF.
HANDLE handle_of(int fd) {
  const std::lock_guard<std::mutex> hold(table_lock);
  fill_standard_locked();
  if (fd < 0 || static_cast<std::size_t>(fd) >= table.size() || !table[fd].taken) {
    errno = EBADF;
    return INVALID_HANDLE_VALUE;
  }
  return table[fd].handle;
}

// The handle of `fd` and the lock of its file position, to hold while a
// call moves it; an empty lock where no position counts.
struct positioned {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::shared_ptr<std::mutex> position_lock;
};

// Returns false with errno EBADF for a descriptor that is not open.
bool positioned_of(int fd, positioned& held) {
  const std::lock_guard<std::mutex> hold(table_lock);
  fill_standard_locked();
  if (fd < 0 || static_cast<std::size_t>(fd) >= table.size() || !table[fd].taken) {
    errno = EBADF;
    return false;
  }
  held = {table[fd].handle, table[fd].position_lock};
  return true;
}

// Holds the position lock of a positioned descriptor while it lives.
struct position_held {
  explicit position_held(const positioned& held) : lock(held.position_lock.get()) {
    if (lock) lock->lock();
  }
  ~position_held() {
    if (lock) lock->unlock();
  }
  position_held(const position_held&) = delete;
  position_held& operator=(const position_held&) = delete;
  std::mutex* lock;
};

// Gives `handle` the lowest free descriptor not below `lowest`, with
// `position_lock` (a duplicate's: its original's) or a lock of its own.
int take_descriptor(HANDLE handle, int lowest,
                    std::shared_ptr<std::mutex> position_lock = nullptr) {
  if (!position_lock && ::GetFileType(handle) == FILE_TYPE_DISK)
    position_lock = std::make_shared<std::mutex>();
  const std::lock_guard<std::mutex> hold(table_lock);
  fill_standard_locked();
  std::size_t fd = lowest > 0 ? static_cast<std::size_t>(lowest) : 0;
  while (fd < table.size() && table[fd].taken) ++fd;
  if (fd >= table.size()) table.resize(fd + 1);
  table[fd] = {handle, true, std::move(position_lock)};
  return static_cast<int>(fd);
}

int fail_with_last_error() {
  errno = win32::errno_of_last_error(::GetLastError());
  return -1;
}

int fail_with_status(NTSTATUS status) {
  errno = win32::errno_of_last_error(::RtlNtStatusToDosError(status));
  return -1;
}

int fail_with(int error) {
  errno = error;
  return -1;
}

// ---- Names ----

std::wstring wide_name(std::string_view cp850) {
  const std::u16string utf16 = runtime::cp850_to_utf16(cp850);
  return std::wstring(utf16.begin(), utf16.end());
}

bool is_whole_path(std::string_view name) {
  return (!name.empty() && (name[0] == '/' || name[0] == '\\')) ||
         (name.size() >= 2 && name[1] == ':');
}

// The name for CreateFileW and CreateDirectoryW of `cp850`, in the current
// folder or a whole path: as it is where it is short, else made whole and
// marked as a long path ("\\?\", "\\?\UNC\"), which the system takes
// past MAX_PATH where the plain form fails.
std::wstring path_name(std::string_view cp850) {
  std::wstring name = wide_name(cp850);
  // Windows takes "/" as "\", but wine takes a name that begins with "/"
  // as a path of the Unix file system: "\pages" is the current drive's.
  for (wchar_t& c : name)
    if (c == L'/') c = L'\\';
  // Room for the 8.3 name that a folder's creation must leave.
  constexpr std::size_t longest_plain = MAX_PATH - 12;
  if (name.starts_with(L"\\\\?\\")) return name;
  // A name in the current folder counts with the folder's path.
  const std::size_t folder_length =
      is_whole_path(cp850) ? 0 : ::GetCurrentDirectoryW(0, nullptr);
  if (folder_length + name.size() < longest_plain) return name;
  const DWORD length = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (length == 0) return name;
  std::wstring whole(length, L'\0');
  const DWORD written = ::GetFullPathNameW(name.c_str(), length, whole.data(), nullptr);
  if (written == 0 || written >= length) return name;
  whole.resize(written);
  if (whole.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + whole.substr(2);
  return L"\\\\?\\" + whole;
}

// The process's user, for comparing owners with.
const SID* process_user_sid() {
  static const std::vector<unsigned char> user = [] {
    std::vector<unsigned char> bytes;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return bytes;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> info(size);
    if (size != 0 && ::GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
      const PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
      const DWORD length = ::GetLengthSid(sid);
      bytes.assign(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + length);
    }
    ::CloseHandle(token);
    return bytes;
  }();
  return user.empty() ? nullptr : reinterpret_cast<const SID*>(user.data());
}

// A security descriptor whose access list lets the process's user alone
// open what is created with it (no entry inherited from the folder);
// nullptr where the user cannot be told.
SECURITY_DESCRIPTOR* user_only_descriptor() {
  struct user_only {
    std::vector<unsigned char> acl;
    SECURITY_DESCRIPTOR descriptor;
    bool made = false;
  };
  static user_only made = [] {
    user_only result;
    const SID* user = process_user_sid();
    if (user == nullptr) return result;
    PSID sid = const_cast<SID*>(user);
    result.acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    ACL* acl = reinterpret_cast<ACL*>(result.acl.data());
    result.made =
        ::InitializeAcl(acl, static_cast<DWORD>(result.acl.size()), ACL_REVISION) &&
        ::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                FILE_ALL_ACCESS, sid) &&
        ::InitializeSecurityDescriptor(&result.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        ::SetSecurityDescriptorDacl(&result.descriptor, TRUE, acl, FALSE) &&
        ::SetSecurityDescriptorControl(&result.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    return result;
  }();
  return made.made ? &made.descriptor : nullptr;
}

// ---- Opening ----

// What an open asks of the system, in the terms of both ways of opening.
struct open_request {
  ACCESS_MASK access = 0;
  DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  DWORD win32_disposition = OPEN_EXISTING;
  ULONG nt_disposition = FILE_OPEN;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  bool follow = true;
  bool folder_only = false;
  bool delete_on_close = false;
  bool backup_semantics = false;  // a folder may be opened
  bool private_to_user = false;   // created with an access list for the user alone
};

std::atomic<unsigned> creation_mask{022};

open_request request_of(open_flags flags, unsigned mode) {
  open_request request;
  switch (flags & open_access) {
    case open_read: request.access = FILE_GENERIC_READ; break;
    case open_write: request.access = FILE_GENERIC_WRITE | READ_CONTROL; break;
    default: request.access = FILE_GENERIC_READ | FILE_GENERIC_WRITE; break;
  }
  if ((flags & open_path_only) != 0)
    request.access = FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
  // A folder opens for its entries and as the root of opens below it, as a
  // POSIX folder opens for reading.
  request.backup_semantics = (flags & (open_access | open_path_only)) == open_read ||
                             (flags & (open_folder | open_path_only)) != 0;
  const bool create = (flags & open_create) != 0;
  const bool truncate = (flags & open_truncate) != 0;
  if (create && (flags & open_exclusive) != 0) {
    // CREATE_NEW fails on any name that exists, a link or junction among
    // them; the reparse point flag keeps it from being looked through.
    request.win32_disposition = CREATE_NEW;
    request.nt_disposition = FILE_CREATE;
    request.follow = false;
  } else if (create) {
    request.win32_disposition = truncate ? CREATE_ALWAYS : OPEN_ALWAYS;
    request.nt_disposition = truncate ? FILE_OVERWRITE_IF : FILE_OPEN_IF;
  } else if (truncate) {
    request.win32_disposition = TRUNCATE_EXISTING;
    request.nt_disposition = FILE_OVERWRITE;
  }
  if ((flags & open_no_follow) != 0) request.follow = false;
  request.folder_only = (flags & open_folder) != 0;
  if ((flags & open_delete_on_close) != 0) {
    request.delete_on_close = true;
    request.access |= DELETE;
    request.sharing = 0;
  }
  const unsigned created_mode = mode & ~creation_mask.load();
  if (create && (created_mode & mode_user_write) == 0) request.attributes = FILE_ATTRIBUTE_READONLY;
  request.private_to_user = create && (created_mode & 077) == 0;
  return request;
}

HANDLE open_whole(const std::wstring& name, const open_request& request) {
  DWORD flags = request.attributes;
  if (request.backup_semantics) flags |= FILE_FLAG_BACKUP_SEMANTICS;
  if (!request.follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  if (request.delete_on_close) flags |= FILE_FLAG_DELETE_ON_CLOSE;
  SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
  if (request.private_to_user) security.lpSecurityDescriptor = user_only_descriptor();
  const HANDLE handle = ::CreateFileW(name.c_str(), request.access, request.sharing, &security,
                                      request.win32_disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail_with_last_error();
  return handle;
}

HANDLE open_below(HANDLE folder, std::wstring name, const open_request& request) {
  for (wchar_t& c : name)
    if (c == L'/') c = L'\\';
  if (name == L".") name.clear();  // the folder itself
  UNICODE_STRING object_name;
  object_name.Buffer = name.data();
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, folder,
                             request.private_to_user ? user_only_descriptor() : nullptr);
  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT;
  if (request.backup_semantics) options |= FILE_OPEN_FOR_BACKUP_INTENT;
  else options |= FILE_NON_DIRECTORY_FILE;
  if (request.folder_only) options |= FILE_DIRECTORY_FILE;
  if (!request.follow) options |= FILE_OPEN_REPARSE_POINT;
  if (request.delete_on_close) options |= FILE_DELETE_ON_CLOSE;
  HANDLE handle = INVALID_HANDLE_VALUE;
  IO_STATUS_BLOCK io;
  const NTSTATUS status =
      ::NtCreateFile(&handle, request.access | SYNCHRONIZE, &attributes, &io, nullptr,
                     request.attributes, request.sharing, request.nt_disposition, options, nullptr, 0);
  if (status < 0) {
    fail_with_status(status);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

// The folder that holds the folder open on `folder`, by its whole path:
// NtCreateFile takes no ".." below a root.
// The whole path of the file or folder open on `handle`, "" with the
// error in GetLastError().
std::wstring final_path(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length + 1);
  }
}

std::wstring parent_path(HANDLE folder) {
  const std::wstring path = final_path(folder);
  if (path.empty()) return {};
  const std::size_t last = path.find_last_of(L'\\');
  if (last == std::wstring::npos) return {};
  if (last + 1 == path.size()) return path;  // the root of a volume is its own parent
  std::wstring parent = path.substr(0, last);
  if (!parent.empty() && parent.back() == L':') parent += L'\\';
  return parent;
}

HANDLE open_handle(int folder, const char* name, const open_request& request) {
  const std::string_view given(name);
  if (folder == current_folder || is_whole_path(given)) return open_whole(path_name(given), request);
  const HANDLE root = handle_of(folder);
  if (root == INVALID_HANDLE_VALUE) return root;
  if (given == "..") {
    const std::wstring parent = parent_path(root);
    if (parent.empty()) {
      fail_with_last_error();
      return INVALID_HANDLE_VALUE;
    }
    return open_whole(parent, request);
  }
  return open_below(root, wide_name(given), request);
}

// What a reparse point with the attributes of `basic` is taken for: a
// link (a symbolic link or a junction) or a file of its own.
bool is_link(HANDLE handle, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
}

// ---- Status ----

file_time time_of(LARGE_INTEGER since_1601) {
  // 100 ns steps since 1601-01-01.
  constexpr std::int64_t steps_to_1970 = 116444736000000000LL;
  const std::int64_t steps = since_1601.QuadPart - steps_to_1970;
  std::int64_t seconds = steps / 10000000;
  std::int64_t rest = steps % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  return {seconds, rest * 100};
}

constexpr std::uint64_t this_user = 1;
constexpr std::uint64_t another_user = ~std::uint64_t{0};

file_owner owner_of(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return {another_user};
  std::uint64_t id = another_user;
  const SID* user = process_user_sid();
  if (owner != nullptr && user != nullptr && ::EqualSid(owner, const_cast<SID*>(user)))
    id = this_user;
  else if (owner != nullptr && (::IsWellKnownSid(owner, WinLocalSystemSid) ||
                                ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)))
    id = system_owner.id;
  ::LocalFree(descriptor);
  return {id};
}

int status_of_handle(HANDLE handle, file_status& status) {
  const DWORD type = ::GetFileType(handle) & ~FILE_TYPE_REMOTE;
  status = file_status{};
  if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
    status.kind = type == FILE_TYPE_CHAR ? file_kind::character_device : file_kind::fifo;
    status.mode = 0644;
    status.owner = {this_user};
    status.links = 1;
    // A handle has no device number: the handle itself tells one console
    // or pipe from another.
    status.identity.inode = reinterpret_cast<std::uintptr_t>(handle);
    status.special_device = status.identity.inode;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!::GetFileInformationByHandle(handle, &info) ||
      !::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard))
    return fail_with_last_error();
  const bool read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (is_link(handle, info.dwFileAttributes)) {
    status.kind = file_kind::link;
    status.mode = 0777;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    status.kind = file_kind::folder;
    status.mode = read_only ? 0555 : 0755;
  } else {
    status.kind = file_kind::regular;
    status.mode = read_only ? 0444 : 0644;
    status.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  }
  status.allocated = static_cast<std::uint64_t>(standard.AllocationSize.QuadPart);
  status.modified = time_of(basic.LastWriteTime);
  status.changed = time_of(basic.ChangeTime.QuadPart != 0 ? basic.ChangeTime : basic.LastWriteTime);
  status.identity.device = info.dwVolumeSerialNumber;
  status.identity.inode =
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  status.owner = owner_of(handle);
  status.links = info.nNumberOfLinks;
  return 0;
}

}  // namespace

namespace win32 {

void* handle_of(int fd) {
  return platform::handle_of(fd);
}

int descriptor_of(void* handle, int lowest) {
  return take_descriptor(handle, lowest);
}

void* exchange_handle(int fd, void* handle) {
  const std::lock_guard<std::mutex> hold(table_lock);
  fill_standard_locked();
  if (static_cast<std::size_t>(fd) >= table.size()) table.resize(static_cast<std::size_t>(fd) + 1);
  const slot before = table[fd];
  table[fd] = {handle, true,
               ::GetFileType(handle) == FILE_TYPE_DISK ? std::make_shared<std::mutex>() : nullptr};
  return before.taken ? before.handle : INVALID_HANDLE_VALUE;
}

}  // namespace win32

file_owner process_owner() {
  return {this_user};
}

file_group process_group() {
  return {0};
}

int open_file(int folder, const char* name, open_flags flags, unsigned mode) {
  if ((flags & open_unnamed) != 0) return fail_with(EOPNOTSUPP);
  const open_request request = request_of(flags, mode);
  const HANDLE handle = open_handle(folder, name, request);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  // What CreateFileW cannot be told: a folder only, and no link at the end
  // (the handle is of the link itself) unless the entry is what is asked for.
  BY_HANDLE_FILE_INFORMATION info;
  if ((request.folder_only || !request.follow) && ::GetFileType(handle) == FILE_TYPE_DISK &&
      ::GetFileInformationByHandle(handle, &info)) {
    int refused = 0;
    if ((flags & open_path_only) == 0 && !request.follow && is_link(handle, info.dwFileAttributes))
      refused = ELOOP;
    else if (request.folder_only && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      refused = ENOTDIR;
    if (refused != 0) {
      ::CloseHandle(handle);
      return fail_with(refused);
    }
  }
  return take_descriptor(handle, 0);
}

int close_file(int fd) {
  HANDLE handle;
  {
    const std::lock_guard<std::mutex> hold(table_lock);
    fill_standard_locked();
    if (fd < 0 || static_cast<std::size_t>(fd) >= table.size() || !table[fd].taken)
      return fail_with(EBADF);
    handle = table[fd].handle;
    table[fd] = slot{};
  }
  if (!::CloseHandle(handle)) return fail_with_last_error();
  return 0;
}

int duplicate(int fd, int lowest) {
  positioned held;
  if (!positioned_of(fd, held)) return -1;
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!::DuplicateHandle(::GetCurrentProcess(), held.handle, ::GetCurrentProcess(), &copy, 0,
                         FALSE, DUPLICATE_SAME_ACCESS))
    return fail_with_last_error();
  // One file position for both, as dup gives.
  return take_descriptor(copy, lowest, held.position_lock);
}

long long read(int fd, void* dest, std::size_t size) {
  positioned held;
  if (!positioned_of(fd, held)) return -1;
  const position_held moving(held);
  const HANDLE handle = held.handle;
  DWORD got = 0;
  const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!::ReadFile(handle, dest, wanted, &got, nullptr)) {
    // A pipe whose writer has gone ends as a file does.
    if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail_with_last_error();
  }
  return got;
}

namespace {

// Reads or writes at `offset` and sets the file position back after: a
// ReadFile at an offset moves it.
template <typename Transfer>
long long at_offset(int fd, long long offset, Transfer transfer) {
  if (offset < 0) return fail_with(EINVAL);
  positioned held;
  if (!positioned_of(fd, held)) return -1;
  const position_held moving(held);
  const HANDLE handle = held.handle;
  LARGE_INTEGER position{};
  if (!::SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT))
    return fail_with_last_error();
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  where.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD done = 0;
  const bool ok = transfer(handle, &where, done);
  const DWORD error = ::GetLastError();
  ::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
  if (!ok) {
    if (error == ERROR_HANDLE_EOF) return 0;
    return fail_with(win32::errno_of_last_error(error));
  }
  return done;
}

DWORD chunk(std::size_t size) {
  return size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
}

}  // namespace

long long read_at(int fd, void* dest, std::size_t size, long long offset) {
  return at_offset(fd, offset, [&](HANDLE handle, OVERLAPPED* where, DWORD& done) {
    return ::ReadFile(handle, dest, chunk(size), &done, where) != 0;
  });
}

long long write(int fd, const void* source, std::size_t size) {
  positioned held;
  if (!positioned_of(fd, held)) return -1;
  const position_held moving(held);
  const HANDLE handle = held.handle;
  DWORD written = 0;
  if (!::WriteFile(handle, source, chunk(size), &written, nullptr)) return fail_with_last_error();
  return written;
}

long long write_at(int fd, const void* source, std::size_t size, long long offset) {
  return at_offset(fd, offset, [&](HANDLE handle, OVERLAPPED* where, DWORD& done) {
    return ::WriteFile(handle, source, chunk(size), &done, where) != 0;
  });
}

long long seek(int fd, long long offset, seek_from from) {
  positioned held;
  if (!positioned_of(fd, held)) return -1;
  const position_held moving(held);
  const HANDLE handle = held.handle;
  if (from == seek_from::data || from == seek_from::hole) {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle, &size)) return fail_with_last_error();
    if (offset < 0 || offset >= size.QuadPart) return fail_with(ENXIO);
    offset = from == seek_from::data ? offset : size.QuadPart;
    from = seek_from::start;
  }
  static constexpr DWORD method[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER now;
  if (!::SetFilePointerEx(handle, distance, &now, method[static_cast<int>(from)]))
    return fail_with_last_error();
  return now.QuadPart;
}

int truncate(int fd, long long length) {
  if (length < 0) return fail_with(EINVAL);
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = length;
  if (!::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end))
    return fail_with_last_error();
  return 0;
}

int status_of(int fd, file_status& status) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  return status_of_handle(handle, status);
}

int status_at(int folder, const char* name, file_status& status, bool follow) {
  open_request request = request_of(open_path_only, 0);
  request.follow = follow;
  const HANDLE handle = open_handle(folder, name, request);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  const int result = status_of_handle(handle, status);
  const int error = errno;
  ::CloseHandle(handle);
  errno = error;
  return result;
}

// No file system of Windows's shares blocks through a handle call, nor
// copies between two handles without the bytes passing through the process:
// the caller reads and writes.
int clone_file(int, int) {
  return fail_with(EOPNOTSUPP);
}

long long copy_range(int, long long, int, long long, std::size_t) {
  return fail_with(ENOSYS);
}

// Windows has no errno of its own for a quota: its refusal arrives as ENOSPC.
bool is_no_room(int error) {
  return error == ENOSPC || error == EFBIG;
}

const char* null_device_name() {
  return "NUL";
}

namespace {

// Gives the file open on `handle`, which is to be deleted while other
// handles may hold it, a hidden name of its own in its folder, so that its
// name is free at once where the system keeps a deleted file's name until
// its last handle is closed (before Windows 10, FAT, wine). Nothing where
// that fails: the name then stays until the last close.
void move_aside(HANDLE handle) {
  const std::wstring folder = parent_path(handle);
  if (folder.empty()) return;
  static std::atomic<unsigned> moved{0};
  wchar_t unique[64];
  std::swprintf(unique, 64, L"~urltrawl-%lx-%x-%llx.deleted", ::GetCurrentProcessId(),
                moved.fetch_add(1), static_cast<unsigned long long>(::GetTickCount64()));
  const std::wstring aside =
      folder + (folder.back() == L'\\' ? L"" : L"\\") + std::wstring(unique);
  std::vector<unsigned char> info(sizeof(FILE_RENAME_INFO) + aside.size() * sizeof(wchar_t));
  FILE_RENAME_INFO* rename = reinterpret_cast<FILE_RENAME_INFO*>(info.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(aside.size() * sizeof(wchar_t));
  std::memcpy(rename->FileName, aside.data(), rename->FileNameLength);
  if (!::SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                    static_cast<DWORD>(info.size())))
    return;
  FILE_BASIC_INFO basic;
  if (::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    FILE_BASIC_INFO hidden{};
    hidden.FileAttributes = basic.FileAttributes | FILE_ATTRIBUTE_HIDDEN;
    ::SetFileInformationByHandle(handle, FileBasicInfo, &hidden, sizeof hidden);
  }
}

// Whether `handle`, opened as `name` below `folder` without following a
// link at the end, is that entry itself. Wine opens a symbolic link of the
// Unix file system as the file it leads to, whatever the flags say, and
// deletes or renames that file through the handle: the entry is the one
// named only where its whole path is the path of the folder that holds the
// name, and its last part the name's (or that name's 8.3 form). True where
// the system cannot tell either path.
bool is_entry_named(int folder, std::string_view name, HANDLE handle) {
  const std::wstring entry = final_path(handle);
  const std::wstring entry_folder = parent_path(handle);
  if (entry.empty() || entry_folder.empty()) return true;
  // The name's folder part: "." for none, the root itself for "\x" or
  // "c:\x", the drive's current folder for "c:x".
  const std::size_t at = name.find_last_of("\\/");
  std::string holder = ".";
  std::string_view last = name;
  if (at != std::string_view::npos) {
    holder = std::string(name.substr(0, at == 0 || name[at - 1] == ':' ? at + 1 : at));
    last = name.substr(at + 1);
  } else if (name.size() >= 2 && name[1] == ':') {
    holder = std::string(name.substr(0, 2)) + ".";
    last = name.substr(2);
  }
  open_request request;
  request.access = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  request.backup_semantics = true;
  const HANDLE opened = open_handle(folder, holder.c_str(), request);
  if (opened == INVALID_HANDLE_VALUE) return true;
  const std::wstring holder_path = final_path(opened);
  ::CloseHandle(opened);
  if (holder_path.empty()) return true;
  const auto same = [](std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  };
  if (!same(entry_folder, holder_path)) return false;
  const std::wstring wide_last = wide_name(last);
  const auto last_part = [](const std::wstring& path) {
    return std::wstring_view(path).substr(path.find_last_of(L'\\') + 1);
  };
  if (same(last_part(entry), wide_last)) return true;
  std::wstring short_path(entry.size() + 1, L'\0');
  const DWORD length = ::GetShortPathNameW(entry.c_str(), short_path.data(),
                                           static_cast<DWORD>(short_path.size()));
  if (length == 0 || length >= short_path.size()) return false;
  short_path.resize(length);
  return same(last_part(short_path), wide_last);
}

}  // namespace

int remove_at(int folder, const char* name) {
  open_request request;
  request.access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
  request.follow = false;  // the link goes, not what it leads to
  request.backup_semantics = true;
  const HANDLE handle = open_handle(folder, name, request);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  int result = 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) {
    result = fail_with_last_error();
  } else if (!is_entry_named(folder, name, handle)) {
    result = fail_with(EACCES);  // what a link leads to is not the link's to remove
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
             !is_link(handle, info.dwFileAttributes)) {
    result = fail_with(EISDIR);
  } else {
    // The name goes at once, as unlink takes it, where the system can
    // (Windows 10 and later, on NTFS): else it stays until the last handle
    // of the file is closed, and a create of the same name fails meanwhile.
    FILE_DISPOSITION_INFO_EX at_once{};
    at_once.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
    // FileDispositionInfoEx, which mingw-w64 names for Windows 10 targets only.
    constexpr auto disposition_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    if (!::SetFileInformationByHandle(handle, disposition_ex, &at_once, sizeof at_once)) {
      move_aside(handle);
      FILE_DISPOSITION_INFO disposition{};
      disposition.DeleteFile = TRUE;
      if (!::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                        sizeof disposition))
        result = fail_with_last_error();
    }
  }
  const int error = errno;
  ::CloseHandle(handle);
  errno = error;
  return result;
}

int change_mode(int fd, unsigned mode) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  FILE_BASIC_INFO basic;
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
    return fail_with_last_error();
  DWORD attributes = basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
  if ((mode & mode_user_write) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  if (attributes == basic.FileAttributes) return 0;
  // Zero times leave the times as they are; no attribute left means "normal".
  FILE_BASIC_INFO changed{};
  changed.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(handle, FileBasicInfo, &changed, sizeof changed))
    return fail_with_last_error();
  return 0;
}

int make_folder(int folder, const char* name, unsigned mode) {
  open_request request = request_of(open_read | open_create | open_exclusive | open_folder, mode);
  request.access = FILE_LIST_DIRECTORY | SYNCHRONIZE;
  request.attributes = FILE_ATTRIBUTE_DIRECTORY;
  request.sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const std::string_view given(name);
  if (folder == current_folder || is_whole_path(given)) {
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
    if (request.private_to_user) security.lpSecurityDescriptor = user_only_descriptor();
    if (!::CreateDirectoryW(path_name(given).c_str(), &security)) return fail_with_last_error();
    return 0;
  }
  const HANDLE root = handle_of(folder);
  if (root == INVALID_HANDLE_VALUE) return -1;
  const HANDLE made = open_below(root, wide_name(given), request);
  if (made == INVALID_HANDLE_VALUE) return -1;
  ::CloseHandle(made);
  return 0;
}

int check_access(int folder, const char* name, access_wanted wanted) {
  file_status status;
  if (status_at(folder, name, status, true) != 0) return -1;
  // A folder's read-only attribute keeps nothing from being created in it.
  if (wanted == access_wanted::write && status.kind == file_kind::regular &&
      (status.mode & mode_user_write) == 0)
    return fail_with(EACCES);
  return 0;
}

int lock_whole_file(int fd, long long& holder) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED from_start{};
  if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &from_start))
    return 0;
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
    holder = 0;  // Windows does not say who holds it
    return fail_with(EAGAIN);
  }
  return fail_with(win32::errno_of_last_error(error));
}

bool take_own_descriptor_table() {
  // One handle table per process.
  return false;
}

std::uint64_t descriptor_limit() {
  return UINT64_MAX;
}

std::uint64_t longest_writable_file() {
  return UINT64_MAX;
}

int wait_until_writable(int) {
  return 0;
}

bool disk_full(int error) {
  return error == ENOSPC;
}

int disk_space_of(int fd, disk_space& space) {
  // The folder the room is asked for: the current one, or the one that
  // holds the file open on `fd` (its volume's root would do as well, but a
  // folder mounted below a drive letter has room of its own).
  std::wstring folder;
  if (fd != current_folder) {
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) return fail_with_last_error();
    folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? final_path(handle)
                                                                     : parent_path(handle);
    if (folder.empty()) return fail_with_last_error();
    if (folder.back() != L'\\') folder += L'\\';
  }
  ULARGE_INTEGER free_to_caller, total, free_on_disk;
  if (!::GetDiskFreeSpaceExW(folder.empty() ? nullptr : folder.c_str(), &free_to_caller, &total,
                             &free_on_disk))
    return fail_with_last_error();
  DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, clusters = 0;
  space.block = 4096;
  // The cluster size is asked of the volume's root; where that fails, 4 KiB.
  std::wstring root = folder;
  if (!root.empty()) {
    root.resize(MAX_PATH + 1);
    if (!::GetVolumePathNameW(folder.c_str(), root.data(), MAX_PATH + 1)) root.clear();
    else root.resize(std::wcslen(root.c_str()));
  }
  if (::GetDiskFreeSpaceW(root.empty() ? nullptr : root.c_str(), &sectors_per_cluster,
                          &bytes_per_sector, &free_clusters, &clusters))
    space.block = static_cast<std::uint64_t>(sectors_per_cluster) * bytes_per_sector;
  space.free_bytes = free_to_caller.QuadPart;
  return 0;
}

unsigned exchange_creation_mask(unsigned mask) {
  return creation_mask.exchange(mask & 0777);
}

}  // namespace platform
