// group_output.cpp - sort of the dump file, duplicate dropping and the result line.
//
// A sorted line is dropped exactly when its URL key equals the key of the
// line directly before it; nothing else is remembered, so the sort must put
// equal lines next to each other.
#include "output/group_output.h"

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

void write_group_output(count total_url_count) {
  statement_check();
  open_channel("I", sorted_file_channel, "urltrawl.out");
  statement_check();
  open_result_files();
  statement_check();
  text previous_key;
  count distinct_count = 0;
  statement_check();
  print_text("Ergebnis");
  text sorted_line;
  text url_key;
  for (;;) {
    statement_check();
    if (end_of_channel(sorted_file_channel)) break;
    statement_check();
    select_input_channel(sorted_file_channel);
    read_line(sorted_line);
    statement_check();
    url_key = make_url_key(sorted_line);
    statement_check();
    if (!compare_text(previous_key, url_key)) {
      statement_check();
      print_text("*");
      statement_check();
      write_group_entry(url_key);
      statement_check();
      write_start_line(sorted_line);
      statement_check();
      distinct_count = distinct_count + 1.0f;
    }
    statement_check();
    previous_key = url_key;
  }
  statement_check();
  print_number(distinct_count);
  print_line(
      concatenate(concatenate(" URLs, also", number_to_text(total_url_count - distinct_count)),
                  " doppelte URLs ignoriert."));
}

}  // namespace output
