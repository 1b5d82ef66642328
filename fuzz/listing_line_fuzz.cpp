// listing_line_fuzz.cpp - handle_listing_line over arbitrary lines against the listing rules.
//
// Notes: an input is up to 8 listing lines separated by NUL (read_line
// drops NUL, so no listing line holds one), each cut to 300 bytes, handed
// to handle_listing_line in order with one run state, inside a private
// directory (made once; each input enters it and leaves it again, so that
// the fuzzer's relative paths hold). COMSPEC names a small shell script there
// that appends the command text it is given to a log and copies nothing, so
// the command can be checked and the scan after it reads an empty working
// copy. For a line L and l = L with
// A-Z lowered:
//   - when l holds "verzeichnis von ", the current directory becomes the text
//     after its first occurrence; otherwise it stays;
//   - a copy runs exactly when byte 41 of l is ":" and l holds no "<dir>",
//     and it is "copy \"" + directory + "\\" + l from byte 45 + "\" URLTRAWL.inp >nul";
//   - a command of more than 124 bytes runs nothing and raises 5, which ends
//     the input (it would end the run).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/run_state.h"
#include "enumerate/listing.h"
#include "runtime/channels.h"
#include "runtime/errors.h"
#include "scan/url_scanner.h"

namespace {

#define NOT_COVERED __attribute__((no_sanitize("coverage")))

constexpr std::size_t most_lines = 8;
constexpr std::size_t longest_line = 300;
constexpr int dump_channel = 2;

std::string directory;
// The directory the fuzzer started in: corpus and artifact paths are taken
// against it, so each input goes into the private directory and back out.
int original_directory = -1;

void enter_private_directory() {
  if (::chdir(directory.c_str()) != 0) {
    std::perror("listing_line_fuzz: chdir");
    std::abort();
  }
}

void leave_private_directory() {
  if (::fchdir(original_directory) != 0) std::perror("listing_line_fuzz: fchdir");
}
std::string log_path;
std::string script_path;

struct expectation {
  std::string current_directory;
  std::optional<std::string> command;  // the copy command, when one is due
  bool too_long = false;               // the command exceeds 124 bytes: 5, nothing runs
};

NOT_COVERED std::string lowered(std::string_view line) {
  std::string l(line);
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return l;
}

NOT_COVERED expectation model_line(std::string_view line, const std::string& current_directory) {
  const std::string l = lowered(line);
  expectation result{current_directory, std::nullopt, false};
  constexpr std::string_view directory_mark = "verzeichnis von ";
  if (const auto at = l.find(directory_mark); at != std::string::npos)
    result.current_directory = l.substr(at + directory_mark.size());
  if (l.size() >= 41 && l[40] == ':' && l.find("<dir>") == std::string::npos) {
    const std::string name = l.size() > 44 ? l.substr(44) : std::string();
    std::string command =
        "copy \"" + result.current_directory + "\\" + name + "\" URLTRAWL.inp >nul";
    result.too_long = command.size() > 124;
    result.command = std::move(command);
  }
  return result;
}

std::string read_and_clear_log() {
  std::string bytes;
  const int fd = ::open(log_path.c_str(), O_RDONLY);
  if (fd < 0) return bytes;
  char chunk[4096];
  ssize_t count;
  while ((count = ::read(fd, chunk, sizeof chunk)) > 0)
    bytes.append(chunk, static_cast<std::size_t>(count));
  ::close(fd);
  ::unlink(log_path.c_str());
  return bytes;
}

void show(const char* name, std::string_view bytes) {
  std::fprintf(stderr, "  %s [", name);
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fprintf(stderr, "] (%zu bytes)\n", bytes.size());
}

void remove_directory() {
  leave_private_directory();
  for (const char* name : {"URLTRAWL.dum", "URLTRAWL.inp", "copy.log", "comspec"})
    ::unlink((directory + "/" + name).c_str());
  ::rmdir(directory.c_str());
}

[[noreturn]] void report(const char* what, std::size_t index, std::string_view line) {
  std::fprintf(stderr, "listing line %zu: %s\n", index + 1, what);
  show("line", line);
  remove_directory();  // atexit does not run after abort; the artifact goes where we started
  std::abort();
}

void write_script() {
  const std::string script = "#!/bin/sh\nprintf '%s' \"$2\" >>'" + log_path + "'\n";
  const int fd = ::open(script_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0700);
  if (fd < 0 || ::write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
    std::perror("listing_line_fuzz: script");
    std::abort();
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/urltrawl-listing-XXXXXX";
  original_directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (original_directory < 0 || ::mkdtemp(pattern) == nullptr) {
    std::perror("listing_line_fuzz: temporary directory");
    std::abort();
  }
  directory = pattern;
  log_path = directory + "/copy.log";
  script_path = directory + "/comspec";
  write_script();
  ::setenv("COMSPEC", script_path.c_str(), 1);
  std::atexit(remove_directory);
  // The run's console lines ("Datei: ...") would flood the fuzzer's output.
  const int null_device = ::open("/dev/null", O_WRONLY);
  if (null_device >= 0) {
    ::dup2(null_device, 1);
    ::close(null_device);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  std::vector<std::string_view> lines;
  std::string_view rest(reinterpret_cast<const char*>(input), input_size);
  while (lines.size() < most_lines) {
    const std::size_t nul = rest.find('\0');
    lines.push_back(rest.substr(0, std::min({nul, rest.size(), longest_line})));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  enter_private_directory();
  driver::run_state state;
  state.quote_char = "\"";
  state.delimiter_set = scan::build_delimiter_set();
  runtime::open_channel("O", dump_channel, "URLTRAWL.dum");
  std::string model_directory;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const expectation expected = model_line(lines[i], model_directory);
    int error = 0;
    try {
      enumerate::handle_listing_line(lines[i], state);
    } catch (const runtime::run_end& end) {
      error = end.number;
    }
    const std::string ran = read_and_clear_log();
    if (state.current_directory.bytes() != expected.current_directory) {
      show("model directory", expected.current_directory);
      show("state directory", state.current_directory.bytes());
      report("the current directory differs", i, lines[i]);
    }
    if (error != (expected.too_long ? runtime::illegal_function_call : 0)) {
      std::fprintf(stderr, "run_end %d, the model %s\n", error,
                   expected.too_long ? "raises 5 (command too long)" : "raises nothing");
      report("the errors differ", i, lines[i]);
    }
    const std::string due = expected.command && !expected.too_long ? *expected.command : "";
    if (ran != due) {
      show("model command", due);
      show("run command  ", ran);
      report("the copy commands differ", i, lines[i]);
    }
    model_directory = expected.current_directory;
    if (error != 0) break;
  }
  runtime::close_channels({dump_channel});
  leave_private_directory();
  return 0;
}
