// run_windows_test.cpp (Windows) - whole runs of urltrawl.exe in a folder of pages that others
// share: its work files held open, read-only or planted as links, names and command lines
// outside code page 850, drive letters and backslashes in the pattern.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "win32/junction.h"

using namespace test_support;

namespace {

const std::string page = "see www.page.example/ here\r\n";
const std::string group_of_page =
    "[CaptorGroup]\r\nwww.page.example/=www.page.example/\r\n";

std::wstring wide(const std::string& path) {
  return path_of(path).native();
}

// The work files a run makes or replaces, each with the start of the line on
// standard error that names it when it is refused.
const struct work_file_row {
  const char* name;
  const char* line;
} work_files[] = {
    {"urltrawl.cgp", "Arbeitsdatei kann nicht verwendet werden: urltrawl.cgp"},
    {"StartHtm.Bat", "Arbeitsdatei kann nicht verwendet werden: StartHtm.Bat"},
    {"URLTRAWL.DIR", "Arbeitsdatei kann nicht verwendet werden: URLTRAWL.DIR"},
    {"urltrawl.dum", "Arbeitsdatei kann nicht verwendet werden: urltrawl.dum"},
    {"URLTRAWL.OUT", "Arbeitsdatei kann nicht verwendet werden: URLTRAWL.OUT"},
    {"urltrawl.inp", "Zieldatei kann nicht angelegt werden: URLTRAWL.inp"},
};

// Another program holds a work file open without sharing it (an editor, a
// browser reading the group file): the run ends with 70 and names the file;
// a page held so is not read ("(0)"), and the run goes on without it.
TEST(RunWindowsTest, FilesHeldOpenWithoutSharing) {
  for (const auto& row : work_files) {
    SCOPED_TRACE(row.name);
    const temp_dir dir;
    write_file(dir.path, "a.htm", page);
    write_file(dir.path, row.name, "kept\r\n");
    const HANDLE held = ::CreateFileW(wide(dir.path + "\\" + row.name).c_str(),
                                      GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << ::GetLastError();
    const auto result = run_urltrawl(dir.path, {"a.htm"});
    ::CloseHandle(held);
    EXPECT_EQ(result.exit_status, 70) << result.output << result.errors;
    EXPECT_EQ(reported_message(result.output), "Zugriff nicht gestattet");
    EXPECT_NE(result.errors.find(row.line), std::string::npos) << result.errors;
    EXPECT_EQ(read_file(dir.path, row.name), "kept\r\n");
  }
  const temp_dir dir;
  write_file(dir.path, "a.htm", page);
  write_file(dir.path, "b.htm", "www.held.example/\r\n");
  const HANDLE held =
      ::CreateFileW(wide(dir.path + "\\b.htm").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << ::GetLastError();
  const auto result = run_urltrawl(dir.path, {"*.htm"});
  ::CloseHandle(held);
  EXPECT_EQ(result.exit_status, 1) << result.errors;
  EXPECT_NE(result.output.find("Datei: b.htm (0)\r\n"), std::string::npos) << result.output;
  EXPECT_NE(result.errors.find("Datei kann nicht kopiert werden: .\\b.htm"), std::string::npos)
      << result.errors;
  EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"), group_of_page);
}

// A work file the user made read-only is the user's word that it stays: 75,
// and the file is kept as it was.
TEST(RunWindowsTest, ReadOnlyWorkFilesAreRefusedAndKept) {
  for (const auto& row : work_files) {
    SCOPED_TRACE(row.name);
    const temp_dir dir;
    write_file(dir.path, "a.htm", page);
    write_file(dir.path, row.name, "kept\r\n");
    ASSERT_TRUE(::SetFileAttributesW(wide(dir.path + "\\" + row.name).c_str(),
                                     FILE_ATTRIBUTE_READONLY));
    const auto result = run_urltrawl(dir.path, {"a.htm"});
    EXPECT_EQ(result.exit_status, 75) << result.output << result.errors;
    EXPECT_EQ(reported_message(result.output), "Pfad-/Datei-Zugriffsfehler");
    EXPECT_NE(result.errors.find(std::string(row.line) + " (schreibgesch\x81tzt"),
              std::string::npos)
        << result.errors;
    EXPECT_EQ(read_file(dir.path, row.name), "kept\r\n");
  }
}

// How a link reached the folder: a symbolic link or junction of Windows's
// own (a reparse point, which the run removes as itself), one of the Unix
// file system under wine (which wine opens as what it leads to), or none.
enum class planted { reparse_point, unix_link, none };

// Plants `name` in `folder` as a link to `target` (relative to the folder).
planted plant_link(const std::string& folder, const std::string& name, const std::string& target,
                   bool to_a_folder) {
  const std::wstring link = wide(folder + "\\" + name);
  std::wstring windows_target = wide(target);
  for (wchar_t& c : windows_target)
    if (c == L'/') c = L'\\';
  const DWORD flags = (to_a_folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  const auto is_reparse_point = [&] {
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  };
  // Wine's CreateSymbolicLinkW says yes and makes nothing; a junction,
  // which any user may make, it refuses (its folder is left, empty).
  if (::CreateSymbolicLinkW(link.c_str(), windows_target.c_str(), flags) && is_reparse_point())
    return planted::reparse_point;
  if (to_a_folder) {
    const std::wstring whole_target = wide(folder) + L"\\" + windows_target;
    wchar_t full[MAX_PATH + 1];
    const DWORD length = ::GetFullPathNameW(whole_target.c_str(), MAX_PATH + 1, full, nullptr);
    if (length > 0 && length <= MAX_PATH && make_junction(link, full) && is_reparse_point())
      return planted::reparse_point;
    ::RemoveDirectoryW(link.c_str());
  }
  // Under wine a Unix program starts as any other: ln plants the link.
  const wchar_t* ln = L"Z:\\bin\\ln";
  if (::GetFileAttributesW(ln) == INVALID_FILE_ATTRIBUTES) return planted::none;
  std::wstring command = std::wstring(ln) + L" -s " + wide(target) + L" " + wide(name);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(ln, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        wide(folder).c_str(), &startup, &process))
    return planted::none;
  ::WaitForSingleObject(process.hProcess, 10000);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  // The wait of a Unix program's end is not to be trusted under wine.
  for (int tries = 0; tries < 100; ++tries) {
    const std::vector<std::string> names = list_dir(folder);
    if (std::find(names.begin(), names.end(), name) != names.end()) return planted::unix_link;
    ::Sleep(10);
  }
  return planted::none;
}

// Another user plants a link under a work file's name, to a file or folder
// of the victim's outside the run's folder: nothing is followed. A link or
// junction of Windows is replaced by the run's own file; a link that wine shows as the
// file it leads to cannot be told from that file, and the run refuses it
// (75) rather than delete or rename what it leads to. Before, the run under
// wine deleted the victim's file and ended with 53.
TEST(RunWindowsTest, LinksPlantedAsWorkFilesLeadNowhere) {
  for (const bool to_a_folder : {false, true}) {
    for (const auto& row : work_files) {
      SCOPED_TRACE(std::string(row.name) + (to_a_folder ? " to a folder" : " to a file"));
      const temp_dir dir;
      write_file(dir.path, "victim.txt", "precious\r\n");
      write_file(dir.path, "victim\\notes.txt", "precious\r\n");
      const std::string run = dir.path + "\\run";
      write_file(run, "a.htm", page);
      const planted how =
          plant_link(run, row.name, to_a_folder ? "../victim" : "../victim.txt", to_a_folder);
      if (how == planted::none) GTEST_SKIP() << "no links can be planted here";
      const auto result = run_urltrawl(run, {"a.htm"});
      EXPECT_EQ(read_file(dir.path, "victim.txt"), "precious\r\n");
      EXPECT_EQ(read_file(dir.path, "victim\\notes.txt"), "precious\r\n");
      EXPECT_EQ(list_dir(dir.path + "\\victim"), std::vector<std::string>{"notes.txt"});
      EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"run", "victim", "victim.txt"}));
      if (how == planted::reparse_point) {
        EXPECT_EQ(result.exit_status, 0) << result.output << result.errors;
        EXPECT_EQ(read_file(run, "urltrawl.cgp"), group_of_page);
        continue;
      }
      EXPECT_EQ(result.exit_status, 75) << result.output << result.errors;
      EXPECT_NE(result.errors.find(row.line), std::string::npos) << result.errors;
    }
  }
}

// A folder the listing named is swapped for a link to a folder of the
// victim's after the listing: the run reads nothing through it, whether /s
// walked into it or the pattern names it or a folder below it.
TEST(RunWindowsTest, ListedFolderSwappedForALink) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"*.htm", "/s"}, std::vector<std::string>{"sub\\*.htm"},
        std::vector<std::string>{"sub\\deeper\\*.htm"}}) {
    SCOPED_TRACE(args.front());
    const temp_dir dir;
    write_file(dir.path, "victim\\c.htm", "www.secret.example/\r\n");
    write_file(dir.path, "victim\\deeper\\c.htm", "www.secret.example/\r\n");
    const std::string run = dir.path + "\\run";
    write_file(run, "a.htm", page);
    write_file(run, "sub\\c.htm", "www.c.example/\r\n");
    write_file(run, "sub\\deeper\\c.htm", "www.c.example/\r\n");
    planted how = planted::none;
    run_options options;
    options.after_listing = [&] {
      ASSERT_TRUE(::MoveFileW(wide(run + "\\sub").c_str(), wide(run + "\\sub.old").c_str()));
      how = plant_link(run, "sub", "../victim", true);
    };
    const auto result = run_urltrawl(run, args, options);
    if (how == planted::none) GTEST_SKIP() << "no links can be planted here";
    EXPECT_EQ(result.exit_status, 1) << result.output << result.errors;
    EXPECT_NE(result.output.find("Datei: c.htm (0)\r\n"), std::string::npos) << result.output;
    EXPECT_NE(result.errors.find("(der Ordner ist nicht mehr der aufgelistete)"),
              std::string::npos)
        << result.errors;
    for (const char* name : {"urltrawl.cgp", "URLTRAWL.inp", "URLTRAWL.dir", "starthtm.bat"})
      EXPECT_EQ(read_file(run, name).find("secret"), std::string::npos) << name;
  }
}

// A listed page swapped for a symbolic link to a page of the victim's after
// the listing: what the link leads to is not read (Windows's own links).
TEST(RunWindowsTest, ListedPageSwappedForALink) {
  const temp_dir dir;
  write_file(dir.path, "victim.htm", "www.secret.example/\r\n");
  const std::string run = dir.path + "\\run";
  write_file(run, "a.htm", page);
  write_file(run, "b.htm", "www.b.example/\r\n");
  planted how = planted::none;
  run_options options;
  options.after_listing = [&] {
    ASSERT_TRUE(::DeleteFileW(wide(run + "\\b.htm").c_str()));
    how = plant_link(run, "b.htm", "../victim.htm", false);
  };
  const auto result = run_urltrawl(run, {"*.htm"}, options);
  if (how == planted::none) GTEST_SKIP() << "no links can be planted here";
  if (how == planted::unix_link)
    GTEST_SKIP() << "wine opens a Unix link to a file as that file, which cannot be told from "
                    "the page itself without asking each page's whole path";
  EXPECT_EQ(result.exit_status, 1) << result.output << result.errors;
  EXPECT_NE(result.output.find("Datei: b.htm (0)\r\n"), std::string::npos) << result.output;
  EXPECT_NE(result.errors.find("b.htm (ein Verweis)"), std::string::npos) << result.errors;
  for (const char* name : {"urltrawl.cgp", "URLTRAWL.inp", "URLTRAWL.dir", "starthtm.bat"})
    EXPECT_EQ(read_file(run, name).find("secret"), std::string::npos) << name;
}

// Links among the pages, to a folder or a file of the victim's outside the
// folder: /s walks into no linked folder, and a linked file is read only
// where the system cannot tell it from a file (a Unix link to a file under
// wine). Before, the run under wine walked into a Unix link to a folder,
// which wine marks as a reparse point without a tag, and put the victim's
// URL into the results.
TEST(RunWindowsTest, LinksAmongThePagesAreNotWalkedInto) {
  const temp_dir dir;
  write_file(dir.path, "victim\\s.htm", "www.secret.example/\r\n");
  const std::string run = dir.path + "\\run";
  write_file(run, "a.htm", page);
  const planted folder_link = plant_link(run, "linked", "../victim", true);
  if (folder_link == planted::none) GTEST_SKIP() << "no links can be planted here";
  const planted file_link = plant_link(run, "link.htm", "../victim/s.htm", false);
  const auto result = run_urltrawl(run, {"*.htm", "/s"});
  EXPECT_EQ(result.output.find("Datei: s.htm"), std::string::npos) << result.output;
  EXPECT_EQ(read_file(run, "URLTRAWL.dir").find("Verzeichnis von linked"), std::string::npos);
  if (file_link == planted::reparse_point) {
    EXPECT_EQ(result.exit_status, 1) << result.output << result.errors;
    EXPECT_NE(result.errors.find("link.htm (ein Verweis)"), std::string::npos) << result.errors;
    for (const char* name : {"urltrawl.cgp", "URLTRAWL.inp", "URLTRAWL.dir", "starthtm.bat"})
      EXPECT_EQ(read_file(run, name).find("secret"), std::string::npos) << name;
  } else {
    // Wine opens the file that a Unix link leads to as the link's own.
    EXPECT_EQ(result.exit_status, 0) << result.output << result.errors;
    EXPECT_EQ(read_file(run, "urltrawl.cgp"),
              "[CaptorGroup]\r\nwww.page.example/=www.page.example/\r\n"
              "www.secret.example/=www.secret.example/\r\n");
  }
}

// A command line with a character that code page 850 has not is refused in
// German, with the character named, before anything is made.
TEST(RunWindowsTest, CommandLineOutsideCodePage850IsRefused) {
  const struct {
    const char* word;
    const char* character;
  } rows[] = {
      {"\xE6\x97\xA5\xE6\x9C\xAC*.htm", "U+65E5"},  // two ideographs
      {"\xCE\xA9.htm", "U+03A9"},                   // Omega
      {"preis\xE2\x82\xAC.htm", "U+20AC"},          // the euro sign
      {"a.htm /s \xF0\x9F\x98\x80", "U+D83D"},      // a face, two UTF-16 units
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.character);
    const temp_dir dir;
    write_file(dir.path, "a.htm", page);
    const auto result = run_urltrawl(dir.path, {row.word});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.errors.find(std::string("die Befehlszeile enth\x84lt das Zeichen ") +
                                 row.character + ", das die Codepage 850 nicht kennt"),
              std::string::npos)
        << result.errors;
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.htm"});
  }
}

// Drive letters and backslashes mean what they say: a whole path with its
// drive, a path from the drive's root, a drive's current folder, the folder
// above, forward slashes, any letter case.
TEST(RunWindowsTest, PatternsWithDrivesAndBackslashes) {
  const temp_dir dir;
  write_file(dir.path, "pages\\one.htm", "www.one.example/\r\n");
  write_file(dir.path, "pages\\two.htm", "www.two.example/\r\n");
  write_file(dir.path, "pages\\skip.txt", "www.skip.example/\r\n");
  const std::string run = dir.path + "\\run";
  write_file(run, "here.txt", "x");
  ASSERT_EQ(dir.path[1], ':') << dir.path;
  const std::string drive = dir.path.substr(0, 2);
  const std::string from_root = dir.path.substr(2);
  const std::string both =
      "[CaptorGroup]\r\nwww.one.example/=www.one.example/\r\nwww.two.example/=www.two.example/\r\n";
  const struct {
    std::string pattern;
    std::string group;
  } rows[] = {
      {dir.path + "\\pages\\*.htm", both},
      {"..\\pages\\*.htm", both},
      {from_root + "\\pages\\*.htm", both},
      {drive + "..\\pages\\*.htm", both},
      {"../pages/*.htm", both},
      {"..\\PAGES\\ONE.HTM", "[CaptorGroup]\r\nwww.one.example/=www.one.example/\r\n"},
      {"..\\pages\\",
       "[CaptorGroup]\r\nwww.one.example/=www.one.example/\r\nwww.skip.example/=www.skip.example/"
       "\r\nwww.two.example/=www.two.example/\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    const auto result = run_urltrawl(run, {row.pattern});
    EXPECT_EQ(result.exit_status, 0) << result.output << result.errors;
    std::string group = read_file(run, "urltrawl.cgp");
    EXPECT_EQ(group, row.group) << result.output;
  }
}

// Names with umlauts are listed and scanned in code page 850; a name that
// code page 850 cannot carry by its 8.3 name; a page in a folder whose path
// is longer than MAX_PATH is reached by /s.
TEST(RunWindowsTest, NamesOutsideCodePage850AndLongPaths) {
  const temp_dir dir;
  write_file(dir.path, "gr\xC3\xBCn.htm", "www.gruen.example/\r\n");
  write_file(dir.path, "\xE6\x97\xA5\xE6\x9C\xAC.htm", "www.nihon.example/\r\n");
  write_file(dir.path, "preis\xE2\x82\xAC.htm", "www.euro.example/\r\n");
  std::string deep = "tief";
  while (dir.path.size() + deep.size() < MAX_PATH + 40)
    deep += "\\ein-ordner-mit-langem-namen";
  write_file(dir.path, deep + "\\seite.htm", "www.deep.example/\r\n");
  const auto result = run_urltrawl(dir.path, {"*.htm", "/s"});
  EXPECT_EQ(result.exit_status, 0) << result.output << result.errors;
  EXPECT_EQ(read_file(dir.path, "urltrawl.cgp"),
            "[CaptorGroup]\r\nwww.deep.example/=www.deep.example/\r\n"
            "www.euro.example/=www.euro.example/\r\nwww.gruen.example/=www.gruen.example/\r\n"
            "www.nihon.example/=www.nihon.example/\r\n");
  EXPECT_NE(result.output.find("Datei: gr\x81n.htm* (1)\r\n"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("Datei: seite.htm* (1)\r\n"), std::string::npos) << result.output;
  for (const char* name : {"\xE6\x97\xA5\xE6\x9C\xAC.htm", "preis\xE2\x82\xAC.htm"}) {
    wchar_t short_name[MAX_PATH + 1] = {};
    const std::wstring whole = wide(dir.path + "\\" + name);
    ASSERT_GT(::GetShortPathNameW(whole.c_str(), short_name, MAX_PATH + 1), 0u);
    std::wstring last(short_name);
    last = last.substr(last.find_last_of(L'\\') + 1);
    std::string listed;
    for (const wchar_t c : last)
      listed += static_cast<char>(c >= L'A' && c <= L'Z' ? c + 32 : c);
    EXPECT_NE(result.output.find("Datei: " + listed + "* (1)\r\n"), std::string::npos)
        << listed << "\n"
        << result.output;
  }
}

}  // namespace
