// run_program_test.cpp (Windows) - the test support starts a run as the tests expect it.
//
// The stand-in (tests/win32/stand_in/) writes back what it was given.
#include "support/run_program.h"

#include <windows.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using test_support::run_options;
using test_support::run_program;

namespace {

const std::string stand_in = URLTRAWL_STAND_IN;

run_options showing(const std::string& names, std::map<std::string, std::string> env = {}) {
  run_options options;
  options.env = std::move(env);
  options.env["STAND_IN_SHOW"] = names;
  return options;
}

TEST(RunProgramWindowsTest, WordsComeBackAsTheCRuntimeSplitsThem) {
  const test_support::temp_dir dir;
  const std::vector<std::string> words = {"*.htm",
                                          "/s",
                                          "two words",
                                          "",
                                          "say \"hi\"",
                                          "ends\\",
                                          "a\\\\b",
                                          "back\\\"quote",
                                          "tab\there",
                                          "gr\x81n \x84\x94\xE1",
                                          "\\\\server\\share\\"};
  const auto result = run_program(stand_in, dir.path, words, {});
  std::string expected;
  for (const auto& word : words)
    expected += "[" + word + "]\n";
  // UTF-8 words arrive as their characters; the stand-in writes them in code page 850.
  EXPECT_EQ(run_program(stand_in, dir.path, {"\xC3\x84rger"}, {}).output.substr(0, 8),
            "[\x8Erger]\n");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(result.output.starts_with(expected)) << result.output;
  EXPECT_EQ(result.errors, "done\n");
}

TEST(RunProgramWindowsTest, RunsInTheFolderWithNothingOnStandardInput) {
  const test_support::temp_dir dir;
  // Names are UTF-8 in the tests, as on Linux; the stand-in writes code page 850.
  test_support::write_file(dir.path, "gr\xC3\xBCn\\a.htm", "x");
  const auto result = run_program(stand_in, dir.path + "\\gr\xC3\xBCn", {}, {});
  EXPECT_EQ(result.output, "folder=" + dir.path + "\\gr\x81n\ninput=0\n");
  EXPECT_EQ(test_support::list_dir(dir.path), std::vector<std::string>{"gr\xC3\xBCn"});
  // Bytes that are no UTF-8 are code page 850.
  test_support::write_file(dir.path, "\x84.htm", "x");
  EXPECT_EQ(test_support::read_file(dir.path, "\xC3\xA4.htm"), "x");
}

TEST(RunProgramWindowsTest, ExitCodeIsTheExitStatus) {
  const test_support::temp_dir dir;
  for (const int code : {0, 1, 70, 255, 4242}) {
    run_options options;
    options.env["STAND_IN_EXIT"] = std::to_string(code);
    EXPECT_EQ(run_program(stand_in, dir.path, {}, options).exit_status, code);
  }
}

TEST(RunProgramWindowsTest, EnvironmentIsTheTestsWithTheRunsOwnAndNamesMatchCaseBlind) {
  const test_support::temp_dir dir;
  // Path is given in another case than the system's PATH: it replaces it.
  const auto result = run_program(stand_in, dir.path, {},
                                  showing("PATH;GIVEN;COMSPEC;LC_ALL;SYSTEMROOT;URLTRAWL_COMSPEC",
                                          {{"Path", "C:\\mine"}, {"given", "gr\x81n"}}));
  EXPECT_NE(result.output.find("\nPATH=C:\\mine\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("\nGIVEN=gr\x81n\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("\nCOMSPEC unset\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("\nLC_ALL=C\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("\nSYSTEMROOT=C:\\"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("\nURLTRAWL_COMSPEC unset\n"), std::string::npos) << result.output;
  // The outside command processor of a case is the program's URLTRAWL_COMSPEC.
  const auto outside =
      run_program(stand_in, dir.path, {}, showing("COMSPEC;URLTRAWL_COMSPEC", {{"COMSPEC", "p"}}));
  EXPECT_TRUE(outside.output.ends_with("\nCOMSPEC unset\nURLTRAWL_COMSPEC=p\ninput=0\n"))
      << outside.output;
}

TEST(RunProgramWindowsTest, LockFoldersAreTheRunsOwnAndGoWithIt) {
  const test_support::temp_dir dir;
  const auto result = run_program(stand_in, dir.path, {}, showing("XDG_RUNTIME_DIR;HOME"));
  const auto at = result.output.find("XDG_RUNTIME_DIR=");
  ASSERT_NE(at, std::string::npos) << result.output;
  const auto begin = at + std::string("XDG_RUNTIME_DIR=").size();
  const std::string folder = result.output.substr(begin, result.output.find('\n', at) - begin);
  EXPECT_NE(result.output.find("\nHOME=" + folder + "\n"), std::string::npos) << result.output;
  EXPECT_FALSE(std::filesystem::exists(test_support::path_of(folder))) << folder;
}

TEST(RunProgramWindowsTest, HangingRunIsEndedByTheGuard) {
  const test_support::temp_dir dir;
  run_options options;
  options.env["STAND_IN_SLEEP_MS"] = "60000";
  options.kill_after_ms = 300;
  EXPECT_EQ(run_program(stand_in, dir.path, {}, options).exit_status, 137);
}

TEST(RunProgramWindowsTest, OutputIntoAClosedPipeFails) {
  const test_support::temp_dir dir;
  run_options options;
  options.stdout_closed_pipe = true;
  const auto result = run_program(stand_in, dir.path, {"x"}, options);
  EXPECT_TRUE(result.exit_status == ERROR_NO_DATA || result.exit_status == ERROR_BROKEN_PIPE)
      << result.exit_status;
}

TEST(RunProgramWindowsTest, OutputIntoAGivenFile) {
  const test_support::temp_dir dir;
  run_options options;
  options.stdout_path = dir.path + "\\out.txt";
  const auto result = run_program(stand_in, dir.path, {"x"}, options);
  EXPECT_EQ(result.output, "<missing>");
  EXPECT_TRUE(test_support::read_file(dir.path, "out.txt").starts_with("[x]\n"));
}

TEST(RunProgramWindowsTest, WhatWindowsCannotHaveIsNamedAndNotRun) {
  std::vector<run_options> rows(8);
  rows[0].as_nobody = true;
  rows[1].file_size_limit = 10;
  rows[2].descriptor_limit = 10;
  rows[3].signal_after_ms = 10;
  rows[4].closed = {1};
  rows[5].stdout_unread_pipe = true;
  rows[6].stdout_path = "/dev/full";
  rows[7].env["LD_PRELOAD"] = "fail_writes.so";
  const test_support::temp_dir dir;
  for (const auto& options : rows) {
    EXPECT_NE(test_support::unsupported_here(options), "");
    EXPECT_NONFATAL_FAILURE(run_program(stand_in, dir.path, {}, options), "cannot have");
  }
  EXPECT_EQ(test_support::unsupported_here(showing("PATH")), "");
}

}  // namespace

namespace {

// Plants `link` in `folder` as a link to the folder `target` (relative to
// `folder`): a symbolic link of Windows's own, or under wine a Unix link
// made by ln. False where neither can be made.
bool plant_folder_link(const std::string& folder, const std::string& link,
                       const std::string& target) {
  const std::wstring at = test_support::path_of(folder + "\\" + link).native();
  std::wstring windows_target = test_support::path_of(target).native();
  for (wchar_t& c : windows_target)
    if (c == L'/') c = L'\\';
  const auto is_link = [&] {
    const DWORD attributes = ::GetFileAttributesW(at.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  };
  // Wine's CreateSymbolicLinkW says yes and makes nothing.
  if (::CreateSymbolicLinkW(
          at.c_str(), windows_target.c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      is_link())
    return true;
  const wchar_t* ln = L"Z:\\bin\\ln";
  if (::GetFileAttributesW(ln) == INVALID_FILE_ATTRIBUTES) return false;
  std::wstring command = std::wstring(ln) + L" -s " + test_support::path_of(target).native() +
                         L" " + test_support::path_of(link).native();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(ln, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        test_support::path_of(folder).c_str(), &startup, &process))
    return false;
  ::WaitForSingleObject(process.hProcess, 10000);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  // The wait of a Unix program's end is not to be trusted under wine.
  for (int tries = 0; tries < 100 && !is_link(); ++tries)
    ::Sleep(10);
  return is_link();
}

// A temporary folder goes without following a link in it: the folder that
// the link leads to, outside, keeps what it holds. (The remove_all of
// mingw-w64 emptied it.)
TEST(RunProgramWindowsTest, TemporaryFolderGoesWithoutFollowingItsLinks) {
  const test_support::temp_dir outside;
  test_support::write_file(outside.path, "keep.txt", "kept");
  {
    const test_support::temp_dir dir;
    test_support::write_file(dir.path, "sub\\a.txt", "a");
    const std::string outside_name =
        test_support::bytes_of(test_support::path_of(outside.path).filename());
    if (!plant_folder_link(dir.path + "\\sub", "link", "../../" + outside_name))
      GTEST_SKIP() << "no links can be planted here";
    ASSERT_EQ(test_support::read_file(dir.path, "sub\\link\\keep.txt"), "kept");
  }
  EXPECT_EQ(test_support::read_file(outside.path, "keep.txt"), "kept");
  EXPECT_EQ(test_support::list_dir(outside.path), std::vector<std::string>{"keep.txt"});
}

}  // namespace
