// folders_test.cpp (Windows) - a folder's entries in code page 850, 8.3 names, the current folder.
#include "platform/folders.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/calendar.h"
#include "platform/files.h"
#include "win32/scratch_folder.h"

namespace {

// A scratch folder that pages are written into.
struct scratch_folder : win32_test::scratch_folder {
  void write(const std::wstring& name, const std::string& bytes) const {
    const HANDLE file = ::CreateFileW((*this / name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << ::GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ::CloseHandle(file);
  }
};

// The test folder's path as code page 850 bytes (plain ASCII under wine).
std::string bytes_of(const std::wstring& ascii) {
  return std::string(ascii.begin(), ascii.end());
}

// Every entry of the folder open on `fd`, by name, read from its start (the
// `name` of an entry kept is not to be used: its key is the name).
std::map<std::string, platform::folder_entry> entries_of(int fd) {
  std::map<std::string, platform::folder_entry> found;
  const std::unique_ptr<char[]> block(new char[platform::folder_block_bytes]);
  for (bool first = true;; first = false) {
    const long got =
        platform::read_folder_block(fd, first, block.get(), platform::folder_block_bytes);
    EXPECT_GE(got, 0) << errno;
    if (got <= 0) break;
    platform::folder_entry entry;
    std::size_t count = 0;
    for (std::size_t at = 0;
         platform::next_folder_entry(block.get(), static_cast<std::size_t>(got), at, entry);) {
      ++count;
      found[std::string(entry.name)] = entry;
    }
    EXPECT_EQ(count, platform::folder_block_entries(block.get(), static_cast<std::size_t>(got)));
  }
  return found;
}

int open_folder(const std::wstring& path) {
  const int fd = platform::open_file(platform::current_folder, bytes_of(path).c_str(),
                                     platform::open_read | platform::open_folder);
  EXPECT_GE(fd, 0) << errno;
  return fd;
}

// Umlauts and ß come in code page 850, with the kind, size and date each
// entry has, and each name opens its entry again below the folder.
TEST(FoldersWindowsTest, EntriesInCodePage850WithTheirStatus) {
  const scratch_folder folder;
  folder.write(L"B\u00fccher.htm", "12345");
  folder.write(L"\u00c4rger.txt", "");
  folder.write(L"plain.htm", "abc");
  ASSERT_TRUE(::CreateDirectoryW((folder / L"Gr\u00f6\u00dfe").c_str(), nullptr));
  const int fd = open_folder(folder.path);
  ASSERT_GE(fd, 0);
  const auto found = entries_of(fd);

  struct row {
    std::string name;
    platform::entry_kind kind;
    std::uint64_t size;
  };
  const row rows[] = {
      {"B\x81"
       "cher.htm",
       platform::entry_kind::file, 5},
      {"\x8Erger.txt", platform::entry_kind::file, 0},
      {"plain.htm", platform::entry_kind::file, 3},
      {"Gr\x94\xE1"
       "e",
       platform::entry_kind::folder, 0},
      {".", platform::entry_kind::folder, 0},
      {"..", platform::entry_kind::folder, 0},
  };
  EXPECT_EQ(found.size(), std::size(rows));
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto at = found.find(r.name);
    ASSERT_NE(at, found.end());
    const platform::folder_entry& entry = at->second;
    EXPECT_EQ(entry.kind, r.kind);
    EXPECT_TRUE(entry.status_known);
    EXPECT_FALSE(entry.name_lost);
    EXPECT_FALSE(entry.hidden);
    EXPECT_EQ(entry.size, r.size);
    EXPECT_LE(std::abs(entry.modified - now), 120);
    if (r.name == "." || r.name == "..") continue;
    platform::file_status status;
    EXPECT_EQ(platform::status_at(fd, r.name.c_str(), status, false), 0) << errno;
  }
  // The folder read again from its start gives the same entries.
  EXPECT_EQ(entries_of(fd).size(), found.size());
  platform::close_file(fd);
}

// A name with a character that code page 850 lacks is given by its 8.3
// name where the volume keeps one, which opens the same file; where it keeps
// none, with "?" for each such character and marked as lost.
TEST(FoldersWindowsTest, NameWithoutCodePage850Form) {
  const scratch_folder folder;
  const std::wstring name = L"\u65e5\u672c \U0001F600.htm";  // two ideographs, a face
  folder.write(name, "x");
  const int fd = open_folder(folder.path);
  ASSERT_GE(fd, 0);
  auto found = entries_of(fd);
  ASSERT_EQ(found.size(), 3u);  // ".", ".." and the file
  found.erase(".");
  found.erase("..");
  const platform::folder_entry& entry = found.begin()->second;
  const std::string listed = found.begin()->first;

  wchar_t short_name[MAX_PATH + 1] = {};
  const DWORD length = ::GetShortPathNameW((folder / name).c_str(), short_name, MAX_PATH + 1);
  const std::wstring whole_short(short_name, length);
  const std::wstring short_part = whole_short.substr(whole_short.find_last_of(L'\\') + 1);
  if (length > 0 && short_part != name) {
    EXPECT_FALSE(entry.name_lost);
    EXPECT_EQ(listed, bytes_of(short_part));
    // The 8.3 name reaches the same file as the long one.
    platform::file_status by_short, by_long;
    ASSERT_EQ(platform::status_at(fd, listed.c_str(), by_short, false), 0) << errno;
    const HANDLE file = ::CreateFileW((folder / name).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(::GetFileInformationByHandle(file, &info));
    ::CloseHandle(file);
    EXPECT_EQ(by_short.identity.inode,
              (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
  } else {
    EXPECT_TRUE(entry.name_lost);
    EXPECT_EQ(listed, "?? ?.htm");
    // "?" is no character of a name: the lost name opens nothing.
    platform::file_status status;
    EXPECT_NE(platform::status_at(fd, listed.c_str(), status, false), 0);
  }
  platform::close_file(fd);
}

// A block as a volume without 8.3 names gives it (wine keeps them always):
// each record made here, its name, short name, attributes and reparse tag.
struct record {
  std::wstring name;
  std::wstring short_name;
  DWORD attributes;
  DWORD reparse_tag;
};

std::string block_of(const std::vector<record>& records) {
  std::string block;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const record& r = records[i];
    const std::size_t at = block.size();
    const std::size_t size =
        (offsetof(FILE_ID_BOTH_DIR_INFO, FileName) + r.name.size() * sizeof(WCHAR) + 7) & ~7u;
    block.resize(at + size);
    auto* info = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(block.data() + at);
    info->NextEntryOffset = i + 1 < records.size() ? static_cast<DWORD>(size) : 0;
    info->FileAttributes = r.attributes;
    info->EaSize = r.reparse_tag;
    info->EndOfFile.QuadPart = 7;
    info->LastWriteTime.QuadPart = 116444736000000000LL + 10000000LL * 86400;  // 1970-01-02
    info->FileNameLength = static_cast<DWORD>(r.name.size() * sizeof(WCHAR));
    std::memcpy(info->FileName, r.name.data(), r.name.size() * sizeof(WCHAR));
    info->ShortNameLength = static_cast<CCHAR>(r.short_name.size() * sizeof(WCHAR));
    std::memcpy(info->ShortName, r.short_name.data(), r.short_name.size() * sizeof(WCHAR));
  }
  return block;
}

// Each record as the listing takes it: its name (code page 850, the 8.3
// name, or "?" for what it cannot carry) and its kind (a junction or
// symbolic link is a link, and so is wine's reparse point without a tag,
// a Unix link to a folder; a reparse point of another kind is a file).
TEST(FoldersWindowsTest, RecordsAsTheListingTakesThem) {
  struct row {
    record given;
    std::string name;
    bool lost;
    platform::entry_kind kind;
  };
  const std::vector<row> rows = {
      {{L"\u00dcbel.htm", L"", FILE_ATTRIBUTE_ARCHIVE, 0},
       "\x9A"
       "bel.htm",
       false,
       platform::entry_kind::file},
      {{L"\u65e5 \U0001F600.htm", L"", FILE_ATTRIBUTE_ARCHIVE, 0},
       "? ?.htm",
       true,
       platform::entry_kind::file},
      {{L"\u65e5.htm", L"E5E5~1.HTM", FILE_ATTRIBUTE_ARCHIVE, 0},
       "E5E5~1.HTM",
       false,
       platform::entry_kind::file},
      {{L"Verweis", L"", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
        IO_REPARSE_TAG_MOUNT_POINT},
       "Verweis",
       false,
       platform::entry_kind::link},
      {{L"link.htm", L"", FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK},
       "link.htm",
       false,
       platform::entry_kind::link},
      {{L"unix-link", L"", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0},
       "unix-link",
       false,
       platform::entry_kind::link},
      {{L"dedup.htm", L"", FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_DEDUP},
       "dedup.htm",
       false,
       platform::entry_kind::file},
      {{L"Ordner", L"", FILE_ATTRIBUTE_DIRECTORY, 0},
       "Ordner",
       false,
       platform::entry_kind::folder},
  };
  // A record without a name, first and last, names nothing and is passed over.
  std::vector<record> records = {{L"", L"", FILE_ATTRIBUTE_ARCHIVE, 0}};
  for (const row& r : rows)
    records.push_back(r.given);
  records.push_back({L"", L"", FILE_ATTRIBUTE_ARCHIVE, 0});
  const std::string block = block_of(records);
  EXPECT_EQ(platform::folder_block_entries(block.data(), block.size()), rows.size() + 2);
  std::size_t at = 0;
  platform::folder_entry entry;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(platform::next_folder_entry(block.data(), block.size(), at, entry));
    EXPECT_EQ(std::string(entry.name), r.name);
    EXPECT_EQ(entry.name_lost, r.lost);
    EXPECT_EQ(entry.kind, r.kind);
    EXPECT_TRUE(entry.status_known);
    EXPECT_EQ(entry.modified, 86400);
    EXPECT_EQ(entry.size, r.kind == platform::entry_kind::file ? 7u : 0u);
  }
  EXPECT_FALSE(platform::next_folder_entry(block.data(), block.size(), at, entry));
}

// Names are the system's code page 850 already: no second mapping.
TEST(FoldersWindowsTest, NamesNeedNoMappingToCodePage850) {
  EXPECT_FALSE(platform::name_in_code_page_850("B\x81"
                                               "cher.htm")
                   .has_value());
  EXPECT_FALSE(platform::name_in_code_page_850("\xC3\xA4.htm").has_value());
}

// Hidden and system files say so; the listing leaves them out without /a.
TEST(FoldersWindowsTest, HiddenAttributeIsTold) {
  const scratch_folder folder;
  folder.write(L"versteckt.htm", "");
  ASSERT_TRUE(::SetFileAttributesW((folder / L"versteckt.htm").c_str(), FILE_ATTRIBUTE_HIDDEN));
  const int fd = open_folder(folder.path);
  ASSERT_GE(fd, 0);
  const auto found = entries_of(fd);
  ASSERT_EQ(found.count("versteckt.htm"), 1u);
  EXPECT_TRUE(found.at("versteckt.htm").hidden);
  platform::close_file(fd);
}

// The current folder's name in code page 850, "/" between its parts, and
// a whole path told from one in the current folder.
TEST(FoldersWindowsTest, CurrentFolderName) {
  const scratch_folder folder;
  const std::wstring inner = folder / L"M\u00fcll";
  ASSERT_TRUE(::CreateDirectoryW(inner.c_str(), nullptr));
  wchar_t before[MAX_PATH + 1];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH + 1, before), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(inner.c_str()));
  const auto name = platform::current_folder_name();
  ::SetCurrentDirectoryW(before);
  ASSERT_TRUE(name.has_value());
  std::string expected = bytes_of(folder.path) + "/M\x81ll";
  for (char& c : expected)
    if (c == '\\') c = '/';
  EXPECT_EQ(*name, expected);

  struct row {
    const char* name;
    bool whole;
  };
  for (const row& r : {row{"C:/Seiten", true}, row{"c:x.htm", true}, row{"\\Seiten", true},
                       row{"/Seiten", true}, row{"Seiten/x.htm", false}, row{"", false}}) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(platform::is_whole_path(r.name), r.whole);
  }
  EXPECT_TRUE(platform::system_has_drives());
  EXPECT_FALSE(platform::links_followed());
}

// The clock files are stamped by, and the local calendar of a stamp.
TEST(FoldersWindowsTest, ClockAndCalendar) {
  const platform::file_time now = platform::coarse_clock();
  EXPECT_LE(std::abs(now.seconds - static_cast<std::int64_t>(std::time(nullptr))), 2);
  EXPECT_GE(now.nanoseconds, 0);
  EXPECT_LT(now.nanoseconds, 1000000000);
  std::tm local{};
  ASSERT_TRUE(platform::local_time(now.seconds, local));
  EXPECT_GE(local.tm_year, 120);
}

}  // namespace
