// run_program.cpp (Windows) - test support: runs the program and handles temporary folders.
//
// The run is started with CreateProcessW as a console user starts it: the
// command line as typed (urltrawl takes the text after its name as it is;
// another program gets it as the C runtime splits it into the words again), its own
// environment block, standard input from NUL and standard output and error
// into files. Names and words of the tests are UTF-8 (or code page 850
// where they are no UTF-8), as on Linux.
#include "support/run_program.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <random>
#include <stdexcept>
#include <string_view>

#include "runtime/codepage.h"

namespace test_support {

namespace fs = std::filesystem;

namespace {

// The tests' bytes as the system's UTF-16: UTF-8, as names and words on
// Linux mostly are, and bytes that are no UTF-8 as code page 850, as the
// program takes them there.
std::wstring wide(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  const int length =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (length == 0) {
    const std::u16string utf16 = runtime::cp850_to_utf16(bytes);
    return std::wstring(utf16.begin(), utf16.end());
  }
  std::wstring utf16(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), size, utf16.data(), length);
  return utf16;
}

std::string utf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

// Appends `word` to `line` so that the C runtime's splitting gives it back:
// in quotes when it is empty or holds a blank or a quote, a quote as \",
// and the backslashes before a quote (or before the closing one) doubled.
void append_word(std::wstring& line, std::wstring_view word) {
  if (!line.empty()) line += L' ';
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += word;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Appends `word` to `line` as a user types it for urltrawl, which takes the
// text after its name as it is (no words split and joined again): after one
// blank, in quotes where it holds a blank or tab among other characters, as
// the Linux build joins its words; so both builds see the same pattern.
void append_typed_word(std::wstring& line, std::wstring_view word) {
  line += L' ';
  const bool needs_quotes = word.find_first_of(L" \t") != std::wstring_view::npos &&
                            word.find_first_not_of(L" \t") != std::wstring_view::npos;
  if (needs_quotes) line += L'"';
  line += word;
  if (needs_quotes) line += L'"';
}

std::wstring upper(std::wstring_view name) {
  std::wstring result(name);
  for (wchar_t& c : result)
    c = static_cast<wchar_t>(std::towupper(c));
  return result;
}

// The name of an environment entry "NAME=value"; entries of the drives'
// folders begin with '=' ("=C:=C:\...").
std::wstring_view entry_name(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

// The environment block of a run: the test's own, less what the run is given
// or must not inherit, with `options.env` and the run's folders. Names match
// case-blind, as on Windows; the block is sorted as CreateProcessW wants it.
std::wstring environment_block(const run_options& options, const std::string& runtime_folder) {
  // COMSPEC names the outside command processor on Linux; on Windows the
  // program takes it from URLTRAWL_COMSPEC.
  const auto name_on_windows = [](const std::string& key) {
    return key == "COMSPEC" ? std::string("URLTRAWL_COMSPEC") : key;
  };
  std::vector<std::wstring> given;
  for (const auto& [key, value] : options.env)
    given.push_back(upper(wide(name_on_windows(key))));
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
      const std::wstring name = upper(entry_name(entry));
      // A processor of the test's environment is not the run's; the locale
      // and the lock's folders are the run's (below), as on Linux.
      if (name == L"COMSPEC" || name == L"URLTRAWL_COMSPEC" || name.starts_with(L"LC_") ||
          name == L"LANG" || name == L"XDG_RUNTIME_DIR" || name == L"HOME" ||
          std::find(given.begin(), given.end(), name) != given.end())
        continue;
      entries.emplace_back(entry);
    }
    ::FreeEnvironmentStringsW(block);
  }
  bool locale_given = false;
  for (const auto& [key, value] : options.env) {
    entries.push_back(wide(name_on_windows(key) + "=" + value));
    locale_given |= key.starts_with("LC_") || key == "LANG";
  }
  if (!locale_given) entries.emplace_back(L"LC_ALL=C");
  if (options.after_listing) entries.emplace_back(L"URLTRAWL_STOP_AFTER_LISTING=1");
  for (const char* name : {"XDG_RUNTIME_DIR", "HOME"})
    if (!options.env.contains(name)) entries.push_back(wide(name + ("=" + runtime_folder)));
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return upper(entry_name(a)) < upper(entry_name(b));
  });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// A file that the run inherits as a standard handle.
HANDLE inherited_file(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE file =
      ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFileW");
  return file;
}

// The program's path: a bare name is looked for beside the test program.
std::wstring program_path(const std::string& program) {
  if (program.find_first_of("/\\:") != std::string::npos) return wide(program);
  std::wstring own(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size()));
    if (length == 0) throw std::runtime_error("GetModuleFileNameW");
    if (length < own.size()) {
      own.resize(length);
      break;
    }
    own.resize(own.size() * 2);
  }
  return own.substr(0, own.find_last_of(L"\\/") + 1) + wide(program);
}

// Removes `path` with everything below it. A reparse point (a symbolic link
// or junction, and a Unix link under wine) is removed as itself and never
// followed: std::filesystem::remove_all of mingw-w64 walks into a link to a
// folder and empties what it leads to, outside the tree. A read-only file
// is made writable first, as Windows deletes none.
void remove_tree(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder && !link) {
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") remove_tree(path + L"\\" + name);
      } while (::FindNextFileW(find, &entry));
      ::FindClose(find);
    }
  }
  if (!link && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (folder)
    ::RemoveDirectoryW(path.c_str());
  else
    ::DeleteFileW(path.c_str());
}

}  // namespace

fs::path path_of(const std::string& bytes) {
  return wide(bytes);
}

std::string bytes_of(const fs::path& path) {
  return utf8(path.native());
}

temp_dir::temp_dir() {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / ("urltrawl-test-" + std::to_string(random()));
    // create_directory() makes the folder only where nothing has that name.
    if (fs::create_directory(candidate)) {
      path = bytes_of(candidate);
      return;
    }
  }
  throw std::runtime_error("no new temporary folder");
}

temp_dir::~temp_dir() {
  remove_tree(path_of(path).native());
}

run_result run_urltrawl(const std::string& dir, const std::vector<std::string>& args,
                        const run_options& options) {
  return run_program(URLTRAWL_BINARY, dir, args, options);
}

run_result run_program(const std::string& program, const std::string& dir,
                       const std::vector<std::string>& args, const run_options& options) {
  if (const std::string why = unsupported_here(options); !why.empty()) {
    ADD_FAILURE() << "a run that Windows cannot have: " << why;
    return {};
  }
  temp_dir capture;
  const std::wstring out_path = wide(capture.path + "\\stdout");
  const std::wstring err_path = wide(capture.path + "\\stderr");
  // The run's lock files go into a folder that goes with the run.
  temp_dir runtime_folder;
  std::wstring environment = environment_block(options, runtime_folder.path);

  const std::wstring binary = program_path(program);
  std::wstring command_line;
  append_word(command_line, binary);
  const bool typed = program == URLTRAWL_BINARY;
  for (const auto& arg : args)
    if (typed)
      append_typed_word(command_line, wide(arg));
    else
      append_word(command_line, wide(arg));

  const HANDLE in = inherited_file(L"NUL", GENERIC_READ, OPEN_EXISTING);
  const HANDLE out =
      inherited_file(options.stdout_path.empty() ? out_path : wide(options.stdout_path),
                     GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = inherited_file(err_path, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE pipe_read = nullptr, pipe_write = nullptr;
  if (options.stdout_closed_pipe) {
    // The reading end is closed before the run starts, so that its first
    // write already fails (ERROR_NO_DATA).
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!::CreatePipe(&pipe_read, &pipe_write, &inherit, 0)) throw std::runtime_error("CreatePipe");
    ::CloseHandle(pipe_read);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = pipe_write ? pipe_write : out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(binary.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT, environment.data(),
                                        path_of(dir).c_str(), &startup, &process);
  const DWORD start_error = ::GetLastError();
  for (const HANDLE handle : {in, out, err, pipe_write})
    if (handle) ::CloseHandle(handle);
  if (!started) {
    ADD_FAILURE() << "CreateProcessW " << bytes_of(binary) << " in " << dir << ": error "
                  << start_error;
    return {};
  }
  const ULONGLONG started_at = ::GetTickCount64();
  if (options.after_listing) {
    // The run's thread stops itself once the listing is written: its
    // suspend count is 1 then, before this process's own suspension.
    while (::WaitForSingleObject(process.hProcess, 5) == WAIT_TIMEOUT) {
      const DWORD count = ::SuspendThread(process.hThread);
      if (count == static_cast<DWORD>(-1)) break;  // the thread has ended
      if (count == 0) {
        ::ResumeThread(process.hThread);
        continue;
      }
      options.after_listing();
      ::ResumeThread(process.hThread);
      ::ResumeThread(process.hThread);
      break;
    }
  }
  ::CloseHandle(process.hThread);
  const ULONGLONG waited = ::GetTickCount64() - started_at;
  const DWORD wait =
      options.kill_after_ms < 0 ? INFINITE
      : waited >= static_cast<ULONGLONG>(options.kill_after_ms)
          ? 0
          : static_cast<DWORD>(options.kill_after_ms - waited);
  if (::WaitForSingleObject(process.hProcess, wait) == WAIT_TIMEOUT) {
    // As a kill ends the run on Linux: exit status 137.
    ::TerminateProcess(process.hProcess, 137);
    ::WaitForSingleObject(process.hProcess, INFINITE);
  }
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process.hProcess, &exit_code);
  ::CloseHandle(process.hProcess);

  run_result result;
  result.output = read_file(capture.path, "stdout");
  result.errors = read_file(capture.path, "stderr");
  result.exit_status = static_cast<int>(exit_code);
  return result;
}

}  // namespace test_support
