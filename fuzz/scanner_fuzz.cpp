// scanner_fuzz.cpp - the block scanner against a plain per-byte model of its rules.
//
// Notes: the first three bytes of an input choose how it is scanned, the rest
// are the bytes scanned.
//   byte 0: bits 0-1 the store (0 the run's, 1 and 2 a small one of byte 1
//           times 4 plus 12 bytes of headroom, 3 one that lets a URL reach
//           32,767 bytes); bits 2-5 the largest piece, 2^n bytes; bits 6-7
//           how often the bytes are repeated (1, 2, 8 or 40 times), so that
//           short inputs reach the limits (at most about 40,000 bytes);
//   byte 1: the small store's headroom, and the seed of the piece sizes;
//   byte 2: bits 0-1 the number of files less one, bits 2-3 the vector
//           search (plain, SSE2, AVX2, the fastest), the rest a further seed.
// The model keeps window4 and window8 as the last bytes read, lower-cased,
// and follows the rules one byte at a time; the scanner is fed pieces of random sizes, empty ones
// included. Both must hand on the same URLs and raise the same error at the
// same byte of the same file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/errors.h"
#include "runtime/text.h"
#include "scan/url_scanner.h"

namespace {

struct outcome {
  std::vector<std::string> urls;
  int error = 0;
  std::size_t error_file = 0;
  std::int64_t error_byte = 0;
  bool operator==(const outcome&) const = default;
};

// The model is left out of the coverage that guides the fuzzer: what counts
// is which paths of the scanner an input takes.
#define NOT_COVERED __attribute__((no_sanitize("coverage")))

NOT_COVERED bool model_delimiter(unsigned char b) {
  switch (b) {
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case ':':
    case ';':
    case '<':
    case '>':
      return true;
    default:
      return b <= 0x21;
  }
}

// A recognition window: the last (up to) `capacity` bytes read, lower-cased.
struct window {
  std::size_t capacity;
  char bytes[8] = {};
  std::size_t size = 0;

  // window = lower_case(right_text(concatenate(window, byte), capacity))
  NOT_COVERED void take(char byte) {
    if (size == capacity) {
      for (std::size_t i = 1; i < size; ++i)
        bytes[i - 1] = bytes[i];
      --size;
    }
    bytes[size++] = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte;
  }
  // compare_text(right_text(window, length of text), text): plain loops, so
  // that no memcmp is traced.
  NOT_COVERED bool ends_with(std::string_view text) const {
    if (text.size() > size) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (bytes[size - text.size() + i] != text[i]) return false;
    return true;
  }
};

// The rules one byte at a time; `rest` is what the store holds besides the URL.
NOT_COVERED outcome model_scan(const std::vector<std::string_view>& files, std::int64_t rest,
                               std::int64_t capacity) {
  outcome result;
  std::string url_buffer;
  for (std::size_t f = 0; f < files.size(); ++f) {
    window window4{4}, window8{8};
    bool in_url = false;
    std::int64_t scan_position = 0;
    for (const char byte : files[f]) {
      ++scan_position;
      window4.take(byte);
      window8.take(byte);
      const auto live = static_cast<std::int64_t>(window4.size + window8.size + 1);
      const auto length = static_cast<std::int64_t>(url_buffer.size());
      const auto raise = [&](int number) {
        result.error = number;
        result.error_file = f;
        result.error_byte = scan_position;
        return result;
      };
      if (!in_url) {
        std::string_view prefix;
        if (window4.size == 4 && window4.ends_with("www.")) prefix = "www.";
        if (window8.size == 8 && window8.ends_with("https://")) prefix = "https://";
        if (window8.ends_with("http://")) prefix = "http://";
        if (window8.ends_with("ftp://")) prefix = "ftp://";
        if (prefix.empty()) continue;
        if (rest + live + length + static_cast<std::int64_t>(prefix.size()) > capacity)
          return raise(14);
        url_buffer = prefix;
        in_url = true;
      } else if (model_delimiter(static_cast<unsigned char>(byte))) {
        result.urls.push_back(url_buffer);
        in_url = false;
      } else {
        if (length == 32767) return raise(5);
        if (rest + live + length + (length + 1) > capacity) return raise(14);
        url_buffer += byte;
      }
    }
  }
  return result;
}

struct piece_sizes {
  std::uint64_t state;
  std::size_t largest;
  std::size_t next() {
    if (state == 0) state = 1;  // xorshift stays at 0
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::size_t>(state % (largest + 1));
  }
};

void collect(void* context, std::string_view url) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(url);
}

outcome block_scan(const std::vector<std::string_view>& files, std::string_view delimiter_set,
                   piece_sizes pieces) {
  outcome result;
  scan::url_scanner scanner;
  scan::set_delimiters(scanner, delimiter_set);
  const scan::url_sink sink{&result.urls, collect};
  for (std::size_t f = 0; f < files.size(); ++f) {
    scan::start_file(scanner);
    const auto* data = reinterpret_cast<const unsigned char*>(files[f].data());
    try {
      for (std::size_t at = 0; at < files[f].size();) {
        const std::size_t size = std::min(pieces.next(), files[f].size() - at);
        scan::scan_bytes(scanner, std::span(data + at, size), sink);
        at += size;
      }
    } catch (const runtime::run_end& end) {
      result.error = end.number;
      result.error_file = f;
      result.error_byte = scanner.bytes_read;
      return result;
    }
    scan::end_file(scanner);
  }
  return result;
}

[[noreturn]] void report_difference(const outcome& model, const outcome& block) {
  const auto print = [](const char* name, const outcome& o) {
    std::fprintf(stderr, "%s: %zu URLs, error %d in file %zu at byte %lld\n", name, o.urls.size(),
                 o.error, o.error_file, static_cast<long long>(o.error_byte));
  };
  print("model", model);
  print("block", block);
  for (std::size_t i = 0; i < std::max(model.urls.size(), block.urls.size()); ++i) {
    const std::string none = "(none)";
    const std::string& m = i < model.urls.size() ? model.urls[i] : none;
    const std::string& b = i < block.urls.size() ? block.urls[i] : none;
    if (m != b) {
      std::fprintf(stderr, "first different URL, #%zu:\n  model [%s]\n  block [%s]\n", i, m.c_str(),
                   b.c_str());
      break;
    }
  }
  std::abort();
}

// Selects the vector search: 0 plain, 1 SSE2, 2 AVX2, 3 the fastest there
// is; one that the processor lacks gives the plain loop.
void select_search(int choice) {
  using scan::vector_search;
  if (choice == 3) {
    if (!scan::select_vector_search(vector_search::avx2) &&
        !scan::select_vector_search(vector_search::sse2))
      scan::select_vector_search(vector_search::plain);
    return;
  }
  const vector_search kinds[] = {vector_search::plain, vector_search::sse2, vector_search::avx2};
  if (!scan::select_vector_search(kinds[choice])) scan::select_vector_search(vector_search::plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  if (input_size < 3) return 0;
  static const std::string delimiter_set(scan::build_delimiter_set().bytes());
  const std::uint8_t mode = input[0], seed = input[1], layout = input[2];
  const std::string_view payload(reinterpret_cast<const char*>(input + 3), input_size - 3);

  constexpr int repeats[] = {1, 2, 8, 40};
  constexpr std::size_t enough_for_the_longest_url = 40000;
  std::string bytes;
  for (int r = 0; r < repeats[mode >> 6] && bytes.size() < enough_for_the_longest_url; ++r)
    bytes += payload;

  // Cut the bytes into files at points drawn from the seeds.
  piece_sizes cuts{0x9E3779B97F4A7C15u ^ (std::uint64_t{layout} << 8) ^ input_size, bytes.size()};
  std::vector<std::string_view> files;
  std::size_t file_start = 0;
  for (int cut = 0; cut < (layout & 3); ++cut) {
    const std::size_t length = std::min(cuts.next(), bytes.size() - file_start);
    files.push_back(std::string_view(bytes).substr(file_start, length));
    file_start += length;
  }
  files.push_back(std::string_view(bytes).substr(file_start));

  select_search((layout >> 2) & 3);

  const std::int64_t rest = runtime::text_store_used();
  switch (mode & 3) {
    case 0:
      runtime::set_text_store_capacity(runtime::run_text_store_capacity);
      break;
    case 1:
    case 2:
      runtime::set_text_store_capacity(rest + 12 + 4 * std::int64_t{seed});
      break;
    default:
      runtime::set_text_store_capacity(rest + 70000);
      break;
  }
  const piece_sizes pieces{0xD1B54A32D192ED03u ^ (std::uint64_t{seed} << 16) ^ layout,
                           std::size_t{1} << ((mode >> 2) & 15)};

  const outcome model = model_scan(files, rest, runtime::text_store_capacity());
  const outcome block = block_scan(files, delimiter_set, pieces);
  runtime::set_text_store_capacity(runtime::run_text_store_capacity);
  if (!(model == block)) report_difference(model, block);
  if (runtime::text_store_used() != rest) {
    std::fprintf(stderr, "the store holds %lld bytes after the scan, %lld before\n",
                 static_cast<long long>(runtime::text_store_used()), static_cast<long long>(rest));
    std::abort();
  }
  return 0;
}
