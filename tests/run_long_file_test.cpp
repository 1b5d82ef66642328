// run_long_file_test.cpp - whole runs over a working copy long enough to be scanned in parts.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/run_program.h"

using namespace test_support;

namespace {

// A page of about 10 MiB with URLs of every kind throughout, so that parts
// begin and end within URLs, schemes and embedded schemes; `urls` gets the
// URLs a scan finds in it, in order.
std::string long_page(std::vector<std::string>& urls) {
  std::string page;
  for (int i = 0; page.size() < (10u << 20); ++i) {
    const std::string n = std::to_string(i);
    page += "<p>text " + std::string(static_cast<std::size_t>(i % 97), 'x') +
            " <a href=\"http://h" + n + ".example/p" + n + "\">here</a>, see www.W" + n +
            ".example/q, or ftp://f" + n + "/http://g" + n + " (https://s" + n +
            ".example/a?b=c&d=e)\r\n";
    for (const std::string& url :
         {"http://h" + n + ".example/p" + n, "www.W" + n + ".example/q", "ftp://f" + n + "/http",
          "http://g" + n, "https://s" + n + ".example/a?b=c&d=e"})
      urls.push_back(url);
  }
  return page;
}

std::string lines_of(const std::vector<std::string>& urls) {
  std::string lines;
  for (const std::string& url : urls)
    lines += url + "\r\n";
  return lines;
}

// Returns the run-time error report at the end of `output`, from its message on.
std::string report_of(const std::string& output) {
  const auto at = output.rfind("\r\n", output.rfind(" in Zeile "));
  return at == std::string::npos ? "" : output.substr(at + 2);
}

// A URL that outgrows the longest text at the end of a long file raises 5
// at its byte, after every URL before it was written to the dump in file
// order, with the same report as in a short file.
TEST(RunLongFileTest, ErrorAfterEveryUrlBeforeIt) {
  std::vector<std::string> urls;
  const std::string endless = "www." + std::string(40000, 'a');
  temp_dir dir;
  write_file(dir.path, "long.htm", long_page(urls) + endless);
  const auto result = run_urltrawl(dir.path, {"long.htm"});
  temp_dir short_dir;
  write_file(short_dir.path, "short.htm", endless);
  const auto short_result = run_urltrawl(short_dir.path, {"short.htm"});

  EXPECT_EQ(result.exit_status, 5);
  EXPECT_EQ(read_file(dir.path, "URLTRAWL.dum"), lines_of(urls));
  EXPECT_NE(result.output.find("Datei: long.htm"), std::string::npos);
  EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '*'),
            static_cast<long>(urls.size()));
  EXPECT_EQ(short_result.exit_status, 5);
  EXPECT_NE(report_of(result.output), "");
  EXPECT_EQ(report_of(result.output), report_of(short_result.output));
}

// A whole run over a long file counts every URL and writes every distinct one.
TEST(RunLongFileTest, WholeRunCountsEveryUrl) {
  std::vector<std::string> urls;
  temp_dir dir;
  write_file(dir.path, "long.htm", long_page(urls));
  const auto result = run_urltrawl(dir.path, {"long.htm"});
  EXPECT_EQ(result.exit_status, 0);
  const std::string total = "Insgesamt " + std::to_string(urls.size()) + "  URls. \r\n";
  EXPECT_NE(result.output.find(total), std::string::npos);
  // Every URL is distinct by its key but for ftp://fN/http beside http://gN: none.
  const std::string result_line =
      " " + std::to_string(urls.size()) + "  URLs, also 0 doppelte URLs ignoriert.\r\n";
  EXPECT_TRUE(result.output.ends_with(result_line));
}

// A break while a long file is scanned ends the run with the URLs written
// so far: a beginning of the file's URLs, one star on the console for each.
TEST(RunLongFileTest, BreakKeepsTheUrlsWrittenSoFar) {
  std::vector<std::string> urls;
  temp_dir dir;
  write_file(dir.path, "long.htm", long_page(urls));
  run_options options;
  options.signal_after = "Datei: long.htm*";
  options.signal_number = SIGINT;
  if (const auto why = unsupported_here(options); !why.empty()) GTEST_SKIP() << why;
  const auto result = run_urltrawl(dir.path, {"long.htm"}, options);
  EXPECT_EQ(result.exit_status, 130);
  EXPECT_TRUE(result.output.ends_with("*Unterbrochen*"));
  const std::string dump = read_file(dir.path, "URLTRAWL.dum");
  const std::string all = lines_of(urls);
  EXPECT_EQ(all.substr(0, dump.size()), dump);
  EXPECT_TRUE(dump.empty() || dump.ends_with("\r\n"));
  const long written = std::count(dump.begin(), dump.end(), '\n');
  const long stars = std::count(result.output.begin(), result.output.end(), '*') - 2;
  EXPECT_EQ(stars, written);
}

// The working copy of a long file is made beside its scan; a write to it
// that fails where no check before could foresee it (the disk filled
// meanwhile) says so as the copy says it, leaves the working copy empty and
// ends the run with exit status 1. Made before the scan, the copy fails the
// same way, and the scan then finds nothing.
TEST(RunLongFileTest, WorkingCopyThatCannotBeWrittenBesideTheScan) {
  if (under_address_sanitizer)
    GTEST_SKIP() << "a preloaded library would load before the sanitizer";
  std::vector<std::string> urls;
  const std::string bytes = long_page(urls);
  for (const bool copy_first : {false, true}) {
    SCOPED_TRACE(copy_first ? "copied before the scan" : "copied beside the scan");
    temp_dir dir;
    write_file(dir.path, "long.htm", bytes);
    run_options options;
    options.env = {{"LD_PRELOAD", URLTRAWL_FAIL_WRITES_LIBRARY},
                   {"URLTRAWL_FAIL_WRITES_TO", "URLTRAWL.inp"},
                   {"URLTRAWL_FAIL_WRITES_FROM", "1"}};
    if (copy_first) options.env["URLTRAWL_COPY_EVERY_FILE"] = "1";
    if (const auto why = unsupported_here(options); !why.empty()) GTEST_SKIP() << why;
    const auto result = run_urltrawl(dir.path, {"long.htm"}, options);
    EXPECT_EQ(result.exit_status, 1) << result.output << result.errors;
    EXPECT_EQ(result.errors,
              "Datei kann nicht kopiert werden: .\\long.htm (Datentr\x84ger voll)\r\n");
    EXPECT_EQ(read_file(dir.path, "URLTRAWL.inp"), "");
    const std::size_t found = copy_first ? 0 : urls.size();
    EXPECT_NE(result.output.find("Insgesamt " + std::to_string(found) + "  URls. \r\n"),
              std::string::npos);
  }
}

// A break while the working copy is still made beside the scan stops the
// copy, as a break stops a copy: the run ends at once, the working copy is
// left empty and the copy says why. Each write to it here takes 300 ms.
TEST(RunLongFileTest, BreakStopsTheCopyMadeBesideTheScan) {
  if (under_address_sanitizer)
    GTEST_SKIP() << "a preloaded library would load before the sanitizer";
  std::vector<std::string> urls;
  const std::string page = long_page(urls);
  temp_dir dir;
  write_file(dir.path, "long.htm", page + page);  // two pieces of the copy
  run_options options;
  options.env = {{"LD_PRELOAD", URLTRAWL_FAIL_WRITES_LIBRARY},
                 {"URLTRAWL_FAIL_WRITES_TO", "URLTRAWL.inp"},
                 {"URLTRAWL_FAIL_WRITES_FROM", "1"},
                 {"URLTRAWL_SLOW_WRITES_MS", "300"}};
  options.signal_after = "Datei: long.htm";
  options.signal_number = SIGINT;
  options.kill_after_ms = 20000;
  if (const auto why = unsupported_here(options); !why.empty()) GTEST_SKIP() << why;
  const auto result = run_urltrawl(dir.path, {"long.htm"}, options);
  EXPECT_EQ(result.exit_status, 130) << result.output << result.errors;
  EXPECT_TRUE(result.output.ends_with("*Unterbrochen*"));
  EXPECT_EQ(result.errors,
            "Datei kann nicht kopiert werden: .\\long.htm (Kopieren abgebrochen)\r\n");
  EXPECT_EQ(read_file(dir.path, "URLTRAWL.inp"), "");
}

}  // namespace
