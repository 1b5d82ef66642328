// read_floor - the floor for reading a folder: opens, reads whole and closes
// every regular file in it on all cores, and does nothing else with the bytes.
// Usage: read_floor FOLDER [THREADS]
//
// A file of more than piece_bytes is read in pieces of piece_bytes by as many
// threads, each piece with a descriptor of its own, so that one large file
// is read on all cores too. Prints the files and bytes read on standard
// error; exit status 1 when a file could not be read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::int64_t piece_bytes = std::int64_t{8} << 20;
constexpr std::size_t buffer_bytes = std::size_t{1} << 20;

struct piece {
  std::size_t name;     // index into names
  std::int64_t offset;  // -1: the whole file, read to its end
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: read_floor FOLDER [THREADS]\n");
    return 2;
  }
  const int folder = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = folder < 0 ? nullptr : ::fdopendir(::dup(folder));
  if (!listing) {
    std::fprintf(stderr, "read_floor: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::vector<std::string> names;
  std::vector<piece> pieces;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    names.emplace_back(entry->d_name);
    pieces.push_back({names.size() - 1, -1});
  }
  ::closedir(listing);
  // A folder of many files is read file by file: a status call for each
  // would be more than the floor. Only the files of a folder of few are
  // asked for their size, so that a large one is read in pieces.
  if (names.size() <= 64) {
    pieces.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
      struct stat status {};
      if (::fstatat(folder, names[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(status.st_mode))
        continue;
      if (status.st_size <= piece_bytes) {
        pieces.push_back({i, -1});
        continue;
      }
      for (std::int64_t at = 0; at < status.st_size; at += piece_bytes)
        pieces.push_back({i, at});
    }
  }

  unsigned threads = std::thread::hardware_concurrency();
  if (argc == 3) threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  if (threads == 0) threads = 1;

  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes{0}, failed{0};
  auto read_pieces = [&] {
    const std::unique_ptr<char[]> buffer(new char[buffer_bytes]);
    std::uint64_t own_bytes = 0;
    for (std::size_t i; (i = next.fetch_add(1)) < pieces.size();) {
      const piece& part = pieces[i];
      const int fd = ::openat(folder, names[part.name].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ++failed;
        continue;
      }
      if (part.offset < 0) {
        for (ssize_t got; (got = ::read(fd, buffer.get(), buffer_bytes)) != 0;) {
          if (got < 0) {
            if (errno == EINTR) continue;
            ++failed;
            break;
          }
          own_bytes += static_cast<std::uint64_t>(got);
        }
      } else {
        for (std::int64_t at = part.offset; at < part.offset + piece_bytes;) {
          const std::size_t wanted =
              static_cast<std::size_t>(std::min<std::int64_t>(buffer_bytes, part.offset + piece_bytes - at));
          const ssize_t got = ::pread(fd, buffer.get(), wanted, at);
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) ++failed;
          if (got <= 0) break;
          at += got;
          own_bytes += static_cast<std::uint64_t>(got);
        }
      }
      ::close(fd);
    }
    bytes += own_bytes;
  };
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads; ++i)
    helpers.emplace_back(read_pieces);
  read_pieces();
  for (std::thread& helper : helpers)
    helper.join();
  std::fprintf(stderr, "read_floor: %zu files, %llu bytes, %u threads\n", names.size(),
               static_cast<unsigned long long>(bytes.load()), threads);
  return failed.load() ? 1 : 0;
}
