// url_list.cpp - the list of URLs on the standard output that the program was given.
//
// Notes: on a terminal that is also the screen, the console's bytes go out
// before a block of the list and the cursor is taken up after it, as after
// an outside command, so the screen goes on below the list.
#include "runtime/url_list.h"

#include <cerrno>
#include <string>

#include "platform/terminal.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/system.h"

namespace runtime {

namespace {

// A block of the list: written out when it is this full.
constexpr std::size_t block_size = 64 * 1024;

int list_fd = -1;
bool on_terminal = false;
bool reader_gone = false;  // EPIPE: the rest of the list is dropped
std::string block;

// Writes the block; returns 0 or the errno of a refusal other than EPIPE.
int write_block() {
  if (block.empty() || list_fd < 0) return 0;
  const std::string bytes = std::move(block);
  block.clear();
  if (reader_gone) return 0;
  if (on_terminal) console_flush();
  const int error = write_all(list_fd, bytes);
  if (on_terminal) console_after_child();
  if (error == EPIPE) reader_gone = true;
  return error == EPIPE ? 0 : error;
}

void write_block_or_raise() {
  if (const int error = write_block())
    raise_error(error_number_of(error, system_operation::write_out));
}

}  // namespace

int start_url_list() {
  int error = 0;
  const int kept = platform::move_standard_output_aside(error);
  if (kept < 0) return error_number_of(error, system_operation::output_open);
  list_fd = kept;
  on_terminal = platform::is_terminal(kept);
  block.reserve(block_size);
  return 0;
}

bool url_list_started() {
  return list_fd >= 0;
}

void add_to_url_list(std::string_view url) {
  if (reader_gone) return;
  if (block.size() + url.size() + 1 > block_size) write_block_or_raise();
  block.append(url);
  block += '\n';
}

void write_out_url_list() {
  write_block_or_raise();
}

void write_out_url_list_quietly() {
  (void)write_block();
}

}  // namespace runtime
