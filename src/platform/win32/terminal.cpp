// terminal.cpp - the Windows terminal: the console, written through its wide API.
//
// Notes:
// - A console takes characters: text for it is UTF-8 (the glyphs of the code
//   page 850 table, which convert_to_terminal_set() leaves as they are), and
//   write_characters() hands it over as UTF-16 with WriteConsoleW, so the
//   console shows the glyphs whatever code page it is set to. What is no
//   console (a file, a pipe) gets the run's bytes unchanged, as under Linux;
//   a file or pipe takes the program's own text in code page 850.
// - The screen's escape sequences need the console's virtual terminal
//   processing (Windows 10 and later); start_escape_sequences() turns it on
//   and end_escape_sequences() puts the mode back. A console without it
//   gets the plain lines of a terminal that takes no escape sequences.
// - The console says where its cursor is and how large its window is; no
//   question goes to the terminal and no answer is waited for.
// - The continue prompt's key is a key event read from the console's input;
//   the wait looks up every tenth of a second, so that a break (which comes
//   through the console control handler on a thread of its own) ends it.
#include "platform/terminal.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/win32/descriptors.h"
#include "platform/win32/last_error.h"

namespace platform {

namespace {

// The pieces that one WriteConsoleW takes at most: older consoles refuse
// large writes.
constexpr std::size_t console_piece = 8192;

HANDLE handle_of(int fd) {
  return static_cast<HANDLE>(win32::handle_of(fd));
}

bool console_mode(HANDLE handle, DWORD& mode) {
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode);
}

bool console_mode_of(int fd, DWORD& mode) {
  return console_mode(handle_of(fd), mode);
}

int last_errno() {
  return win32::errno_of_last_error(::GetLastError());
}

// The output mode that start_escape_sequences() changed, and on which descriptor.
struct changed_mode {
  int fd = -1;
  DWORD mode = 0;
};
changed_mode escapes_mode;

// Whether two handles are one object of the system: the same file or pipe
// through two handles (2>&1). CompareObjectHandles came with Windows 10;
// without it only the file identity below tells.
bool same_object(HANDLE a, HANDLE b) {
  using compare_handles = BOOL(WINAPI*)(HANDLE, HANDLE);
  static const auto compare = [] {
    const HMODULE kernel = ::GetModuleHandleW(L"kernelbase.dll");
    return kernel ? reinterpret_cast<compare_handles>(
                        reinterpret_cast<void*>(::GetProcAddress(kernel, "CompareObjectHandles")))
                  : nullptr;
  }();
  return compare != nullptr && compare(a, b);
}

// Whether two handles are of one file on a disk: its volume and its 128-bit
// file id (a standard handle opened for writing alone may not read the
// older file information).
bool same_disk_file(HANDLE a, HANDLE b) {
  FILE_ID_INFO first, second;
  return ::GetFileType(a) == FILE_TYPE_DISK && ::GetFileType(b) == FILE_TYPE_DISK &&
         ::GetFileInformationByHandleEx(a, FileIdInfo, &first, sizeof first) &&
         ::GetFileInformationByHandleEx(b, FileIdInfo, &second, sizeof second) &&
         first.VolumeSerialNumber == second.VolumeSerialNumber &&
         std::memcmp(&first.FileId, &second.FileId, sizeof first.FileId) == 0;
}

// Writes `utf8` to the console screen buffer `console` as UTF-16.
int write_wide(HANDLE console, std::string_view utf8) {
  if (utf8.empty()) return 0;
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (length <= 0) return last_errno();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    std::size_t piece = rest.size() < console_piece ? rest.size() : console_piece;
    // A surrogate pair stays in one piece.
    if (piece < rest.size() && rest[piece - 1] >= 0xD800 && rest[piece - 1] <= 0xDBFF) --piece;
    DWORD written = 0;
    if (!::WriteConsoleW(console, rest.data(), static_cast<DWORD>(piece), &written, nullptr))
      return last_errno();
    if (written == 0) return EIO;
    rest.remove_prefix(written);
  }
  return 0;
}

// Turns on virtual terminal processing on `console`; returns whether it is
// on, with the mode before in `before`.
bool escapes_on(HANDLE console, DWORD& before) {
  if (!console_mode(console, before)) return false;
  if (before & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return ::SetConsoleMode(console,
                          before | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

// Modifier and lock keys: pressed alone they are no key for the prompt.
bool modifier_key(WORD key) {
  switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_terminal(int fd) {
  DWORD mode = 0;
  return console_mode_of(fd, mode);
}

bool same_terminal(int fd_a, int fd_b) {
  return is_terminal(fd_a) && is_terminal(fd_b);
}

bool same_destination(int fd_a, int fd_b) {
  if (same_terminal(fd_a, fd_b)) return true;
  const HANDLE a = handle_of(fd_a);
  const HANDLE b = handle_of(fd_b);
  if (a == INVALID_HANDLE_VALUE || b == INVALID_HANDLE_VALUE) return false;
  return a == b || same_object(a, b) || same_disk_file(a, b);
}

character_sets convert_to_terminal_set(std::span<std::string>) {
  return character_sets{false};
}

bool takes_characters(int fd) {
  return is_terminal(fd);
}

int write_characters(int fd, std::string_view utf8) {
  const HANDLE console = handle_of(fd);
  DWORD mode = 0;
  if (!console_mode(console, mode)) return console == INVALID_HANDLE_VALUE ? EBADF : ENOTTY;
  return write_wide(console, utf8);
}

bool terminal_size(int fd, int& columns, int& rows) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(handle_of(fd), &info)) return false;
  columns = info.srWindow.Right - info.srWindow.Left + 1;
  rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  return columns > 0 && rows > 0;
}

bool start_escape_sequences(int fd) {
  DWORD before = 0;
  if (!escapes_on(handle_of(fd), before)) return false;
  escapes_mode = changed_mode{fd, before};
  return true;
}

void end_escape_sequences(int fd) {
  if (escapes_mode.fd != fd) return;
  ::SetConsoleMode(handle_of(fd), escapes_mode.mode);
  escapes_mode = changed_mode{};
}

bool cursor_position(int fd, int& row, int& column) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(handle_of(fd), &info)) return false;
  const SMALL_RECT& window = info.srWindow;
  const COORD at = info.dwCursorPosition;
  if (at.Y < window.Top || at.Y > window.Bottom || at.X < window.Left || at.X > window.Right)
    return false;
  row = at.Y - window.Top + 1;
  column = at.X - window.Left + 1;
  return true;
}

void write_to_own_terminal(std::string_view escape_bytes) {
  const HANDLE console =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  DWORD before = 0;
  if (escapes_on(console, before)) {
    (void)write_wide(console, escape_bytes);
    ::SetConsoleMode(console, before);
  }
  ::CloseHandle(console);
}

void discard_typed_keys(int fd) {
  DWORD mode = 0;
  if (console_mode_of(fd, mode)) ::FlushConsoleInputBuffer(handle_of(fd));
}

void pause_ms(int ms) {
  ::Sleep(static_cast<DWORD>(ms));
}

// The console's input mode is left as it is: key events are read as they
// come, without line input or echo in any mode, and a Ctrl+C goes to the
// control handler as the console's mode has it.
one_key_input::one_key_input(int fd) : fd_(fd) {
  DWORD mode = 0;
  have_modes_ = console_mode_of(fd, mode);
  if (have_modes_) ::FlushConsoleInputBuffer(handle_of(fd));
}

one_key_input::~one_key_input() = default;

long one_key_input::read_key() {
  const HANDLE input = handle_of(fd_);
  if (input == INVALID_HANDLE_VALUE) return -1;
  if (!have_modes_) {
    char key = 0;
    DWORD got = 0;
    if (!::ReadFile(input, &key, 1, &got, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) return 0;
      errno = last_errno();
      return -1;
    }
    return got;
  }
  DWORD pending = 0;
  if (!::GetNumberOfConsoleInputEvents(input, &pending)) {
    errno = last_errno();
    return -1;
  }
  if (pending == 0) {
    const DWORD waited = ::WaitForSingleObject(input, 100);
    if (waited == WAIT_FAILED || !::GetNumberOfConsoleInputEvents(input, &pending)) {
      errno = last_errno();
      return -1;
    }
    if (pending == 0) {
      // Some consoles (wine's) signal input with nothing in it: no busy loop then.
      if (waited == WAIT_OBJECT_0) ::Sleep(10);
      errno = EINTR;
      return -1;
    }
  }
  INPUT_RECORD event;
  DWORD got = 0;
  if (!::ReadConsoleInputW(input, &event, 1, &got)) {
    errno = last_errno();
    return -1;
  }
  if (got == 1 && event.EventType == KEY_EVENT && event.Event.KeyEvent.bKeyDown &&
      !modifier_key(event.Event.KeyEvent.wVirtualKeyCode))
    return 1;
  // Anything else (a key let go, a modifier, the mouse, a new window size):
  // the caller looks at the marks and waits on.
  errno = EINTR;
  return -1;
}

std::int64_t monotonic_ms() {
  return static_cast<std::int64_t>(::GetTickCount64());
}

int move_standard_output_aside(int& error) {
  const int kept = duplicate(1, 3);
  if (kept < 0) {
    error = errno;
    return -1;
  }
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_of(2), ::GetCurrentProcess(), &copy, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    error = last_errno();
    close_file(kept);
    return -1;
  }
  const HANDLE before = static_cast<HANDLE>(win32::exchange_handle(1, copy));
  // What the system gives as standard output (a command processor the run
  // starts, the C library) is the descriptor's too.
  ::SetStdHandle(STD_OUTPUT_HANDLE, copy);
  if (before != INVALID_HANDLE_VALUE) ::CloseHandle(before);
  return kept;
}

void stop_until_continued() {
  // The thread stops itself until another process resumes it (ResumeThread).
  ::SuspendThread(::GetCurrentThread());
}

}  // namespace platform
