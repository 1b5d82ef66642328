// shell_fixture.h - test support for the built-in commands: a scratch current directory and file
// helpers.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "shell/shell.h"
#include "support/scratch_directory.h"
#include "support/standard_output.h"

namespace shell_test {

using test_support::scratch_directory;

// Writes `bytes` to `name` (relative to the current directory), making its folders.
inline void write_file(const std::string& name, std::string_view bytes) {
  const std::filesystem::path file = test_support::path_of(name);
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns the bytes of `name`, or "<missing>" when it cannot be opened.
inline std::string read_file(const std::string& name) {
  std::ifstream in(test_support::path_of(name), std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Holds RLIMIT_FSIZE at `bytes` for its scope (-1 leaves it alone), then puts
// the old limit back. Windows has none: a case that sets one skips there.
#ifdef _WIN32
struct file_size_limit {
  explicit file_size_limit(long bytes) {
    if (bytes >= 0) ADD_FAILURE() << "a file size limit, which Windows has not";
  }
};
#else
struct file_size_limit {
  explicit file_size_limit(long bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    if (bytes < 0) return;
    rlimit limited = saved;
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~file_size_limit() { ::setrlimit(RLIMIT_FSIZE, &saved); }
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;
  rlimit saved{};
};
#endif

inline bool exists(const std::string& name) {
  std::error_code failed;
  return std::filesystem::symlink_status(test_support::path_of(name), failed).type() !=
         std::filesystem::file_type::not_found;
}

// Sets the modification time of `name` (a link itself is left alone) to the local time given.
inline void set_local_time(const std::string& name, int year, int month, int day, int hour,
                           int minute) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_isdst = -1;
#ifdef _WIN32
  std::error_code failed;
  std::filesystem::last_write_time(test_support::path_of(name),
                                   std::chrono::file_clock::from_sys(
                                       std::chrono::system_clock::from_time_t(std::mktime(&local))),
                                   failed);
#else
  const timespec times[2] = {{std::mktime(&local), 0}, {std::mktime(&local), 0}};
  ::utimensat(AT_FDCWD, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
#endif
}

// What one command did: its status and what it wrote to standard error.
struct command_outcome {
  int status = -1;
  std::string errors;
};

// Runs `command_text` through the built-in command processor with standard
// error caught in a file.
inline command_outcome run(std::string_view command_text) {
  command_outcome outcome;
  outcome.errors = test_support::output_of(
      2, [&] { outcome.status = shell::run_builtin_command(command_text); });
  return outcome;
}

}  // namespace shell_test
