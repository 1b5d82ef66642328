// run_program.cpp (POSIX) - test support: runs the program and handles temporary folders.
#include "support/run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

// Starts a program in a child process and hands back its output, errors and exit status, with
// temporary folders that go away with their scope. Environment and argument lists are built before
// the fork; the child then redirects its streams, changes folder, takes its limits and user, and
// executes. The parent meanwhile signals, reads late, continues or kills the run as the options
// ask, reaps it, and only then reads the captured files, while the folder holding them still
// exists.
extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

// POSIX paths are plain bytes, so neither direction converts anything and names that are not valid
// UTF-8 survive the round trip.
fs::path path_of(const std::string& bytes) {
  return bytes;
}

std::string bytes_of(const fs::path& path) {
  return path.string();
}

temp_dir::temp_dir() {
  // mkdtemp replaces the X's in place, so the string must be writable and holds the real name
  // afterwards. The folder starts with mode 0700.
  std::string pattern = (fs::temp_directory_path() / "urltrawl-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path = pattern;
}

temp_dir::~temp_dir() {
  // With an error code these calls do not throw on file system errors, which would end the process
  // from a destructor.
  std::error_code ignored;
  // Make everything removable again, whatever modes a test left behind.
  for (auto it = fs::recursive_directory_iterator(path, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Changing modes follows links, so a link could alter a file outside the folder. A folder gets
    // its mode before the increment descends into it.
    if (!it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path, ignored);
}

run_result run_urltrawl(const std::string& dir, const std::vector<std::string>& args,
                        const run_options& options) {
  return run_program(URLTRAWL_BINARY, dir, args, options);
}

run_result run_program(const std::string& program, const std::string& dir,
                       const std::vector<std::string>& args, const run_options& options) {
  temp_dir capture;
  ::chmod(capture.path.c_str(), 0777);  // writable for a run as nobody too
  const std::string out_path = capture.path + "/stdout";
  const std::string err_path = capture.path + "/stderr";

  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view e = *entry;
    // The locale is the test's: the inherited one could change the
    // program's own lines on standard error. XDG_RUNTIME_DIR is the run's (below).
    if (e.starts_with("COMSPEC=") || e.starts_with("LC_") || e.starts_with("LANG=") ||
        e.starts_with("XDG_RUNTIME_DIR=") || e.starts_with("HOME="))
      continue;
    bool overridden = false;
    // The "=" makes the whole name match: a key TERM replaces TERM=xterm but leaves TERMINFO=/x
    // alone.
    for (const auto& [key, value] : options.env)
      overridden |= e.starts_with(key + "=");
    if (!overridden) environment.emplace_back(e);
  }
  bool locale_given = false;
  for (const auto& [key, value] : options.env) {
    environment.push_back(key + "=" + value);
    locale_given |= key.starts_with("LC_") || key == "LANG";
  }
  // LC_ALL outranks LANG and the other LC_ variables, so adding it beside a locale from the test
  // would hide that one.
  if (!locale_given) environment.emplace_back("LC_ALL=C");
  // The run's lock files go into a folder of the run's user that goes with
  // the run, not into the home folder of whoever runs the tests.
  temp_dir runtime_folder;
  if (options.as_nobody && ::getuid() == 0)
    ::chown(runtime_folder.path.c_str(), nobody_id, nobody_id);
  for (const char* name : {"XDG_RUNTIME_DIR", "HOME"})
    if (!options.env.contains(name)) environment.push_back(name + ("=" + runtime_folder.path));
  if (options.after_listing) environment.push_back("URLTRAWL_STOP_AFTER_LISTING=1");
  // These pointers lead into the strings of environment, which must not grow or change from here
  // until execve.
  std::vector<char*> envp;
  for (auto& e : environment)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string binary = program;
  if (options.as_nobody && ::getuid() == 0) {
    // The build folder may lie where nobody cannot reach (a home folder of
    // mode 700): nobody runs a copy of the program from the capture folder.
    const std::string copy = capture.path + "/urltrawl";
    fs::copy_file(binary, copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    binary = copy;
  }
  std::vector<std::string> argv_storage{binary};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  int unread_pipe[2] = {-1, -1};
  const bool stdout_pipe =
      options.stdout_unread_pipe || options.stdout_read_late_ms >= 0 || options.stdout_closed_pipe;
  if (stdout_pipe && ::pipe(unread_pipe) != 0) throw std::runtime_error("pipe");
  // Closed before the run starts, so that its first write already meets EPIPE.
  if (options.stdout_closed_pipe) {
    ::close(unread_pipe[0]);
    // The -1 marks the end as closed, so neither the child nor the cleanup below closes that
    // number again.
    unread_pipe[0] = -1;
  }
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const std::string& stdout_target = options.stdout_path.empty() ? out_path : options.stdout_path;
    const int out = ::open(stdout_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    // The codes 120 to 123 tell a failed setup step from the program's own status. _exit skips the
    // exit handlers and buffered output copied from the test process.
    if (in < 0 || out < 0 || err < 0) ::_exit(120);
    ::dup2(in, 0);
    ::dup2(stdout_pipe ? unread_pipe[1] : out, 1);
    ::dup2(err, 2);
    if (unread_pipe[0] >= 0) ::close(unread_pipe[0]);
    // Done after the redirections, so that 0, 1 or 2 can be listed and the run starts without that
    // stream.
    for (const int closed : options.closed)
      ::close(closed);
    // The files were opened before this, so a relative stdout_path counts from the caller's
    // folder, not from dir.
    if (::chdir(dir.c_str()) != 0) ::_exit(121);
    if (options.file_size_limit >= 0) {
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.file_size_limit);
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.descriptor_limit >= 0) {
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.descriptor_limit);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.address_space_limit >= 0) {
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.address_space_limit);
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (options.as_nobody && ::getuid() == 0) {
      // The user goes last: once root is given up, groups can no longer be changed.
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_id) != 0 || ::setuid(nobody_id) != 0)
        ::_exit(122);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(123);
  }
  // While the parent held a write end, the late read below would never meet the end of the output.
  if (stdout_pipe) ::close(unread_pipe[1]);  // the read end stays open, unread for now
  if (options.signal_after_ms >= 0) {
    ::usleep(static_cast<useconds_t>(options.signal_after_ms) * 1000);
    ::kill(child, options.signal_number);
  }
  std::string read_late;
  // Reading comes before the wait: a run blocked on a full pipe could not end otherwise.
  if (options.stdout_read_late_ms >= 0) {
    ::usleep(static_cast<useconds_t>(options.stdout_read_late_ms) * 1000);
    char block[65536];
    for (;;) {
      const ssize_t got = ::read(unread_pipe[0], block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      read_late.append(block, static_cast<std::size_t>(got));
    }
  }
  if (!options.signal_after.empty()) {
    // Wait until standard output holds the text, then signal the run once.
    for (int waited_ms = 0; waited_ms < 20000; waited_ms += 5) {
      if (read_file(capture.path, "stdout").find(options.signal_after) != std::string::npos) {
        ::kill(child, options.signal_number);
        break;
      }
      int status = 0;
      // This wait reaps the child, so the result must be returned here; the loop below would wait
      // for a process that is gone.
      if (::waitpid(child, &status, WNOHANG) == child) {
        run_result early;
        early.output = read_file(capture.path, "stdout");
        early.errors = read_file(capture.path, "stderr");
        early.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return early;
      }
      ::usleep(5000);
    }
  }
  int status = 0;
  const int stops = options.after_listing ? WUNTRACED : 0;
  for (int waited_ms = 0;; waited_ms += 5) {
    // Without a kill time the wait blocks; with one it polls every 5 ms, so a limit of 12 kills at
    // the round counted as 15.
    if (::waitpid(child, &status, stops | (options.kill_after_ms < 0 ? 0 : WNOHANG)) == child) {
      if (!WIFSTOPPED(status)) break;
      options.after_listing();
      ::kill(child, SIGCONT);
      continue;
    }
    if (options.kill_after_ms >= 0 && waited_ms >= options.kill_after_ms) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    ::usleep(5000);
  }
  if (unread_pipe[0] >= 0) ::close(unread_pipe[0]);

  run_result result;
  result.output = options.stdout_read_late_ms >= 0 ? read_late : read_file(capture.path, "stdout");
  result.errors = read_file(capture.path, "stderr");
  // A run ended by a signal gives 128 plus its number, as in a shell: SIGKILL (9) gives 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace test_support
