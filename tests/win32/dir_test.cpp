// dir_test.cpp (Windows) - dir and copy on names of the system's UTF-16: code page 850, 8.3 names.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "shell/shell.h"
#include "win32/junction.h"
#include "win32/scratch_folder.h"

namespace {

using test_support::make_junction;
using win32_test::current_scratch_folder;

void write(const std::wstring& name, const std::string& bytes) {
  const HANDLE file = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << ::GetLastError();
  DWORD written = 0;
  ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(file);
}

std::string read(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The name column of every entry line of a listing, in order.
std::string names_of(const std::string& listing) {
  std::string names;
  std::size_t at = 0;
  while (at < listing.size()) {
    const std::size_t end = listing.find("\r\n", at);
    const std::string line = listing.substr(at, end - at);
    at = end == std::string::npos ? listing.size() : end + 2;
    if (line.size() > 44 && line[40] == ':')
      names += line.substr(44) + "|";
    else if (line.rfind(" Verzeichnis von ", 0) == 0)
      names += "[" + line.substr(17) + "]";
  }
  return names;
}

// Umlauts and ß are listed in code page 850 and copied under that name; a
// name without a code page 850 form is listed by the 8.3 name the volume
// keeps (wine keeps one for every long name), and copied under it; /s walks
// into a folder whose name holds an umlaut.
TEST(DirWindowsTest, NamesOfTheSystemInCodePage850) {
  const current_scratch_folder folder;
  write(L"B\u00fccher.htm",
        "http://b\x81"
        "cher.example/\r\n");
  write(L"plain.htm", "x");
  write(L"\u65e5\u672c.htm", "www.nihon.example/\r\n");
  ASSERT_TRUE(::CreateDirectoryW(L"Gr\u00f6\u00dfe", nullptr));
  write(L"Gr\u00f6\u00dfe\\\u00c4rger.htm", "y");

  ASSERT_EQ(shell::run_builtin_command("dir *.htm /s > liste.txt"), 0);
  const std::string listing = read("liste.txt");
  wchar_t short_name[MAX_PATH + 1] = {};
  ASSERT_GT(::GetShortPathNameW(L"\u65e5\u672c.htm", short_name, MAX_PATH + 1), 0u);
  const std::wstring wide_short(short_name);
  const std::string short_bytes(wide_short.begin(), wide_short.end());
  // The 8.3 name takes its place in the listing's order (letters and
  // digits folded, "_" before the letters).
  std::string folded_short = short_bytes;
  for (char& c : folded_short)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  const std::string others =
      "B\x81"
      "cher.htm|plain.htm|";
  const std::string files = folded_short <
                                    "b\x81"
                                    "cher.htm"
                                ? short_bytes + "|" + others
                            : folded_short < "plain.htm" ? "B\x81"
                                                           "cher.htm|" +
                                                               short_bytes + "|plain.htm|"
                                                         : others + short_bytes + "|";
  EXPECT_EQ(names_of(listing), "[.]" + files +
                                   "[Gr\x94\xE1"
                                   "e]\x8Erger.htm|")
      << listing;

  ASSERT_EQ(shell::run_builtin_command("copy .\\b\x81"
                                       "cher.htm urltrawl.dum > nul"),
            0);
  EXPECT_EQ(read("urltrawl.dum"),
            "http://b\x81"
            "cher.example/\r\n");
  ASSERT_EQ(shell::run_builtin_command("copy .\\" + short_bytes + " urltrawl.dum > nul"), 0);
  EXPECT_EQ(read("urltrawl.dum"), "www.nihon.example/\r\n");
  ASSERT_EQ(shell::run_builtin_command("copy .\\gr\x94\xE1"
                                       "e\\\x8Erger.htm urltrawl.dum > nul"),
            0);
  EXPECT_EQ(read("urltrawl.dum"), "y");
}

// A junction is listed as itself and never walked into or followed: not
// by /s, and not when a listed folder is swapped for one after the listing
// (the copy is refused).
TEST(DirWindowsTest, JunctionsAreNotFollowed) {
  const current_scratch_folder folder;
  ASSERT_TRUE(::CreateDirectoryW(L"Ziel", nullptr));
  write(L"Ziel\\geheim.htm", "www.geheim.example/\r\n");
  ASSERT_TRUE(::CreateDirectoryW(L"Seiten", nullptr));
  write(L"Seiten\\geheim.htm", "www.seiten.example/\r\n");
  // Wine has no junctions (ERROR_NOT_SUPPORTED), and its symbolic links to
  // folders open as nothing at all: this case is Windows's own to run.
  if (!make_junction(folder.path + L"\\Verweis", folder.path + L"\\Ziel"))
    GTEST_SKIP() << "no junctions here: " << ::GetLastError();

  ASSERT_EQ(shell::run_builtin_command("dir *.htm /s > liste.txt"), 0);
  EXPECT_EQ(names_of(read("liste.txt")), "[Seiten]geheim.htm|[Ziel]geheim.htm|");

  ASSERT_EQ(shell::run_builtin_command("dir Seiten\\*.htm > liste.txt"), 0);
  ASSERT_TRUE(::MoveFileW(L"Seiten", L"Seiten.alt"));
  ASSERT_TRUE(make_junction(folder.path + L"\\Seiten", folder.path + L"\\Ziel"));
  EXPECT_EQ(shell::run_builtin_command("copy Seiten\\geheim.htm urltrawl.dum > nul"), 1);
  EXPECT_EQ(read("urltrawl.dum"), "");
}

// Drive letters mean what they say: a drive's root, and the current folder
// of a drive.
TEST(DirWindowsTest, Drives) {
  const current_scratch_folder folder;
  write(L"Seite.htm", "x");
  // Wine's C:\ holds folders only: "no file found" says so, with status 1.
  shell::run_builtin_command("dir C:\\* > liste.txt");
  std::string listing = read("liste.txt");
  for (char& c : listing)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  EXPECT_NE(listing.find(" verzeichnis von c:"), std::string::npos) << listing;
  EXPECT_NE(listing.find("<dir>        "), std::string::npos) << listing;
  EXPECT_NE(listing.find(" windows\r\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("seite.htm"), std::string::npos) << listing;

  ASSERT_EQ(shell::run_builtin_command("dir c:*.htm > liste.txt"), 0);
  EXPECT_EQ(names_of(read("liste.txt")), "[c:]Seite.htm|");
}

}  // namespace
