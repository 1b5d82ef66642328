// scanner_test.cpp - the URL scanner against its rules, in blocks of many sizes.
//
// Every case runs through a plain per-byte model of the rules, written here
// with the windows as strings, and through the block scanner fed in blocks
// of several sizes; both must give the expected URLs and errors.
#include "scan/url_scanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/errors.h"
#include "runtime/text.h"
#include "support/run_program.h"

#ifndef _WIN32
#include <pthread.h>

#include <csignal>
#endif

namespace {

using namespace std::string_literals;

struct scan_outcome {
  std::vector<std::string> urls;
  int error = 0;               // 0 when the scan ran to its end
  std::size_t error_file = 0;  // the file (from 0) and byte (from 1) of the error
  std::int64_t error_byte = 0;

  bool operator==(const scan_outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const scan_outcome& outcome) {
  for (const auto& url : outcome.urls)
    out << "[" << url << "] ";
  return out << "error " << outcome.error << " in file " << outcome.error_file << " at byte "
             << outcome.error_byte;
}

std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  return s;
}

std::string right(const std::string& s, std::size_t n) {
  return s.size() <= n ? s : s.substr(s.size() - n);
}

const std::string delimiters = "\" ,;:'<>)("s + std::string("\0", 1) +
                               "\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f"
                               "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f !";

// The rules one byte at a time. `store_rest` is what the store holds besides the URL.
scan_outcome per_byte_scan(const std::vector<std::string>& files, std::int64_t store_rest) {
  scan_outcome outcome;
  const std::int64_t capacity = runtime::text_store_capacity();
  std::string url_buffer;
  for (std::size_t f = 0; f < files.size(); ++f) {
    std::string window4, window8;
    bool in_url = false;
    for (std::size_t i = 0; i < files[f].size(); ++i) {
      const std::string current_byte(1, files[f][i]);
      window4 = lowered(right(window4 + current_byte, 4));
      window8 = lowered(right(window8 + current_byte, 8));
      const auto live = static_cast<std::int64_t>(window4.size() + window8.size() + 1);
      const auto fail = [&](int error) {
        outcome.error = error;
        outcome.error_file = f;
        outcome.error_byte = static_cast<std::int64_t>(i) + 1;
      };
      if (!in_url) {
        std::string prefix;
        if (window4 == "www.") prefix = window4;
        if (window8 == "https://") prefix = "https://";
        if (right(window8, 7) == "http://") prefix = "http://";
        if (right(window8, 6) == "ftp://") prefix = "ftp://";
        if (prefix.empty()) continue;
        if (store_rest + live + static_cast<std::int64_t>(url_buffer.size() + prefix.size()) >
            capacity)
          return fail(14), outcome;
        in_url = true;
        url_buffer = prefix;
      } else if (delimiters.find(current_byte) != std::string::npos) {
        outcome.urls.push_back(url_buffer);
        in_url = false;
      } else {
        const auto length = static_cast<std::int64_t>(url_buffer.size());
        if (length == 32767) return fail(5), outcome;
        if (store_rest + live + length + (length + 1) > capacity) return fail(14), outcome;
        url_buffer += current_byte;
      }
    }
  }
  return outcome;
}

void collect_url(void* context, std::string_view url) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(url);
}

// The block scanner, each file fed in blocks of `block_size` bytes.
scan_outcome block_scan(const std::vector<std::string>& files, std::size_t block_size) {
  scan_outcome outcome;
  scan::url_scanner scanner;
  scan::set_delimiters(scanner, delimiters);
  const scan::url_sink sink{&outcome.urls, collect_url};
  for (std::size_t f = 0; f < files.size(); ++f) {
    scan::start_file(scanner);
    const auto* data = reinterpret_cast<const unsigned char*>(files[f].data());
    try {
      for (std::size_t at = 0; at < files[f].size(); at += block_size)
        scan::scan_bytes(scanner, {data + at, std::min(block_size, files[f].size() - at)}, sink);
    } catch (const runtime::run_end& end) {
      outcome.error = end.number;
      outcome.error_file = f;
      outcome.error_byte = scanner.bytes_read;
      return outcome;
    }
    scan::end_file(scanner);
  }
  return outcome;
}

// The scan in parts: each file's bytes read by parts in blocks of
// `block_size`, in ranges of `range` bytes each split into up to `parts`
// parts of at least 8 bytes, scanned on threads. Also gives the URL buffer
// and the store's account after each file.
struct memory_file {
  std::string_view bytes;
  scan::url_scanner* scanner;
  scan::url_sink sink;
};

long long read_memory(void* context, std::int64_t offset, std::span<unsigned char> dest) {
  const std::string_view bytes = static_cast<memory_file*>(context)->bytes;
  const auto at = std::min(static_cast<std::size_t>(offset), bytes.size());
  const std::size_t count = std::min(dest.size(), bytes.size() - at);
  std::memcpy(dest.data(), bytes.data() + at, count);
  return static_cast<long long>(count);
}

bool scan_memory_plainly(void* context, std::int64_t end) {
  auto& file = *static_cast<memory_file*>(context);
  const auto at = static_cast<std::size_t>(file.scanner->bytes_read);
  scan::scan_bytes(*file.scanner,
                   {reinterpret_cast<const unsigned char*>(file.bytes.data()) + at,
                    static_cast<std::size_t>(end) - at},
                   file.sink);
  return true;
}

scan_outcome parts_scan(const std::vector<std::string>& files, std::size_t range, unsigned parts,
                        std::size_t block_size, std::vector<std::string>* after_files = nullptr) {
  scan_outcome outcome;
  scan::url_scanner scanner;
  scan::set_delimiters(scanner, delimiters);
  const scan::url_sink sink{&outcome.urls, collect_url};
  for (std::size_t f = 0; f < files.size(); ++f) {
    scan::start_file(scanner);
    memory_file file{files[f], &scanner, sink};
    const scan::part_source source{&file, read_memory, scan_memory_plainly, block_size};
    try {
      const auto size = static_cast<std::int64_t>(files[f].size());
      while (scanner.bytes_read < size) {
        const std::int64_t end =
            std::min<std::int64_t>(size, scanner.bytes_read + static_cast<std::int64_t>(range));
        scan::scan_range_in_parts(scanner, end, parts, 8, source, sink);
      }
    } catch (const runtime::run_end& end) {
      outcome.error = end.number;
      outcome.error_file = f;
      outcome.error_byte = scanner.bytes_read;
      return outcome;
    }
    scan::end_file(scanner);
    if (after_files)
      after_files->push_back(scanner.url_buffer + " / " +
                             std::to_string(runtime::text_store_used()));
  }
  return outcome;
}

const std::pair<scan::vector_search, const char*> vector_searches[] = {
    {scan::vector_search::plain, "plain"},
    {scan::vector_search::sse2, "SSE2"},
    {scan::vector_search::avx2, "AVX2"},
};

void restore_fastest_search() {
  if (!scan::select_vector_search(scan::vector_search::avx2) &&
      !scan::select_vector_search(scan::vector_search::sse2))
    scan::select_vector_search(scan::vector_search::plain);
}

// Checks both scans of `files` against `expected`, the block scan with every
// vector search that the processor has and in several block sizes.
void expect_scans(const std::vector<std::string>& files, const scan_outcome& expected) {
  std::size_t whole = 1;
  for (const auto& file : files)
    whole = std::max(whole, file.size());
  EXPECT_EQ(per_byte_scan(files, runtime::text_store_used()), expected) << "per-byte model";
  for (const auto& [search, search_name] : vector_searches) {
    if (!scan::select_vector_search(search)) continue;
    for (const std::size_t block_size :
         {whole, std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(search_name + ", blocks of "s + std::to_string(block_size));
      EXPECT_EQ(block_scan(files, block_size), expected);
    }
  }
  restore_fastest_search();
  for (const unsigned parts : {2u, 5u, 64u}) {
    for (const auto& [range, block_size] :
         {std::pair{whole, whole}, std::pair{whole, std::size_t{3}},
          std::pair{std::size_t{61}, std::size_t{16}}}) {
      SCOPED_TRACE("in " + std::to_string(parts) + " parts, ranges of " + std::to_string(range) +
                   ", blocks of " + std::to_string(block_size));
      EXPECT_EQ(parts_scan(files, range, parts, block_size), expected);
    }
  }
}

struct scan_row {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::string> urls;
};

TEST(ScannerTest, DelimiterSetIsTheFortyFourBytes) {
  EXPECT_EQ(scan::build_delimiter_set().bytes(), delimiters);
  EXPECT_EQ(scan::build_delimiter_set().length(), 44);
}

TEST(ScannerTest, FindsTheUrlsThatTheRulesGive) {
  const std::string sample =
      "See WWW.Alpha.Example/Start, (http://beta.example:81/) or\r\n"
      "ftp://gamma.example/pub/http://delta.example!\r\n"
      "www.end";
  const scan_row rows[] = {
      {"worked example",
       {sample},
       {"www.Alpha.Example/Start", "http://beta.example", "ftp://gamma.example/pub/http",
        "http://delta.example"}},
      {"prefix in upper case", {"HTTP://Alpha.Example/X "}, {"http://Alpha.Example/X"}},
      {"prefixes in mixed case", {"hTtPs://A wWw.B FtP://C "}, {"https://A", "www.B", "ftp://C"}},
      {"prefix inside a word",
       {"sftp://a.b xhttps://c.d wwww.e.f "},
       {"ftp://a.b", "https://c.d", "www.e.f"}},
      {"www. inside an http URL", {"http://www.alpha.example/x "}, {"http://www.alpha.example/x"}},
      {"embedded scheme splits at its colon",
       {"www.a/https://b.c/ftp://d "},
       {"www.a/https", "https://b.c/ftp", "ftp://d"}},
      {"port cut off", {"http://alpha.example:8080/x "}, {"http://alpha.example"}},
      {"0x21 and 0x22 end, 0x23 does not",
       {"www.a!x www.b\"x www.c#x "},
       {"www.a", "www.b", "www.c#x"}},
      {"full stop stays, comma ends",
       {"See www.alpha.example. Then www.beta.example, ok"},
       {"www.alpha.example.", "www.beta.example"}},
      {"bytes 0x80 to 0xFF and punctuation kept",
       {"www.m\x81nchen.example/\x80\xff[]{}|\\=?&#%~^`@\x7f "},
       {"www.m\x81nchen.example/\x80\xff[]{}|\\=?&#%~^`@\x7f"}},
      {"URL at the end of the file dropped", {"x www.end"}, {}},
      {"URL before a final CR LF written", {"x www.end\r\n"}, {"www.end"}},
      {"NUL after every character", {"w\0w\0w\0.\0a\0 \0h\0t\0t\0p\0:\0/\0/\0b\0 \0"s}, {}},
      {"www. as bytes 1 to 4", {"www.a "}, {"www.a"}},
      {"http:// as bytes 1 to 7", {"http://b "}, {"http://b"}},
      {"https:// as bytes 1 to 8", {"https://c "}, {"https://c"}},
      {"ftp:// as bytes 1 to 6", {"ftp://d "}, {"ftp://d"}},
      {"a partial prefix at the start starts nothing", {"ww.a tp://b ttps://c "}, {}},
      {"prefix split across two files", {"see ww", "w.alpha ", "http:/", "/beta "}, {}},
      {"URL dropped at the end of one file, next file's found",
       {"www.first", "www.second "},
       {"www.second"}},
      {"prefix alone", {"www. http:// https://\t"}, {"www.", "http://", "https://"}},
      {"two URLs one blank apart", {"www.a www.b "}, {"www.a", "www.b"}},
      {"unknown schemes start nothing", {"file://x abc://y mailto:z "}, {}},
      {"colon and slashes after a URL", {"www.a://b "}, {"www.a"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_scans(row.files, {row.urls});
  }
}

// Each of the 256 byte values after a URL: the 43 delimiters end it, every other byte is kept.
TEST(ScannerTest, EveryByteValueEndsOrContinuesAUrl) {
  for (int value = 0; value < 256; ++value) {
    SCOPED_TRACE("byte " + std::to_string(value));
    const std::string b(1, static_cast<char>(value));
    const bool ends = delimiters.find(b) != std::string::npos;
    expect_scans({"xx www.a" + b + "z "}, {{ends ? "www.a" : "www.a" + b + "z"}});
  }
}

// URLs far apart and at every alignment, so that the vector search runs over long stretches.
TEST(ScannerTest, FindsUrlsAcrossLongText) {
  const std::string filler = "<p class=\"text\">Lorem ipsum: dolor, sit/amet. W ww w.x //: </p>\n";
  std::string text;
  std::vector<std::string> urls;
  for (int i = 0; i < 150; ++i) {
    text += filler.substr(0, static_cast<std::size_t>(i * 7 % 61));
    const std::string url = (i % 3 == 0   ? "http://host"
                             : i % 3 == 1 ? "www.host"
                                          : "ftp://host") +
                            std::to_string(i) + "/" + std::string(static_cast<std::size_t>(i), 'p');
    text += (i % 2 ? "<a href=\"" : "(") + url + (i % 2 ? "\">" : ") ");
    urls.push_back(url);
  }
  expect_scans({text}, {urls});
}

struct store_capacity_guard {
  explicit store_capacity_guard(std::int64_t headroom) {
    runtime::set_text_store_capacity(runtime::text_store_used() + headroom);
  }
  ~store_capacity_guard() { runtime::set_text_store_capacity(runtime::run_text_store_capacity); }
};

struct limit_row {
  const char* name;
  std::int64_t headroom;  // store capacity beyond what is live before the scan
  std::string input;
  scan_outcome expected;
};

// A URL that meets no delimiter grows until the store or the length limit stops it.
TEST(ScannerTest, UrlOutgrowingItsLimitRaisesAtTheExactByte) {
  const std::string a300(300, 'a');
  const std::string longest = "www." + std::string(32763, 'a');  // 32,767 bytes
  const limit_row rows[] = {
      // Appending to a URL of L bytes needs 4 + 8 + 1 + L + (L + 1) <= 200, so
      // L = 94 fails: "http://" and 87 a's are held, the 88th a is byte
      // 10 + 7 + 88 = 105. The URL that ended before is handed on.
      {"store full, after a URL handed on",
       200,
       "www.a.b x http://" + a300,
       {{"www.a.b"}, 14, 0, 105}},
      // The windows hold fewer bytes early in the file: byte 5 needs 4 + 5 + 1
      // + 4 + 5 = 19 and fits, byte 6 needs 4 + 6 + 1 + 5 + 6 = 22.
      {"store full early in the file", 19, "www.abcdef", {{}, 14, 0, 6}},
      // Byte 7 needs 4 + 7 + 1 + 6 + 7 = 25 and fits, byte 8, the first to
      // fill window8, needs 4 + 8 + 1 + 7 + 8 = 28.
      {"store full as window8 fills", 27, "www.abcdefgh", {{}, 14, 0, 8}},
      // The prefix itself needs 4 + 4 + 1 + 0 + 4 = 13 at byte 4.
      {"no room for the prefix", 12, "www.a ", {{}, 14, 0, 4}},
      {"room for the prefix", 13, "www. ", {{"www."}, 0, 0, 0}},
      {"a URL of 32,767 bytes ends at a delimiter", 100000, longest + " ", {{longest}, 0, 0, 0}},
      {"a URL of 32,767 bytes takes no further byte", 100000, longest + "b", {{}, 5, 0, 32768}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const store_capacity_guard guard(row.headroom);
    expect_scans({row.input}, row.expected);
  }
}

// With the run's own store a URL without a delimiter grows to the longest
// text, 32,767 bytes, and the byte after it raises 5.
TEST(ScannerTest, RunStoreStopsAnEndlessUrlWithError5) {
  const scan_outcome outcome = block_scan({"www." + std::string(40000, 'a')}, 4096);
  EXPECT_EQ(outcome.error, 5);
  EXPECT_EQ(outcome.error_byte, 32768);
  EXPECT_EQ(per_byte_scan({"www." + std::string(40000, 'a')}, runtime::text_store_used()), outcome);
}

// Past 16,777,216 bytes, where a count value stops counting, every byte is
// still scanned and the error names its exact byte.
TEST(ScannerTest, ScansPastSixteenMebibytes) {
  const std::string padding(16'777'216, 'x');
  const scan_outcome found = block_scan({padding + " www.after.example "}, 128 * 1024);
  EXPECT_EQ(found, (scan_outcome{{"www.after.example"}}));
  // The prefix ends at byte 16,777,221 and 90 a's fit; the 91st meets a URL
  // of 94 bytes and needs 4 + 8 + 1 + 94 + 95 = 202 of the 200.
  const store_capacity_guard guard(200);
  const scan_outcome stopped = block_scan({padding + " www." + std::string(300, 'a')}, 128 * 1024);
  EXPECT_EQ(stopped, (scan_outcome{{}, 14, 0, 16'777'221 + 91}));
}

// Split into parts, files leave the URL buffer and the store's account as
// one scan leaves them: a URL dropped at the end, a part that begins no URL,
// a URL across the border of two blocks, and an embedded scheme at a border.
TEST(ScannerTest, PartsLeaveTheScannerAsOneScan) {
  const std::vector<std::string> files = {
      "x www.a.b http://c.d/e(f) www.dropped", "no url here at all, nothing, none",
      "www.a b c d e f g h i j k l m n o p q r s t u v w x y z http://last",
      "ftp://x/http://y/https://z www.w " + std::string(200, 'q') + " www.long" +
          std::string(300, 'r') + " (www.end)"};
  std::vector<std::string> one_scan;
  {
    scan::url_scanner scanner;
    scan::set_delimiters(scanner, delimiters);
    std::vector<std::string> urls;
    for (const std::string& file : files) {
      scan::start_file(scanner);
      scan::scan_bytes(scanner, {reinterpret_cast<const unsigned char*>(file.data()), file.size()},
                       {&urls, collect_url});
      scan::end_file(scanner);
      one_scan.push_back(scanner.url_buffer + " / " + std::to_string(runtime::text_store_used()));
    }
  }
  for (const unsigned parts : {2u, 3u, 7u, 64u}) {
    for (const std::size_t block_size : {std::size_t{1}, std::size_t{16}, std::size_t{4096}}) {
      SCOPED_TRACE(std::to_string(parts) + " parts, blocks of " + std::to_string(block_size));
      std::vector<std::string> in_parts;
      parts_scan(files, 50, parts, block_size, &in_parts);
      EXPECT_EQ(in_parts, one_scan);
    }
  }
}

#ifdef _WIN32
TEST(ScannerTest, PartThreadsBlockEverySignal) {
  GTEST_SKIP() << "Windows has no signal masks: its break comes through the console control "
                  "handler, on a thread of the system's";
}
#else
// The part threads block every signal, so that a break reaches the run's
// thread: each read that a part makes on a thread of its own looks at its
// thread's mask, the run's thread leaving every signal open.
struct masked_file {
  memory_file file;
  std::thread::id run_thread;
  std::atomic<int> reads_elsewhere{0}, reads_with_signals_open{0};
};

long long read_noting_mask(void* context, std::int64_t offset, std::span<unsigned char> dest) {
  auto& masked = *static_cast<masked_file*>(context);
  if (std::this_thread::get_id() == masked.run_thread) {
    // On a loaded machine the run's thread could read every part before a
    // helper wakes: it waits a while for one, so that helpers do read.
    for (int waited_ms = 0; masked.reads_elsewhere.load() == 0 && waited_ms < 2000; ++waited_ms)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else {
    ++masked.reads_elsewhere;
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGPIPE, SIGUSR1})
      if (!sigismember(&mask, signal)) {
        ++masked.reads_with_signals_open;
        break;
      }
  }
  return read_memory(&masked.file, offset, dest);
}

bool scan_masked_plainly(void* context, std::int64_t end) {
  return scan_memory_plainly(&static_cast<masked_file*>(context)->file, end);
}

TEST(ScannerTest, PartThreadsBlockEverySignal) {
  sigset_t previous, none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &previous);
  const std::string bytes = [] {
    std::string text;
    for (int i = 0; i < 2000; ++i)
      text += "see www.example" + std::to_string(i) + ".com and ";
    return text;
  }();
  std::vector<std::string> urls;
  scan::url_scanner scanner;
  scan::set_delimiters(scanner, delimiters);
  scan::start_file(scanner);
  const scan::url_sink sink{&urls, collect_url};
  masked_file masked{{bytes, &scanner, sink}, std::this_thread::get_id()};
  const scan::part_source source{&masked, read_noting_mask, scan_masked_plainly, 4096};
  scan::scan_range_in_parts(scanner, static_cast<std::int64_t>(bytes.size()), 4, 1024, source,
                            sink);
  scan::end_file(scanner);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(urls.size(), 2000u);
  EXPECT_GT(masked.reads_elsewhere.load(), 0);
  EXPECT_EQ(masked.reads_with_signals_open.load(), 0);
}
#endif

// A dropped URL keeps its room in the store until the next URL replaces it.
TEST(ScannerTest, DroppedUrlKeepsItsRoomUntilTheNextUrl) {
  const std::int64_t before = runtime::text_store_used();
  std::vector<std::string> urls;
  const scan::url_sink sink{&urls, collect_url};
  {
    scan::url_scanner scanner;
    scan::set_delimiters(scanner, delimiters);
    const std::string first = "x www.dropped", second = "www.b ";
    scan::start_file(scanner);
    scan::scan_bytes(scanner, {reinterpret_cast<const unsigned char*>(first.data()), first.size()},
                     sink);
    scan::end_file(scanner);
    EXPECT_EQ(scanner.url_buffer, "www.dropped");
    EXPECT_EQ(runtime::text_store_used(), before + 11);
    scan::start_file(scanner);
    scan::scan_bytes(scanner,
                     {reinterpret_cast<const unsigned char*>(second.data()), second.size()}, sink);
    EXPECT_EQ(runtime::text_store_used(), before + 5);
  }
  EXPECT_EQ(urls, std::vector<std::string>{"www.b"});
  EXPECT_EQ(runtime::text_store_used(), before);
}

// A real run reads the working copy in blocks: a URL that straddles the
// first block's end is found whole, the URL that the file ends in is dropped,
// and an empty working copy gives a count of 0.
TEST(ScannerTest, WorkingCopyScannedAcrossBlocks) {
  const test_support::temp_dir dir;
  std::string page;
  while (page.size() < 131'068)
    page += "<p>lorem ipsum</p>\n";
  page.resize(131'068);
  page += "www.straddle.example/x ";
  page += std::string(200'000, 'y') + " http://end.example\r\nwww.dropped";
  test_support::write_file(dir.path, "page.htm", page);
  test_support::write_file(dir.path, "empty.htm", "");
  const auto result = test_support::run_urltrawl(dir.path, {"*.htm"});
  EXPECT_NE(result.output.find("Datei: empty.htm (0)\r\nDatei: page.htm** (2)\r\n"),
            std::string::npos)
      << result.output;
  EXPECT_EQ(test_support::read_file(dir.path, "starthtm.bat"),
            "start http://end.example\r\nstart www.straddle.example/x\r\n");
}

}  // namespace
