// work_files_test.cpp (Windows) - the run's work files and channels over the descriptor table:
// created anew over a file still open, a read-only result refused, the lock of the folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "runtime/channels.h"
#include "runtime/errors.h"
#include "runtime/work_file.h"
#include "support/raised_by.h"
#include "win32/scratch_folder.h"

namespace {

using in_scratch_folder = win32_test::current_byte_scratch_folder;

// Makes a single read of at most 256 bytes, so longer content would come back cut. A refused open
// and a failed read return different markers, which lets a test compare the result with plain
// content or with "(refused)".
std::string read_whole(const char* name) {
  runtime::opened_work_file opened;
  if (runtime::try_open_work_file(name, opened) != 0) return "(refused)";
  char bytes[256];
  const long long got = platform::read(opened.fd.get(), bytes, sizeof bytes);
  return got < 0 ? "(failed)" : std::string(bytes, static_cast<std::size_t>(got));
}

TEST(WorkFilesWindowsTest, AWorkFileIsCreatedAnewWhileItsOldSelfIsStillOpen) {
  const in_scratch_folder folder;
  runtime::opened_work_file first;
  ASSERT_EQ(runtime::try_create_work_file("URLTRAWL.dir", 0600, runtime::work_file_access::write,
                                          first),
            0);
  ASSERT_EQ(runtime::write_all(first.fd.get(), "old"), 0);
  runtime::opened_work_file reader;
  // Windows matches file names without regard to case, so this opens the file just created, while
  // `first` still holds it.
  ASSERT_EQ(runtime::try_open_work_file("urltrawl.DIR", reader), 0);
  // The second run of a command over the same name: the old file is
  // removed while both descriptors still hold it.
  runtime::opened_work_file second;
  ASSERT_EQ(runtime::try_create_work_file("URLTRAWL.dir", 0600, runtime::work_file_access::write,
                                          second),
            0);
  ASSERT_EQ(runtime::write_all(second.fd.get(), "new"), 0);
  char bytes[8];
  // Old and new content are both three bytes long, so the count alone cannot tell them apart; the
  // comparison with "old" shows that `reader` still sees the removed file.
  EXPECT_EQ(platform::read(reader.fd.get(), bytes, sizeof bytes), 3);
  EXPECT_EQ(std::string(bytes, 3), "old");
  EXPECT_EQ(read_whole("URLTRAWL.dir"), "new");
}

TEST(WorkFilesWindowsTest, AReadOnlyResultIsRefusedAndKept) {
  const in_scratch_folder folder;
  {
    // The inner block ends the life of `result` before the file is marked read-only.
    runtime::opened_work_file result;
    ASSERT_EQ(runtime::try_create_work_file("urltrawl.cgp", 0644, runtime::work_file_access::write,
                                            result),
              0);
    ASSERT_EQ(runtime::write_all(result.fd.get(), "kept"), 0);
  }
  ASSERT_TRUE(::SetFileAttributesA("urltrawl.cgp", FILE_ATTRIBUTE_READONLY));
  runtime::opened_work_file again;
  EXPECT_EQ(runtime::try_create_work_file("URLTRAWL.CGP", 0644, runtime::work_file_access::write,
                                          again),
            runtime::path_file_access_error);
  // The refused create must neither remove nor empty the file, so the four bytes written earlier
  // are still there.
  EXPECT_EQ(read_whole("urltrawl.cgp"), "kept");
}

TEST(WorkFilesWindowsTest, ChannelsWriteDeleteAndRefuseWhatIsOpen) {
  const in_scratch_folder folder;
  runtime::open_channel("O", 1, "URLTRAWL.dum");
  runtime::write_channel_bytes(1, "www.example.com\r\n");
  // The pattern matches the file that channel 1 still holds, and the delete raises an error
  // instead of removing it, unlike a create over an open work file.
  EXPECT_EQ(test_support::raised_by([] { runtime::delete_file("URLTRAWL.*"); }),
            runtime::file_already_open);
  runtime::close_channels({1});
  EXPECT_EQ(read_whole("URLTRAWL.dum"), "www.example.com\r\n");
  runtime::delete_file("urltrawl.*");
  // The lower-case pattern has removed the upper-case name, so the open fails and the marker comes
  // back.
  EXPECT_EQ(read_whole("URLTRAWL.dum"), "(refused)");
}

}  // namespace
