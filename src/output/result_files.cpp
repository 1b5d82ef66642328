// result_files.cpp - the group file and the start batch file, line by line.
//
// Notes: a URL can hold &, |, <, >, ^ and %, which the Windows command
// processor would act on in a batch file (run a second command, redirect
// into a file, expand %20 as a variable). In every start line each of
// & | < > ^ gets a "^" before it and each % is doubled; a URL without them
// is written as it stands. The group file keeps the URL unchanged.
//
// An entry line (title, "=", key) and a start line ("start ", the escaped
// line) are printed as the pieces of one print statement, not joined into
// one text value first: a key of more than 16,383 bytes, or one full of "=",
// would give a line longer than the 32,767 bytes of a text, and every URL
// that the scanner can hold has its lines written.
//
//   urltrawl.cgp                      starthtm.bat
//   [CaptorGroup]                     start http://x1/a?b=c&d=e
//   x1/a?b--c&d--e=x1/a?b=c&d=e       (written as: start http://x1/a?b=c^&d=e)
#include "output/result_files.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/channels.h"
#include "runtime/console.h"
#include "runtime/termination.h"
#include "runtime/text.h"

namespace output {

using namespace runtime;

namespace {

constexpr int group_file_channel = 2;
constexpr int start_file_channel = 3;

}  // namespace

void open_result_files() {
  statement_check();
  open_channel("O", group_file_channel, "urltrawl.cgp", result_permissions());
  statement_check();
  open_channel("O", start_file_channel, "starthtm.bat", result_permissions());
  statement_check();
  select_output_channel(group_file_channel);
  print_line("[CaptorGroup]");
}

void write_group_entry(std::string_view url_key) {
  // The title's pieces are gathered as plain bytes, which hold no store room,
  // and printed as one item; a key without "=" is its own title.
  static std::string title_buffer;  // kept for the run, so no line costs an allocation
  std::string_view title = url_key;
  if (url_key.find('=') != std::string_view::npos) {
    title_buffer.clear();
    for_each_title_piece(url_key, [](std::string_view piece) { title_buffer.append(piece); });
    title = title_buffer;
  }
  select_output_channel(group_file_channel);
  print_text(title);
  print_text("=");
  print_line(url_key);
}

namespace {

// The bytes that the Windows command processor acts on in a batch line.
constexpr std::string_view acted_on_bytes = "&|<>^%";

// acted_on[b] is true for each of acted_on_bytes: one look-up per byte.
constexpr std::array<bool, 256> acted_on = [] {
  std::array<bool, 256> table{};
  for (const char c : acted_on_bytes)
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// Returns the place of the first such byte in `line` at or after `from`,
// or line.size(): sixteen bytes at a time where the processor compares so.
std::size_t next_acted_on(std::string_view line, std::size_t from) {
#if defined(__SSE2__)
  const __m128i ampersand = _mm_set1_epi8('&'), bar = _mm_set1_epi8('|'), less = _mm_set1_epi8('<'),
                greater = _mm_set1_epi8('>'), caret = _mm_set1_epi8('^'),
                percent = _mm_set1_epi8('%');
  for (; from + 16 <= line.size(); from += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + from));
    const __m128i found = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, ampersand), _mm_cmpeq_epi8(bytes, bar)),
                     _mm_or_si128(_mm_cmpeq_epi8(bytes, less), _mm_cmpeq_epi8(bytes, greater))),
        _mm_or_si128(_mm_cmpeq_epi8(bytes, caret), _mm_cmpeq_epi8(bytes, percent)));
    if (const int mask = _mm_movemask_epi8(found))
      return from + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; from < line.size(); ++from)
    if (acted_on[static_cast<unsigned char>(line[from])]) return from;
  return line.size();
}

// True when the line holds such a byte.
bool needs_escaping(std::string_view line) {
  return next_acted_on(line, 0) < line.size();
}

}  // namespace

// Appends `line` to `out` with & | < > ^ escaped by "^" and % doubled;
// the runs between them go over whole.
void append_batch_escaped(std::string& out, std::string_view line) {
  std::size_t run_start = 0;
  for (std::size_t at = next_acted_on(line, 0); at < line.size();
       at = next_acted_on(line, run_start)) {
    const char c = line[at];
    out.append(line.substr(run_start, at - run_start));
    out += c == '%' ? '%' : '^';
    out += c;
    run_start = at + 1;
  }
  out.append(line.substr(run_start));
}

std::string batch_escaped(std::string_view sorted_line) {
  std::string escaped;
  escaped.reserve(sorted_line.size() + 8);
  append_batch_escaped(escaped, sorted_line);
  return escaped;
}

void write_start_line(std::string_view sorted_line) {
  static std::string escaped_buffer;  // kept for the run, so no line costs an allocation
  std::string_view shown = sorted_line;
  if (needs_escaping(sorted_line)) {
    escaped_buffer.clear();
    append_batch_escaped(escaped_buffer, sorted_line);
    shown = escaped_buffer;
  }
  select_output_channel(start_file_channel);
  print_text("start ");
  print_line(shown);
}

}  // namespace output
