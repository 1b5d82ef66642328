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
#include "runtime/errors.h"
#include "runtime/termination.h"
#include "runtime/text.h"

namespace output {

using namespace runtime;

void open_result_files() {
  statement_check();
  open_channel("O", 2, "urltrawl.cgp");
  statement_check();
  open_channel("O", 3, "starthtm.bat");
  statement_check();
  select_output_channel(2);
  print_line("[CaptorGroup]");
}

text make_group_title(std::string_view url_key) {
  // Built in one pass. The store is asked at every byte for the room that
  // group_title = concatenate(group_title, piece) needs while the old title
  // still lives, so a title too long for the store fails where that loop would.
  const std::int64_t rest = text_store_used();
  if (url_key.find('=') == std::string_view::npos) {
    // Byte by byte the title grows to the key; its last step needs the most room.
    const auto length = static_cast<std::int64_t>(url_key.size());
    if (length > 0 && rest + (length - 1) + length > text_store_capacity())
      raise_error(string_space_full);
    return text(url_key);
  }
  std::string title;
  title.reserve(url_key.size() + 16);
  for (char c : url_key) {
    const std::string_view piece = c == '=' ? std::string_view("--") : std::string_view(&c, 1);
    if (title.size() + piece.size() > static_cast<std::size_t>(max_text_length))
      raise_error(illegal_function_call);
    const auto old_length = static_cast<std::int64_t>(title.size());
    title += piece;
    if (rest + old_length + static_cast<std::int64_t>(title.size()) > text_store_capacity())
      raise_error(string_space_full);
  }
  return text(title);
}

// Raises what concatenate(a, b) would raise for operands of these lengths
// while `live` bytes of other temporaries are held beside them: 5 past
// 32,767 bytes, 14 when the store cannot hold the result. The lines are then
// joined in a buffer outside the store, which holds no text value.
void check_join(std::int64_t live, std::int64_t a, std::int64_t b) {
  if (a + b > max_text_length) raise_error(illegal_function_call);
  check_text_room(live + a + b);
}

void write_group_entry(std::string_view url_key) {
  const text group_title = make_group_title(url_key);
  const std::int64_t title = group_title.length(), key = text_length(url_key);
  // group_title + "=" + url_key: the first join lives while the second is built.
  check_join(0, title, 1);
  check_join(title + 1, title + 1, key);
  static std::string entry_line;  // kept for the run, so no line costs an allocation
  entry_line.assign(group_title.bytes()).append("=").append(url_key);
  select_output_channel(2);
  print_line(entry_line);
}

namespace {

// True for the bytes that the Windows command processor acts on in a batch line.
bool acted_on(char c) {
  return c == '&' || c == '|' || c == '<' || c == '>' || c == '^' || c == '%';
}

// True when the line holds such a byte; looks at every byte without an early
// exit, which lets the compiler test many at once.
bool needs_escaping(std::string_view line) {
  bool found = false;
  for (const char c : line)
    found |= acted_on(c);
  return found;
}

}  // namespace

// Appends `line` to `out` with & | < > ^ escaped by "^" and % doubled;
// the runs between them go over whole.
void append_batch_escaped(std::string& out, std::string_view line) {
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
  // The line is put together in one buffer kept for the run and printed as
  // one item; "start " + the escaped line is what the join would build.
  static std::string start_line;
  start_line.assign("start ");
  if (needs_escaping(sorted_line))
    append_batch_escaped(start_line, sorted_line);
  else
    start_line.append(sorted_line);
  check_join(0, 6, text_length(start_line) - 6);
  select_output_channel(3);
  print_line(start_line);
}

}  // namespace output
