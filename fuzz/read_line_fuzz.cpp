// read_line_fuzz.cpp - read_line and end_of_channel over arbitrary file bytes against the line
// rules.
//
// Notes: the first four bytes of an input choose how it is read, the rest
// are the file's bytes.
//   byte 0: bits 0-1 how often the bytes are repeated (1, 3, 20 or 100
//           times, at most 70,000 bytes), so that lines pass 32,767 bytes;
//           bits 2-3 the store (0 and 1 a large one, 2 the run's, 3 a small
//           one of byte 1 times 16 bytes);
//   bytes 2-3: the channel buffer size modulo 601, 0 the default size.
// The file is written to a private directory (made once; each input enters
// it and leaves it again, so that the fuzzer's relative paths hold) and read
// through channel 1 in input mode. The model walks the bytes once by the rules: a CR ends the line
// and takes an LF right after it along, unless it comes straight after an LF
// of the same line, when it is line text; an LF is line text; NUL is dropped;
// Ctrl-Z ends the file before it; the end of the file ends the last line.
// end_of_channel must say -1 exactly when the model has no byte left, and each
// read must deliver the model's line or raise the model's error: read_line
// joins pieces of 255 bytes, and a join of s bytes raises 5 past 32,767 and
// 14 when the store cannot hold it twice beside what it held before.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/channels.h"
#include "runtime/errors.h"
#include "runtime/text.h"

namespace {

#define NOT_COVERED __attribute__((no_sanitize("coverage")))

constexpr int channel = 1;
constexpr const char* file_name = "LINES.TXT";
constexpr std::size_t most_bytes = 70000;
constexpr unsigned char ctrl_z = 26;

// The lines that successive reads deliver, by the rules.
NOT_COVERED std::vector<std::string> model_lines(std::string_view bytes) {
  std::size_t end = bytes.find(static_cast<char>(ctrl_z));
  if (end == std::string_view::npos) end = bytes.size();
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < end) {
    const std::size_t line_start = at;
    std::string line;
    while (at < end) {
      const char c = bytes[at++];
      if (c == '\0') continue;
      if (c != '\r') {
        line += c;
        continue;
      }
      // Straight after an LF of this line (no NUL between) a CR is line text.
      if (at - 1 > line_start && bytes[at - 2] == '\n') {
        line += c;
        continue;
      }
      if (at < end && bytes[at] == '\n') ++at;
      break;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// The error that reading a line of `length` bytes raises with `used` bytes
// of the store taken when the read begins: the joins are at every 255 bytes
// and at the end.
NOT_COVERED int model_error(std::size_t length, std::int64_t used, std::int64_t capacity) {
  const auto fails = [&](std::int64_t s) -> int {
    if (s > runtime::max_text_length) return runtime::illegal_function_call;
    if (used + 2 * s > capacity) return runtime::string_space_full;
    return 0;
  };
  const auto total = static_cast<std::int64_t>(length);
  for (std::int64_t s = 255; s <= total; s += 255)
    if (const int number = fails(s)) return number;
  return fails(total);
}

std::string directory;
// The directory the fuzzer started in: corpus and artifact paths are taken
// against it, so each input goes into the private directory and back out.
int original_directory = -1;

void enter_private_directory() {
  if (::chdir(directory.c_str()) != 0) {
    std::perror("read_line_fuzz: chdir");
    std::abort();
  }
}

void leave_private_directory() {
  if (::fchdir(original_directory) != 0) std::perror("read_line_fuzz: fchdir");
}

void write_file(std::string_view bytes) {
  const int fd = ::open(file_name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    std::perror("read_line_fuzz: open");
    std::abort();
  }
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t written = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (written <= 0) {
      std::perror("read_line_fuzz: write");
      std::abort();
    }
    at += static_cast<std::size_t>(written);
  }
  ::close(fd);
}

void remove_directory() {
  leave_private_directory();
  ::unlink((directory + "/" + file_name).c_str());
  ::rmdir(directory.c_str());
}

[[noreturn]] void report(const char* what, std::size_t line_index, std::string_view expected,
                         std::string_view got) {
  std::fprintf(stderr, "line %zu: %s\n  model [", line_index + 1, what);
  std::fwrite(expected.data(), 1, expected.size(), stderr);
  std::fprintf(stderr, "] (%zu bytes)\n  read  [", expected.size());
  std::fwrite(got.data(), 1, got.size(), stderr);
  std::fprintf(stderr, "] (%zu bytes)\n", got.size());
  remove_directory();  // atexit does not run after abort; the artifact goes where we started
  std::abort();
}

// Reads the lines through the channel and compares them with the model.
// Reads the next line of `channel` into `variable`; returns the error number
// the read raised, 0 when it returned.
int read_one_line(int channel, runtime::text& variable) {
  try {
    runtime::select_input_channel(channel);
    runtime::read_line(variable);
  } catch (const runtime::run_end& end) {
    return end.number;
  }
  return 0;
}

void compare(const std::vector<std::string>& lines, std::int64_t capacity) {
  const std::int64_t base = runtime::text_store_used();
  runtime::text variable;
  for (std::size_t i = 0;; ++i) {
    const bool more = i < lines.size();
    if ((runtime::end_of_channel(channel) == -1) == more)
      report(more ? "end_of_channel says the end before a line" : "end_of_channel says no end", i,
             more ? lines[i] : "", "");
    if (!more) break;
    const int expected_error = model_error(lines[i].size(), base + variable.length(), capacity);
    const std::string before(variable.bytes());
    const int error = read_one_line(channel, variable);
    if (error != expected_error) {
      std::fprintf(stderr, "error %d where the model raises %d\n", error, expected_error);
      report("the errors differ", i, lines[i], variable.bytes());
    }
    if (error != 0) {
      if (variable.bytes() != before)
        report("the variable changed on an error", i, before, variable.bytes());
      return;
    }
    if (variable.bytes() != lines[i]) report("the lines differ", i, lines[i], variable.bytes());
    if (runtime::text_store_used() != base + variable.length())
      report("the store does not account for the line alone", i, lines[i], variable.bytes());
  }
  // At the end a further read raises 62 and leaves the variable alone.
  const std::string before(variable.bytes());
  const int error = read_one_line(channel, variable);
  if (error != runtime::input_past_end || variable.bytes() != before) {
    std::fprintf(stderr, "a read at the end raised %d, not 62\n", error);
    report("a read at the end", lines.size(), before, variable.bytes());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/urltrawl-read-line-XXXXXX";
  original_directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (original_directory < 0 || ::mkdtemp(pattern) == nullptr) {
    std::perror("read_line_fuzz: temporary directory");
    std::abort();
  }
  directory = pattern;
  std::atexit(remove_directory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  if (input_size < 4) return 0;
  const std::uint8_t mode = input[0], store = input[1];
  const std::size_t buffer_choice = (input[2] | std::size_t{input[3]} << 8) % 601;
  const std::string_view payload(reinterpret_cast<const char*>(input + 4), input_size - 4);

  constexpr int repeats[] = {1, 3, 20, 100};
  std::string bytes;
  for (int r = 0; r < repeats[mode & 3] && bytes.size() < most_bytes; ++r)
    bytes += payload;
  if (bytes.size() > most_bytes) bytes.resize(most_bytes);
  enter_private_directory();
  write_file(bytes);

  const std::int64_t used = runtime::text_store_used();
  std::int64_t capacity = std::int64_t{1} << 24;
  if (((mode >> 2) & 3) == 2) capacity = runtime::run_text_store_capacity;
  if (((mode >> 2) & 3) == 3) capacity = used + 16 * std::int64_t{store};

  const std::vector<std::string> lines = model_lines(bytes);
  runtime::set_channel_buffer_size(buffer_choice == 0 ? runtime::default_channel_buffer_size
                                                      : buffer_choice);
  runtime::open_channel("I", channel, file_name);
  runtime::set_channel_buffer_size(runtime::default_channel_buffer_size);
  runtime::set_text_store_capacity(capacity);
  compare(lines, capacity);
  runtime::set_text_store_capacity(runtime::run_text_store_capacity);
  runtime::close_channels({channel});
  leave_private_directory();
  if (runtime::text_store_used() != used) {
    std::fprintf(stderr, "the store holds %lld bytes after the reads, %lld before\n",
                 static_cast<long long>(runtime::text_store_used()), static_cast<long long>(used));
    std::abort();
  }
  return 0;
}
