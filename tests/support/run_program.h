// run_program.h - test support: runs build/urltrawl in a temporary folder and reads its results.
//
// Names, words and environment values are bytes as on Linux, where they
// are mostly UTF-8; on Windows UTF-8 maps to the system's UTF-16 and back,
// and bytes that are no UTF-8 are taken as code page 850, as the program
// takes them on Linux (tests/support/posix/ and win32/ hold the two sides).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_support {

// A temporary folder that is removed with everything in it at the end of its scope.
struct temp_dir {
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string path;
};

// The system's path for a name of the tests' bytes, and back.
std::filesystem::path path_of(const std::string& bytes);
std::string bytes_of(const std::filesystem::path& path);

// Writes `bytes` to `dir/name`, creating the folders on the way.
void write_file(const std::string& dir, const std::string& name, const std::string& bytes);
// Returns the bytes of `dir/name`; "<missing>" when it cannot be read.
std::string read_file(const std::string& dir, const std::string& name);
// Returns the names in `dir`, sorted.
std::vector<std::string> list_dir(const std::string& dir);

struct run_result {
  std::string output;  // everything written to standard output
  std::string errors;  // everything written to standard error
  int exit_status = -1;
};

// What a run may be given; on Windows the program runs as the test's own
// user, without rlimits or signals (unsupported_here() says which).
struct run_options {
  std::map<std::string, std::string> env;  // set in the program's environment
  bool as_nobody = false;                  // run as the unprivileged user nobody (when root)
  long file_size_limit = -1;               // RLIMIT_FSIZE in bytes, -1 for none
  std::string signal_after;                // send `signal_number` once stdout holds this text
  int signal_number = 0;
  int signal_after_ms = -1;         // or send it this many milliseconds after the start
  long address_space_limit = -1;    // RLIMIT_AS in bytes, -1 for none
  long descriptor_limit = -1;       // RLIMIT_NOFILE, -1 for none
  std::vector<int> closed;          // standard descriptors (0, 1, 2) closed at the start
  bool stdout_unread_pipe = false;  // standard output: a pipe that nobody reads
  bool stdout_closed_pipe = false;  // standard output: a pipe whose reading end is closed
  // Standard output: a pipe that the test starts to read only this many
  // milliseconds after the signal of `signal_after_ms`, then to its end; -1 for none.
  int stdout_read_late_ms = -1;
  std::string stdout_path;  // standard output: this file (e.g. /dev/full), not captured
  // The run is killed (SIGKILL, exit status 137) when it has not ended after
  // this many milliseconds; -1 waits for ever. A guard against hangs only.
  int kill_after_ms = -1;
  // Called once the run has written its listing and stopped before opening
  // any listed file (URLTRAWL_STOP_AFTER_LISTING); the run goes on after it.
  std::function<void()> after_listing;
};

// Runs the program in `dir` with `args`, standard input from /dev/null and
// standard output and error into files; COMSPEC is removed from the
// environment unless `options.env` sets it, and the locale is LC_ALL=C
// unless `options.env` names one (LANG or an LC_ variable). On Windows the
// COMSPEC of `options.env` is given as URLTRAWL_COMSPEC, which names the
// outside command processor there.
run_result run_urltrawl(const std::string& dir, const std::vector<std::string>& args,
                        const run_options& options = {});
run_result run_urltrawl(const std::string& dir, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env);
// Runs `program` as run_urltrawl() runs the program (the harness's own tests
// run a stand-in). On Windows `program` is a name in the test program's
// folder or a full path; the command line is `args` as a user types them
// for urltrawl, which takes the text as it is, and quoted as the C runtime
// splits them again for any other program.
run_result run_program(const std::string& program, const std::string& dir,
                       const std::vector<std::string>& args, const run_options& options);

// True in the Windows build of the tests.
#ifdef _WIN32
inline constexpr bool on_windows = true;
#else
inline constexpr bool on_windows = false;
#endif

// Why a run with `options` cannot be had on this system, "" when it can:
// Windows has no other user to run as, no rlimits, no signals, no
// stopped runs and no LD_PRELOAD. A case skips with it:
//   if (const auto why = unsupported_here(options); !why.empty()) GTEST_SKIP() << why;
// run_urltrawl() reports a failure for such a run.
std::string unsupported_here(const run_options& options);


// The uid and gid of the user nobody.
inline constexpr int nobody_id = 65534;

// The three banner lines as the program prints them, each ended by CR LF.
std::string banner();

// Returns the message of the run-time error report in `output`, "" when there is none.
std::string reported_message(const std::string& output);

// True in a build under the address sanitizer, which needs more address space
// than the tight-memory cases leave.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool under_address_sanitizer = true;
#else
inline constexpr bool under_address_sanitizer = false;
#endif
#else
inline constexpr bool under_address_sanitizer = false;
#endif

}  // namespace test_support
