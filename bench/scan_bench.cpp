// scan_bench.cpp - the URL scanner's throughput over an HTML-like buffer held in memory.
//
// Notes: the buffer is made by a fixed generator (about 64 MB, a URL every
// ~450 bytes among tags, attributes and text, with "//", ":" and "www"-like
// words that the scanner has to look at and reject) and fed to scan_bytes in
// blocks of 128 KiB, as scan_working_copy does. Each vector search is timed
// on its own; the sink only counts, so the figure is the scan alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scan/url_scanner.h"

namespace {

// 64u << 20 is 67,108,864 bytes, exactly 512 blocks of 131,072, so with these two sizes no pass
// ends in a short block.
constexpr std::size_t corpus_size = 64u << 20;
constexpr std::size_t block_size = 128 * 1024;

// A 64-bit xorshift generator. The state must never be zero, since the three shift steps would map
// zero to zero for good. The fixed start makes every run scan the same bytes, so figures can be
// compared between builds.
struct generator {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state >> 16);
  }
  // Gives 0 to n - 1; n must not be zero.
  std::uint32_t below(std::uint32_t n) { return next() % n; }
  template <std::size_t N>
  std::string_view pick(const std::string_view (&items)[N]) {
    return items[below(N)];
  }
};

// A hex escape takes in every hex digit after it, so the letter following one must not be 0-9 or
// a-f: "\x81n" ends correctly at the n.
constexpr std::string_view words[] = {
    "the",  "and",    "Lorem",      "ipsum",   "dolor", "sit",     "amet",     "consectetur",
    "elit", "Wetter", "M\x81nchen", "gro\xe1", "Web",   "www",     "wwwx",     "http",
    "ftp",  "server", "12:30",      "a/b",     "path",  "index",   "document", "ratio:1",
    "x.y",  "file:",  "note",       "&amp;",   "data",  "version", "W3C",      "news"};
constexpr std::string_view tags[] = {"<p>",
                                     "</p>",
                                     "<div class=\"content\">",
                                     "</div>",
                                     "<br>",
                                     "<span>",
                                     "</span>",
                                     "<li>",
                                     "<td style=\"width:50%\">",
                                     "</td>",
                                     "<!-- // -->",
                                     "<link href=\"file://c/style.css\">",
                                     "<a href=\"mailto:info@example.com\">"};
constexpr std::string_view hosts[] = {"example.com", "www.example.org", "news.example.net",
                                      "files.example.de", "cdn.example.com:8080"};
constexpr std::string_view schemes[] = {"https://", "http://", "ftp://", "www.", "HTTPS://"};

// Appends text and tags until about `length` bytes have been added.
void append_text(generator& random, std::string& out, std::size_t length) {
  // The last piece may run past this end, since the length is tested only before a piece is added.
  const std::size_t end = out.size() + length;
  while (out.size() < end) {
    if (random.below(8) == 0) {
      out += random.pick(tags);
    } else {
      out += random.pick(words);
      out += random.below(12) == 0 ? ", " : " ";
    }
    if (random.below(40) == 0) out += "\r\n";
  }
}

void append_url(generator& random, std::string& out) {
  std::string url(random.pick(schemes));
  url += random.pick(hosts);
  for (std::uint32_t depth = random.below(4); depth > 0; --depth) {
    url += '/';
    // substr clamps, so "Wetter" gives "Wett" while "a/b" stays whole and adds a further path
    // level.
    url += random.pick(words).substr(0, 4);
  }
  if (random.below(3) == 0) url += "/page.html?id=" + std::to_string(random.below(100000));
  // Varies what follows the URL: a quote, a closing bracket, or a full stop and a blank.
  switch (random.below(3)) {
    case 0:
      out += "<a href=\"" + url + "\">link</a> ";
      break;
    case 1:
      out += "(" + url + ") ";
      break;
    default:
      out += url + ". ";
      break;
  }
}

const std::vector<unsigned char>& corpus() {
  // Built on the first call and kept, because the library may call a benchmark function several
  // times while it settles the iteration count.
  static const std::vector<unsigned char> bytes = [] {
    generator random;
    std::string text;
    // The spare 1024 bytes cover the last round's overshoot (at most 549 bytes of text, one piece
    // beyond that and one URL), so the text never reallocates.
    text.reserve(corpus_size + 1024);
    while (text.size() < corpus_size) {
      append_text(random, text, 250 + random.below(300));
      append_url(random, text);
    }
    // Cuts to the exact size, possibly in the middle of a word or URL.
    text.resize(corpus_size);
    return std::vector<unsigned char>(text.begin(), text.end());
  }();
  return bytes;
}

struct url_tally {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
};

void tally_url(void* context, std::string_view url) {
  auto& tally = *static_cast<url_tally*>(context);
  ++tally.count;
  tally.bytes += static_cast<std::int64_t>(url.size());
}

void scan_corpus(benchmark::State& state, scan::vector_search search) {
  // Tested before corpus() is called, so a skipped search does not pay for building the buffer.
  if (!scan::select_vector_search(search)) {
    state.SkipWithError("the processor lacks this vector search");
    return;
  }
  const std::vector<unsigned char>& bytes = corpus();
  scan::url_scanner scanner;
  scan::set_delimiters(scanner, scan::build_delimiter_set());
  url_tally tally;
  for (auto _ : state) {
    // Cleared for each pass, so the counters below describe one pass, however many iterations run.
    tally = {};
    scan::start_file(scanner);
    for (std::size_t at = 0; at < bytes.size(); at += block_size) {
      const std::size_t size = std::min(block_size, bytes.size() - at);
      scan::scan_bytes(scanner, std::span(bytes.data() + at, size), {&tally, tally_url});
    }
    scan::end_file(scanner);
    // Keeps the compiler from discarding the counts as unused.
    benchmark::DoNotOptimize(tally);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["urls"] = static_cast<double>(tally.count);
  state.counters["bytes_per_url"] =
      tally.count ? static_cast<double>(bytes.size()) / static_cast<double>(tally.count) : 0;
}

BENCHMARK_CAPTURE(scan_corpus, avx2, scan::vector_search::avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_corpus, sse2, scan::vector_search::sse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_corpus, plain, scan::vector_search::plain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
