// result_files.cpp - the group file and the start batch file, line by line.
//
// Notes: a URL can hold &, |, <, >, ^ and %, which the Windows command
// processor would act on in a batch file (run a second command, redirect
// into a file, expand %20 as a variable). In every start line each of
// & | < > ^ gets a "^" before it and each % is doubled; a URL without them
// is written as it stands. The group file keeps the URL unchanged.
//
//   urltrawl.cgp                      starthtm.bat
//   [CaptorGroup]                     start http://x1/a?b=c&d=e
//   x1/a?b--c&d--e=x1/a?b=c&d=e       (written as: start http://x1/a?b=c^&d=e)
#include "output/result_files.h"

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
  open_channel("O", group_file_channel, "urltrawl.cgp");
  statement_check();
  open_channel("O", start_file_channel, "starthtm.bat");
  statement_check();
  select_output_channel(group_file_channel);
  print_line("[CaptorGroup]");
}

text make_group_title(std::string_view url_key) {
  // group_title = concatenate(group_title, piece) for each byte of the key,
  // the piece "--" for a "=" and the byte itself otherwise; the bytes between
  // two "=" go in as the byte-by-byte joins they are.
  text_builder group_title;
  for (std::string_view rest = url_key;;) {
    const std::size_t equals = rest.find('=');
    group_title.append_each_byte(rest.substr(0, equals));
    if (equals == std::string_view::npos) break;
    group_title.append("--");
    rest.remove_prefix(equals + 1);
  }
  return group_title.take();
}

void write_group_entry(std::string_view url_key) {
  const text group_title = make_group_title(url_key);
  static std::string entry_buffer;  // kept for the run, so no line costs an allocation
  text_builder entry_line(entry_buffer, group_title);
  entry_line.append("=");
  entry_line.append(url_key);
  select_output_channel(group_file_channel);
  print_line(entry_line.bytes());
}

namespace {

// True for the bytes that the Windows command processor acts on in a batch line.
bool acted_on(char c) {
  return c == '&' || c == '|' || c == '<' || c == '>' || c == '^' || c == '%';
}

// True when the line holds such a byte; looks at every byte without an early
// exit or a branch, which lets the compiler test many at once.
bool needs_escaping(std::string_view line) {
  unsigned found = 0;
  for (const char c : line)
    found |= static_cast<unsigned>(c == '&') | static_cast<unsigned>(c == '|') |
             static_cast<unsigned>(c == '<') | static_cast<unsigned>(c == '>') |
             static_cast<unsigned>(c == '^') | static_cast<unsigned>(c == '%');
  return found != 0;
}

}  // namespace

// Appends `line` to `out` with & | < > ^ escaped by "^" and % doubled;
// the runs between them go over whole.
void append_batch_escaped(std::string& out, std::string_view line) {
  if (!needs_escaping(line)) {
    out.append(line);
    return;
  }
  std::size_t run_start = 0;
  for (std::size_t at = 0; at < line.size(); ++at) {
    const char c = line[at];
    if (!acted_on(c)) continue;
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
  // "start " + the line, escaped where it needs it, is one join.
  static std::string escaped_buffer, start_buffer;  // kept for the run
  std::string_view shown = sorted_line;
  if (needs_escaping(sorted_line)) {
    escaped_buffer.clear();
    append_batch_escaped(escaped_buffer, sorted_line);
    shown = escaped_buffer;
  }
  text_builder start_line(start_buffer, "start ");
  start_line.append(shown);
  select_output_channel(start_file_channel);
  print_line(start_line.bytes());
}

}  // namespace output
