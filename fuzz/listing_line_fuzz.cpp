// listing_line_fuzz.cpp - parse_listing_line over arbitrary lines against the listing rules.
//
// Notes: an input is up to 8 listing lines separated by NUL (read_line
// drops NUL, so no listing line holds one), each cut to 300 bytes. Each line
// is lower-cased as the run does and parsed; the result must equal a plain
// model of the rules. For a line L and l = L with A-Z lowered:
//   - l is a directory line exactly when it holds "verzeichnis von "; the
//     directory is the text after its first occurrence;
//   - l is a file line exactly when byte 41 of l is ":" and l holds no
//     "<dir>"; the name is l from byte 45 (empty when l is shorter).
// Both results are views into the parsed line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "enumerate/listing.h"

namespace {

#define NOT_COVERED __attribute__((no_sanitize("coverage")))

constexpr std::size_t most_lines = 8;
constexpr std::size_t longest_line = 300;

struct expectation {
  std::optional<std::string> directory;
  std::optional<std::string> file_name;
};

NOT_COVERED std::string lowered(std::string_view line) {
  std::string l(line);
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return l;
}

NOT_COVERED expectation model_line(const std::string& l) {
  expectation result;
  constexpr std::string_view directory_mark = "verzeichnis von ";
  if (const auto at = l.find(directory_mark); at != std::string::npos)
    result.directory = l.substr(at + directory_mark.size());
  if (l.size() >= 41 && l[40] == ':' && l.find("<dir>") == std::string::npos)
    result.file_name = l.size() > 44 ? l.substr(44) : std::string();
  return result;
}

void show(const char* name, const std::optional<std::string_view>& bytes) {
  if (!bytes) {
    std::fprintf(stderr, "  %s: none\n", name);
    return;
  }
  std::fprintf(stderr, "  %s [", name);
  std::fwrite(bytes->data(), 1, bytes->size(), stderr);
  std::fprintf(stderr, "] (%zu bytes)\n", bytes->size());
}

// True when `part` is absent or lies inside `line`.
bool inside(const std::optional<std::string_view>& part, std::string_view line) {
  return !part ||
         (part->data() >= line.data() && part->data() + part->size() == line.data() + line.size());
}

[[noreturn]] void report(const char* what, std::string_view line) {
  std::fprintf(stderr, "listing line: %s\n", what);
  show("line", line);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  std::string_view rest(reinterpret_cast<const char*>(input), input_size);
  for (std::size_t lines = 0; lines < most_lines; ++lines) {
    const std::size_t nul = rest.find('\0');
    const std::string line = lowered(rest.substr(0, std::min({nul, rest.size(), longest_line})));
    const expectation expected = model_line(line);
    const enumerate::listing_entry entry = enumerate::parse_listing_line(line);
    if (!inside(entry.directory, line) || !inside(entry.file_name, line))
      report("a part does not end the line", line);
    const auto as_view = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    if (entry.directory != as_view(expected.directory)) {
      show("model directory", as_view(expected.directory));
      show("parsed directory", entry.directory);
      report("the directories differ", line);
    }
    if (entry.file_name != as_view(expected.file_name)) {
      show("model file name", as_view(expected.file_name));
      show("parsed file name", entry.file_name);
      report("the file names differ", line);
    }
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return 0;
}
