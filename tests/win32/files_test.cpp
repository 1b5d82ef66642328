// files_test.cpp (Windows) - the descriptor table over handles: sharing, offsets, identities.
#include "platform/files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "win32/scratch_folder.h"

namespace {

using scratch_folder = win32_test::byte_scratch_folder;

using platform::open_flags;

// Exclusive creation, so a file made with these flags is new and a name already in use is an error
// rather than reopened. The descriptor can both read and write.
constexpr open_flags create_new =
    platform::open_read_write | platform::open_create | platform::open_exclusive;

// Returns an open descriptor that the caller must close. Its position is left behind the written
// bytes, so a caller reading the content back needs an offset, a seek or a second open.
// Descriptors are expected from 3 up, clear of the numbers of the three standard streams. Empty
// `bytes` must give a write of 0, not an error.
int create_with(const std::string& path, const std::string& bytes) {
  const int fd = platform::open_file(platform::current_folder, path.c_str(), create_new, 0666);
  EXPECT_GE(fd, 3) << errno;
  EXPECT_EQ(platform::write(fd, bytes.data(), bytes.size()), static_cast<long long>(bytes.size()));
  return fd;
}

TEST(FilesWindowsTest, ExclusiveCreateOfANameThatExistsFailsWithEexist) {
  const scratch_folder folder;
  const std::string name = folder / "work.tmp";
  const int fd = create_with(name, "a");
  // Cleared first, so that the EEXIST seen below comes from this open and not from an earlier
  // call.
  errno = 0;
  EXPECT_EQ(platform::open_file(platform::current_folder, name.c_str(), create_new, 0666), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(platform::close_file(fd), 0);
  // The same below an open folder, through the folder's handle.
  const int below = platform::open_file(platform::current_folder, folder.path.c_str(),
                                        platform::open_read | platform::open_folder);
  ASSERT_GE(below, 0) << errno;
  errno = 0;
  EXPECT_EQ(platform::open_file(below, "work.tmp", create_new, 0666), -1);
  EXPECT_EQ(errno, EEXIST);
  // A free name through the same folder descriptor succeeds, so the refusal above was about the
  // name and not about creating below a handle.
  const int fresh = platform::open_file(below, "fresh.tmp", create_new, 0666);
  EXPECT_GE(fresh, 0) << errno;
  EXPECT_EQ(platform::close_file(fresh), 0);
  EXPECT_EQ(platform::close_file(below), 0);
}

TEST(FilesWindowsTest, AFileHeldOpenIsRemovedAndStaysReadable) {
  const scratch_folder folder;
  const std::string name = folder / "held.htm";
  const int fd = create_with(name, "www.held.example");
  // A second open has its own position, at 0, while `fd` stands at 16 after its write. That is why
  // a plain read gets the whole text.
  const int reader = platform::open_file(platform::current_folder, name.c_str(), platform::open_read);
  ASSERT_GE(reader, 0) << errno;
  EXPECT_EQ(platform::remove_at(platform::current_folder, name.c_str()), 0) << errno;
  char bytes[32];
  EXPECT_EQ(platform::read(reader, bytes, sizeof bytes), 16);
  EXPECT_EQ(std::string(bytes, 16), "www.held.example");
  // The name is free again at once, for a file made anew under it.
  const int again = platform::open_file(platform::current_folder, name.c_str(), create_new, 0666);
  EXPECT_GE(again, 0) << errno;
  EXPECT_EQ(platform::close_file(again), 0);
  // This removes the second file of that name; `reader` and `fd` still hold the first one, already
  // removed.
  EXPECT_EQ(platform::remove_at(platform::current_folder, name.c_str()), 0) << errno;
  EXPECT_EQ(platform::close_file(reader), 0);
  EXPECT_EQ(platform::close_file(fd), 0);
  // Nothing is left once the last descriptor is closed.
  WIN32_FIND_DATAA entry;
  // Listed with Win32 directly, so the check does not rest on the layer under test. An empty
  // folder still yields "." and "..", hence the valid handle and the two names skipped in the
  // count.
  const HANDLE find = ::FindFirstFileA((folder.path + "\\*").c_str(), &entry);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  int entries = 0;
  do {
    const std::string found = entry.cFileName;
    if (found != "." && found != "..") ++entries;
  } while (::FindNextFileA(find, &entry));
  ::FindClose(find);
  EXPECT_EQ(entries, 0);
  platform::file_status status;
  EXPECT_EQ(platform::status_at(platform::current_folder, name.c_str(), status, true), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Traced: the seek sets the position to 2, and reading 3 bytes at 6 gives "678". The plain read
// then takes "23" from 2. Writing "ab" at 0 makes the content "ab23456789", and cutting it to 4
// leaves "ab23".
TEST(FilesWindowsTest, ReadAtAnOffsetLeavesThePosition) {
  const scratch_folder folder;
  const int fd = create_with(folder / "offsets.htm", "0123456789");
  ASSERT_EQ(platform::seek(fd, 2, platform::seek_from::start), 2);
  char bytes[8];
  EXPECT_EQ(platform::read_at(fd, bytes, 3, 6), 3);
  EXPECT_EQ(std::string(bytes, 3), "678");
  EXPECT_EQ(platform::read_at(fd, bytes, sizeof bytes, 10), 0);  // at the end
  // Had the reads at 6 or 10 moved the position, this would start near the end of the file and not
  // get "23".
  EXPECT_EQ(platform::read(fd, bytes, 2), 2);
  EXPECT_EQ(std::string(bytes, 2), "23");
  EXPECT_EQ(platform::write_at(fd, "ab", 2, 0), 2);
  EXPECT_EQ(platform::read_at(fd, bytes, 4, 0), 4);
  EXPECT_EQ(std::string(bytes, 4), "ab23");
  EXPECT_EQ(platform::truncate(fd, 4), 0);
  platform::file_status status;
  ASSERT_EQ(platform::status_of(fd, status), 0);
  EXPECT_EQ(status.size, 4u);
  EXPECT_EQ(platform::close_file(fd), 0);
}

TEST(FilesWindowsTest, TwoOpensOfOneFileHaveOneIdentity) {
  const scratch_folder folder;
  const int first = create_with(folder / "one.htm", "x");
  const int other = create_with(folder / "other.htm", "y");
  const int second =
      platform::open_file(platform::current_folder, (folder / "one.htm").c_str(), platform::open_read);
  ASSERT_GE(second, 0) << errno;
  platform::file_status a, b, c, named;
  ASSERT_EQ(platform::status_of(first, a), 0);
  ASSERT_EQ(platform::status_of(second, b), 0);
  ASSERT_EQ(platform::status_of(other, c), 0);
  // Status by name must agree with status by descriptor, since the two identities are compared to
  // tell whether a path and an open file are the same.
  ASSERT_EQ(platform::status_at(platform::current_folder, (folder / "one.htm").c_str(), named, false), 0);
  EXPECT_EQ(a.identity, b.identity);
  EXPECT_EQ(a.identity, named.identity);
  EXPECT_NE(a.identity, c.identity);
  EXPECT_EQ(a.kind, platform::file_kind::regular);
  EXPECT_EQ(a.owner, platform::process_owner());
  EXPECT_EQ(a.links, 1u);
  for (const int fd : {first, second, other}) EXPECT_EQ(platform::close_file(fd), 0);
}

TEST(FilesWindowsTest, ReadOnlyModeAndFolderChecks) {
  const scratch_folder folder;
  const int fd = create_with(folder / "result.cgp", "r");
  ASSERT_EQ(platform::change_mode(fd, 0444), 0) << errno;
  platform::file_status status;
  ASSERT_EQ(platform::status_of(fd, status), 0);
  // Mode 0444 has no write bit for anyone; the change must show in the status of the descriptor
  // that was already open.
  EXPECT_EQ(status.mode & platform::mode_user_write, 0u);
  EXPECT_EQ(platform::close_file(fd), 0);
  errno = 0;
  // Asking for a folder where the name is a regular file must fail, not hand back a descriptor to
  // the file.
  EXPECT_EQ(platform::open_file(platform::current_folder, (folder / "result.cgp").c_str(),
                                platform::open_read | platform::open_folder),
            -1);
  EXPECT_EQ(errno, ENOTDIR);
  const int top = platform::open_file(platform::current_folder, folder.path.c_str(),
                                      platform::open_read | platform::open_folder);
  ASSERT_GE(top, 0);
  ASSERT_EQ(platform::status_at(top, "result.cgp", status, false), 0) << errno;
  EXPECT_EQ(status.size, 1u);
  platform::file_status own, above;
  const int parent = platform::open_file(top, "..", platform::open_read | platform::open_folder);
  ASSERT_GE(parent, 0) << errno;
  ASSERT_EQ(platform::status_of(top, own), 0);
  ASSERT_EQ(platform::status_of(parent, above), 0);
  EXPECT_EQ(own.kind, platform::file_kind::folder);
  // A ".." that resolved to the folder itself would give equal identities here.
  EXPECT_NE(own.identity, above.identity);
  EXPECT_EQ(platform::close_file(parent), 0);
  EXPECT_EQ(platform::close_file(top), 0);
}

}  // namespace

namespace {

TEST(FilesWindowsTest, APrivateFolderItsOwnEntryAndALockHeldOnce) {
  const scratch_folder folder;
  const int top = platform::open_file(platform::current_folder, folder.path.c_str(),
                                      platform::open_read | platform::open_folder);
  ASSERT_GE(top, 0) << errno;
  ASSERT_EQ(platform::make_folder(top, "locks", 0700), 0) << errno;
  EXPECT_EQ(platform::make_folder(top, "locks", 0700), -1);
  EXPECT_EQ(errno, EEXIST);
  const int locks = platform::open_file(top, "locks", platform::open_read | platform::open_folder);
  ASSERT_GE(locks, 0) << errno;
  const int itself = platform::open_file(locks, ".", platform::open_read | platform::open_folder);
  ASSERT_GE(itself, 0) << errno;
  platform::file_status a, b;
  ASSERT_EQ(platform::status_of(locks, a), 0);
  ASSERT_EQ(platform::status_of(itself, b), 0);
  EXPECT_EQ(a.identity, b.identity);
  EXPECT_EQ(a.owner, platform::process_owner());
  // 022 is the write bits of group and others; a folder made with 0700 must report neither.
  EXPECT_EQ(a.mode & 022, 0u);

  // Without the exclusive flag the second open finds the file the first one made, giving two
  // separate opens of one lock file.
  const open_flags lock_flags = platform::open_read_write | platform::open_create |
                                platform::open_no_follow;
  const int first = platform::open_file(locks, "run.lock", lock_flags, 0600);
  const int second = platform::open_file(locks, "run.lock", lock_flags, 0600);
  ASSERT_GE(first, 0) << errno;
  ASSERT_GE(second, 0) << errno;
  // A value no assertion expects, so the 0 checked after the refused lock must have been stored by
  // a lock call.
  long long holder = 7;
  EXPECT_EQ(platform::lock_whole_file(first, holder), 0) << errno;
  // Both opens are in one process and still conflict: the lock belongs to the open, unlike classic
  // POSIX record locks, which a process never holds against itself.
  EXPECT_EQ(platform::lock_whole_file(second, holder), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(holder, 0);
  EXPECT_EQ(platform::close_file(first), 0);
  EXPECT_EQ(platform::lock_whole_file(second, holder), 0) << errno;  // the holder let go
  EXPECT_EQ(platform::close_file(second), 0);
  EXPECT_EQ(platform::remove_at(locks, "run.lock"), 0) << errno;
  // The handles go before the folder does: Windows keeps a folder's name until its last handle is
  // closed, and RemoveDirectory takes only an empty folder, so the lock file was removed earlier.
  for (const int fd : {itself, locks, top}) EXPECT_EQ(platform::close_file(fd), 0);
  EXPECT_EQ(::RemoveDirectoryA((folder / "locks").c_str()), TRUE);
}

}  // namespace

namespace {

// A read at an offset on one thread while another writes at the file
// position of the same descriptor: the writes land one after the other, as
// pread leaves the position to write.
TEST(FilesWindowsTest, AReadAtAnOffsetLeavesTheWritesOfAnotherThreadInPlace) {
  const scratch_folder folder;
  const int fd = create_with(folder / "log.dum", "");
  const int reader = platform::duplicate(fd, 0);
  ASSERT_GE(reader, 0) << errno;
  std::atomic<bool> writing{true};
  // Reads until told to stop. The result is ignored because the file is empty until the first
  // write lands, when a read of 0 bytes is right.
  std::thread peeker([&] {
    char byte;
    while (writing.load()) (void)platform::read_at(reader, &byte, 1, 0);
  });
  constexpr int lines = 4000;
  for (int i = 0; i < lines; ++i) ASSERT_EQ(platform::write(fd, "line", 4), 4);
  writing.store(false);
  peeker.join();
  platform::file_status status;
  ASSERT_EQ(platform::status_of(fd, status), 0);
  // 4000 writes of 4 bytes make 16000. On Windows a ReadFile at an offset moves a synchronous
  // handle's file pointer, so a write slipping in before it is restored would land on earlier
  // bytes and leave the file shorter.
  EXPECT_EQ(status.size, 4u * lines);
  EXPECT_EQ(platform::seek(fd, 0, platform::seek_from::current), 4 * lines);
  EXPECT_EQ(platform::close_file(reader), 0);
  EXPECT_EQ(platform::close_file(fd), 0);
}

}  // namespace

namespace {

// A path past MAX_PATH: folders made one below the other by their whole
// paths, a file in the deepest, read back and removed.
TEST(FilesWindowsTest, APathLongerThanMaxPathIsMadeReadAndRemoved) {
  const scratch_folder folder;
  std::string path = folder.path;
  std::vector<std::string> made;
  // Each round adds 61 characters, a backslash and 60 letters. From a folder path of 40
  // characters, six rounds reach 406, passing MAX_PATH (260) at the fourth with 284. Each part
  // stays well below the 255 allowed for one name.
  while (path.size() < 400) {
    path += "\\" + std::string(60, 'd');
    ASSERT_EQ(platform::make_folder(platform::current_folder, path.c_str(), 0755), 0) << path;
    made.push_back(path);
  }
  const std::string name = path + "\\deep.htm";
  const int fd = create_with(name, "www.deep.example");
  char bytes[32];
  // Read at offset 0, since the write left the position at the end.
  EXPECT_EQ(platform::read_at(fd, bytes, sizeof bytes, 0), 16);
  EXPECT_EQ(platform::close_file(fd), 0);
  platform::file_status status;
  ASSERT_EQ(platform::status_at(platform::current_folder, name.c_str(), status, false), 0);
  EXPECT_EQ(status.size, 16u);
  EXPECT_EQ(platform::remove_at(platform::current_folder, name.c_str()), 0) << errno;
  // Deepest first, because a folder can be removed only once it is empty.
  for (auto at = made.rbegin(); at != made.rend(); ++at) {
    // The prefix lifts the MAX_PATH limit for this direct Win32 call but also turns off path
    // normalisation, so the path must be whole and use backslashes. Widening byte by byte is right
    // only for ASCII.
    const std::wstring whole = L"\\\\?\\" + std::wstring(at->begin(), at->end());
    EXPECT_TRUE(::RemoveDirectoryW(whole.c_str())) << ::GetLastError();
  }
}

}  // namespace
