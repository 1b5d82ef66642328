// system.cpp - signal marks, the retry after EINTR, owned descriptors, write_all, memory and
// room on a disk.
//
// Notes:
// - The marks are set by the signal handlers only; the run takes them in
//   statement_check() and in every retry. The first mark starts a POSIX timer
//   that sends SIGALRM to the run's thread every 100 ms (timer_settime may be called in a
//   handler), so a call that began to block just after the mark was set is
//   interrupted too and its retry sees the mark.
// - SIGPIPE is ignored: a reader that went away is an EPIPE of the write,
//   which the console treats as lost output, not a death of the run.
#include "runtime/system.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "runtime/errors.h"
#include "runtime/helper_pool.h"

namespace runtime {

volatile sig_atomic_t break_mark = 0;
volatile sig_atomic_t termination_mark = 0;

namespace {

volatile sig_atomic_t termination_signal = SIGTERM;
volatile sig_atomic_t timer_running = 0;
bool timer_made = false;
timer_t mark_timer{};
bool run_ending = false;
timespec run_end_began{};  // CLOCK_MONOTONIC at enter_run_end()
pid_t run_thread = 0;      // the thread that installed the marks: the run's own

constexpr long nudge_interval_ns = 100L * 1000 * 1000;

// Starts the timer that interrupts blocking calls while a mark is set.
void start_nudges() {
  if (!timer_made || timer_running) return;
  timer_running = 1;
  itimerspec every{};
  every.it_value.tv_nsec = nudge_interval_ns;
  every.it_interval.tv_nsec = nudge_interval_ns;
  timer_settime(mark_timer, 0, &every, nullptr);
}

extern "C" void on_mark_signal(int signal_number) {
  const int saved_errno = errno;
  if (signal_number == SIGINT)
    break_mark = 1;
  else {
    termination_signal = signal_number;
    termination_mark = 1;
  }
  start_nudges();
  errno = saved_errno;
}

// SIGALRM of the timer: its only work is to interrupt a blocking call.
extern "C" void on_nudge(int) {}

void set_handler(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call returns EINTR and the mark is seen
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

// ---- Start ----

void open_closed_standard_descriptors() {
  for (int standard = 0; standard <= 2; ++standard) {
    if (::fcntl(standard, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken: this one, as the lower ones are open.
    const int opened =
        retry_call([&] { return ::open("/dev/null", standard == 0 ? O_RDONLY : O_WRONLY); });
    if (opened >= 0 && opened != standard) {
      ::dup2(opened, standard);
      ::close(opened);
    }
  }
}

// ---- Signal marks ----

void install_signal_marks() {
  clear_marks();
  run_ending = false;
  set_handler(SIGALRM, on_nudge);
  run_thread = ::gettid();
  if (!timer_made) {
    // The nudges go to the run's thread, whose calls are the ones to end;
    // helper threads (a parallel scan or sort) are left alone.
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event._sigev_un._tid = run_thread;  // sigev_notify_thread_id, which glibc does not name
    event.sigev_signo = SIGALRM;
    timer_made = timer_create(CLOCK_MONOTONIC, &event, &mark_timer) == 0;
  }
  set_handler(SIGINT, on_mark_signal);
  set_handler(SIGTERM, on_mark_signal);
  set_handler(SIGHUP, on_mark_signal);
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
}

bool break_marked() {
  return break_mark != 0;
}

bool termination_marked() {
  return termination_mark != 0;
}

int termination_signal_number() {
  return termination_signal;
}

void clear_marks() {
  break_mark = 0;
  termination_mark = 0;
  if (timer_made && timer_running) {
    const itimerspec stopped{};
    timer_settime(mark_timer, 0, &stopped, nullptr);
  }
  timer_running = 0;
}

void enter_run_end() {
  run_ending = true;
  clock_gettime(CLOCK_MONOTONIC, &run_end_began);
}

namespace {

// The break that ends a run is still marked while the run writes its last
// words, so a slow reader of the console must not make the ending give
// "*Unterbrochen*" or the report up at once: the ending's calls go on while
// it is younger than this, woken every 100 ms by the nudges, and only a call
// still blocked after it gives up. That keeps the whole end within a second.
constexpr long ending_grace_ms = 500;

bool ending_grace_over() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long elapsed_ms = (now.tv_sec - run_end_began.tv_sec) * 1000LL +
                               (now.tv_nsec - run_end_began.tv_nsec) / 1000000;
  return elapsed_ms >= ending_grace_ms;
}

}  // namespace

bool run_end_entered() {
  return run_ending;
}

bool stop_for_marks() {
  if (!any_mark()) return false;
  if (run_ending) return ending_grace_over();
  // Only the run's thread may end the run; a helper thread gives its call up.
  if (::gettid() == run_thread) end_run(run_end{run_end::kind::interrupted, 0, 0});
  return true;
}

// ---- Owned descriptors ----

owned_fd& owned_fd::operator=(owned_fd&& other) noexcept {
  if (this != &other) {
    close();
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

owned_fd::~owned_fd() {
  close();
}

int owned_fd::close() {
  if (fd < 0) return 0;
  const int result = ::close(std::exchange(fd, -1));
  if (result == 0 || errno == EINTR) return 0;
  return errno;
}

namespace {

// How many descriptors threads of close_in_background are closing still.
std::atomic<unsigned> closes_pending{0};

}  // namespace

void close_in_background(owned_fd fd) {
  if (!fd || address_space_limited()) return;
  // The descriptor stays taken until the thread closes it: only where many
  // more may be opened than the run ever holds at once.
  constexpr rlim_t descriptors_to_spare = 256;
  struct rlimit descriptors {};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 ||
      static_cast<rlim_t>(fd.get()) + descriptors_to_spare > descriptors.rlim_cur)
    return;
  closes_pending.fetch_add(1);
  std::thread closer = start_helper([held = fd.get()] {
    ::close(held);
    closes_pending.fetch_sub(1);
    closes_pending.notify_all();
  });
  if (!closer.joinable()) {
    closes_pending.fetch_sub(1);
    return;  // closed here
  }
  fd.release();
  closer.detach();
}

bool freed_in_background(int error) {
  if (error != ENOSPC && error != EDQUOT && error != EMFILE && error != ENFILE) return false;
  unsigned pending = closes_pending.load();
  if (pending == 0) return false;
  while (pending != 0) {
    closes_pending.wait(pending);
    pending = closes_pending.load();
  }
  return true;
}

namespace {

// The tasks of free_in_background() that their threads have not done yet,
// each in a place of its own: what they hold stays reachable from here
// until it is freed, also for a leak check at the process's end.
constexpr std::size_t most_frees_pending = 8;
std::atomic<std::function<void()>*> frees_pending[most_frees_pending];

// Gives the memory that the C library keeps free back to the system. Not
// in a sanitizer build: its allocator serves every allocation there, and
// malloc_trim() walking the C library's own, unused heap crashed now and then
// (silently, on a helper, whose signals are blocked).
void give_free_memory_back() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#elif defined(__has_feature)
#if !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer)
  ::malloc_trim(0);
#endif
#else
  ::malloc_trim(0);
#endif
}

}  // namespace

void free_in_background(std::function<void()> release) {
  if (!address_space_limited()) {
    std::unique_ptr<std::function<void()>> task;
    try {
      task = std::make_unique<std::function<void()>>(std::move(release));
    } catch (const std::bad_alloc&) {
    }
    for (std::atomic<std::function<void()>*>& place : frees_pending) {
      std::function<void()>* none = nullptr;
      if (!task || !place.compare_exchange_strong(none, task.get())) continue;
      std::thread freer = start_helper([&place] {
        std::function<void()>* const held = place.load();
        (*held)();
        delete held;
        give_free_memory_back();
        place.store(nullptr);
        place.notify_all();
      });
      if (!freer.joinable()) {
        place.store(nullptr);
        break;
      }
      freer.detach();
      task.release();
      return;
    }
    if (task) release = std::move(*task);
  }
  release();
}

namespace {
const unsigned process_creation_mask = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<unsigned>(mask);
}();
}  // namespace

unsigned creation_mask() {
  return process_creation_mask;
}

owned_fd open_file(const char* path, int flags, unsigned mode) {
  for (;;) {
    owned_fd opened(retry_call([&] { return ::open(path, flags | O_CLOEXEC, mode); }));
    if (opened || !freed_in_background(errno)) return opened;
  }
}

owned_fd create_scratch_file(int& error) {
  constexpr unsigned owner_only = 0600;
  // A file without a name in the current folder: no other process can open
  // it, and it goes with its descriptor.
  owned_fd file = open_file(".", O_TMPFILE | O_RDWR | O_EXCL, owner_only);
  if (file) return file;
  error = errno;
  if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) return owned_fd();
  // A file system without such files: a name of its own, created where no
  // entry stands (never through a planted link) and removed at once.
  static std::atomic<unsigned> made{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec clock{};
    ::clock_gettime(CLOCK_MONOTONIC, &clock);
    char name[64];
    std::snprintf(name, sizeof name, "URLTRAWL.%ld-%u-%lx.tmp", static_cast<long>(::getpid()),
                  made.fetch_add(1), static_cast<unsigned long>(clock.tv_nsec));
    file = open_file(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, owner_only);
    if (file) {
      (void)::unlink(name);
      return file;
    }
    error = errno;
    if (error != EEXIST) return owned_fd();
  }
  return owned_fd();
}

// ---- Writing and reading ----

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = retry_call([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written == 0) return ENOSPC;
    if (freed_in_background(errno)) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // A non-blocking descriptor: wait until it takes bytes again.
    pollfd ready{fd, POLLOUT, 0};
    if (retry_call([&] { return ::poll(&ready, 1, -1); }) < 0) return errno;
  }
  return 0;
}

namespace {

// Waits until no thread of free_in_background() is left: a leak check at
// the end must find what those threads still hold freed.
[[maybe_unused]] void wait_for_frees() {
  for (std::atomic<std::function<void()>*>& place : frees_pending)
    for (std::function<void()>* task = place.load(); task; task = place.load())
      place.wait(task);
}

}  // namespace

void exit_at_once(int status) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  wait_for_frees();
  std::exit(status);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  wait_for_frees();
  std::exit(status);
#endif
#endif
  // A thread of free_in_background() still at work holds memory only: the
  // process's end hands it back at once, so it is not waited for (a run
  // that ends right after its listing phase waited for it several ms).
  std::fflush(nullptr);
  ::_exit(status);
}

void prefer_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
  const std::uintptr_t last = (begin + size) & ~(huge_page - 1);
  if (last <= first) return;
  // A refusal (no such pages here, memory not of this process's mappings) changes nothing.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

bool address_space_limited() {
  struct rlimit address_space {};
  return ::getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY;
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A machine of more processors than the set holds: all of them, as the
  // count of processors says.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

std::uint64_t address_space_room() {
  struct rlimit address_space {};
  if (::getrlimit(RLIMIT_AS, &address_space) != 0 || address_space.rlim_cur == RLIM_INFINITY)
    return 0;
  // The first number of statm: the pages mapped now, the size the limit is held against.
  const owned_fd statm(retry_call([] { return ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC); }));
  if (!statm) return 0;
  char text[128];
  const ssize_t got = retry_call([&] { return ::read(statm.get(), text, sizeof text - 1); });
  if (got <= 0) return 0;
  text[got] = '\0';
  char* end = nullptr;
  const unsigned long long pages = std::strtoull(text, &end, 10);
  if (end == text) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t mapped = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page > 0 ? page : 4096);
  return address_space.rlim_cur > mapped ? address_space.rlim_cur - mapped : 0;
}

void keep_thread_memory_small(std::size_t stack_bytes) {
  pthread_attr_t small{};
  if (::pthread_attr_init(&small) == 0) {
    if (::pthread_attr_setstacksize(&small, stack_bytes) == 0)
      (void)::pthread_setattr_default_np(&small);
    ::pthread_attr_destroy(&small);
  }
  (void)::mallopt(M_ARENA_MAX, 1);
}

void keep_freed_memory() {
  if (address_space_limited()) return;
  // The largest block the library still maps of its own (half of a thread's
  // heap); larger ones are mapped and given back at once, as before.
  constexpr int mapped_from = 32 << 20;
  constexpr int trimmed_from = 256 << 20;
  (void)::mallopt(M_MMAP_THRESHOLD, mapped_from);
  (void)::mallopt(M_TRIM_THRESHOLD, trimmed_from);
}

bool room_for(disk_room& room, int fd, std::uint64_t wanted) {
  constexpr long kept_ms = 10;
  timespec clock{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &clock);
  const long now = clock.tv_sec * 1000 + clock.tv_nsec / 1000000;
  if (room.known && now - room.asked_ms < kept_ms && room.bytes >= wanted) return true;
  room.known = false;
  struct statvfs disk {};
  if ((fd == AT_FDCWD ? ::statvfs(".", &disk) : ::fstatvfs(fd, &disk)) != 0) return false;
  room.block = disk.f_frsize ? disk.f_frsize : disk.f_bsize;
  room.bytes = static_cast<std::uint64_t>(disk.f_bavail) * room.block;
  room.asked_ms = now;
  room.known = true;
  return room.bytes >= wanted + room.block;
}

void claim_room(disk_room& room, std::uint64_t bytes) {
  room.bytes -= std::min(room.bytes, bytes);
}

std::uint64_t longest_writable_file() {
  struct rlimit file_size {};
  if (::getrlimit(RLIMIT_FSIZE, &file_size) != 0) return 0;
  return file_size.rlim_cur == RLIM_INFINITY ? UINT64_MAX
                                             : static_cast<std::uint64_t>(file_size.rlim_cur);
}

bool current_folder_writable() {
  // The effective ids, as a create uses them; ACLs count.
  if (::faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) == 0) return true;
  return errno != EACCES && errno != EPERM && errno != EROFS;
}

long long read_all_at(int fd, long long offset, char* dest, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    const ssize_t count = retry_call([&] {
      return ::pread(fd, dest + total, size - total,
                     static_cast<off_t>(offset + static_cast<long long>(total)));
    });
    if (count < 0) return -1;
    if (count == 0) break;
    total += static_cast<std::size_t>(count);
  }
  return static_cast<long long>(total);
}

}  // namespace runtime
