// group_output.cpp - sort of the dump file, duplicate dropping and the result line.
//
// A sorted line is dropped exactly when its URL key equals the key of the
// line directly before it; nothing else is remembered, so the sort must put
// equal lines next to each other.
#include "output/group_output.h"

#include <cstdint>
#include <string>

#include "output/result_files.h"
#include "runtime/channels.h"
#include "runtime/command.h"
#include "runtime/console.h"
#include "runtime/termination.h"
#include "runtime/work_file.h"

namespace output {

using namespace runtime;

namespace {

constexpr int sorted_file_channel = 1;
constexpr int group_file_channel = 2;
constexpr int start_file_channel = 3;

}  // namespace

void sort_dump_file() {
  // A sort that cannot write the sorted file leaves none to be read.
  statement_check();
  remove_work_file("urltrawl.out");
  statement_check();
  run_command("sort <urltrawl.dum >urltrawl.out");
}

text make_url_key(std::string_view line) {
  text key(line);
  for (const std::string_view scheme : {"https://", "http://", "ftp://"}) {
    // key = substring(key, |scheme| + 1, 32767), built while the key still lives.
    if (compare_text(left_text(key, text_length(scheme)), scheme))
      key.assign(key.bytes().substr(scheme.size()));
  }
  return key;
}

std::string_view url_key_view(std::string_view line) {
  for (const std::string_view scheme : {"https://", "http://", "ftp://"})
    if (line.substr(0, scheme.size()) == scheme) line.remove_prefix(scheme.size());
  return line;
}

namespace {

// The longest sorted line that the quick step takes.
constexpr std::size_t quick_line_limit = 2048;
// The most text values that one plain step holds at once beside the run's
// others, none longer than the longer of its line and the line before:
// read_line builds the new line (its last join and the variable's copy)
// while the old line, the key and the previous key live; make_url_key builds
// the key (the line's copy and the substring) beside the line and both keys.
// The entry and start lines are printed in pieces and hold nothing. While
// the store holds this many values of quick_line_limit bytes beside what
// lives, no operation of a plain step on such a line can raise 14, so the
// quick step may stand for it; nor can any text of it pass 32,767 bytes.
constexpr std::int64_t plain_step_values = 5;

// The loop's variables. The plain step keeps them as text values, as the
// rule has them; the quick step keeps the previous key as plain bytes, with
// the text values empty, which is what their room then is.
struct group_loop {
  text sorted_line;
  text url_key;
  text previous_key;
  std::string quick_previous_key;
  std::size_t quick_previous_length = 0;  // of the line that quick_previous_key came from
  bool texts_hold_state = true;           // false while quick_previous_key holds the state
  count distinct_count = 0;
  std::string entry_buffer;
  std::string start_buffer;
};

// One pass of the loop for `line`, written with plain bytes: what the plain
// step does when none of its texts can fail, which the caller has made sure of.
void quick_step(group_loop& loop, std::string_view line) {
  if (loop.texts_hold_state) {
    loop.quick_previous_key.assign(loop.previous_key.bytes());
    loop.quick_previous_length = loop.sorted_line.bytes().size();
    loop.sorted_line = text();
    loop.url_key = text();
    loop.previous_key = text();
    loop.texts_hold_state = false;
  }
  const std::string_view key = url_key_view(line);
  if (key != loop.quick_previous_key) {
    print_text("*");
    loop.entry_buffer.clear();
    for_each_title_piece(key, [&](std::string_view piece) { loop.entry_buffer.append(piece); });
    loop.entry_buffer += '=';
    loop.entry_buffer.append(key);
    write_channel_line(group_file_channel, loop.entry_buffer);
    loop.start_buffer.assign("start ");
    append_batch_escaped(loop.start_buffer, line);
    write_channel_line(start_file_channel, loop.start_buffer);
    loop.distinct_count = loop.distinct_count + 1.0f;
  }
  loop.quick_previous_key.assign(key);
  loop.quick_previous_length = line.size();
}

// One pass of the loop as the rule has it, on text values.
void plain_step(group_loop& loop) {
  if (!loop.texts_hold_state) {
    // The values the plain loop would hold now: the line before (whose
    // bytes are gone, only its length counts) and its key, twice.
    loop.sorted_line = text(std::string(loop.quick_previous_length, ' '));
    loop.url_key = text(loop.quick_previous_key);
    loop.previous_key = text(loop.quick_previous_key);
    loop.texts_hold_state = true;
  }
  statement_check();
  select_input_channel(sorted_file_channel);
  read_line(loop.sorted_line);
  statement_check();
  loop.url_key = make_url_key(loop.sorted_line);
  statement_check();
  if (!compare_text(loop.previous_key, loop.url_key)) {
    statement_check();
    print_text("*");
    statement_check();
    write_group_entry(loop.url_key);
    statement_check();
    write_start_line(loop.sorted_line);
    statement_check();
    loop.distinct_count = loop.distinct_count + 1.0f;
  }
  statement_check();
  loop.previous_key = loop.url_key;
}

}  // namespace

void write_group_output(count total_url_count, group_steps steps) {
  statement_check();
  open_channel("I", sorted_file_channel, "urltrawl.out");
  statement_check();
  open_result_files();
  statement_check();
  group_loop loop;
  statement_check();
  print_text("Ergebnis");
  for (;;) {
    statement_check();
    if (end_of_channel(sorted_file_channel)) break;
    // A line the buffer holds whole and plain, with room to spare in the
    // store, takes the quick step; every other line the plain one.
    if (steps == group_steps::quick && store_holds_values(plain_step_values, quick_line_limit)) {
      if (const auto line = take_buffered_line(sorted_file_channel, quick_line_limit)) {
        quick_step(loop, *line);
        continue;
      }
    }
    plain_step(loop);
  }
  statement_check();
  print_number(loop.distinct_count);
  print_line(
      concatenate(concatenate(" URLs, also", number_to_text(total_url_count - loop.distinct_count)),
                  " doppelte URLs ignoriert."));
}

}  // namespace output
