// sort.cpp - the sort command: lines in byte-value order, each ended with CR LF.
//
// Notes: the input, up to a part's bytes of it (bytes_of_a_part), is read
// into memory and its lines sorted there (sort_lines, sort_ranges); a larger
// input is sorted in parts written aside and merged (sort_runs). An input of
// 2^40 bytes or more does not fit the offsets and is refused with a message.
// Under a limit of the address space the steps spread over the threads its
// room lets (runtime::helper_threads), and the parts shrink to fit it.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "runtime/console.h"
#include "runtime/errors.h"
#include "shell/sort_runs.h"

namespace shell {

int sort_command(const std::vector<std::string>& arguments, command_io& io) {
  if (!arguments.empty()) {
    shell_message("Ung\x81ltiger Parameter f\x81r sort: " + arguments.front());
    return runtime::illegal_function_call;
  }
  try {
    // The threads of this sort, started at its first step on threads.
    runtime::helper_pool pool(threads_to_spread_over());
    input_buffer input;
    int read_error = 0;
    const std::size_t part = bytes_of_a_part();
    const read_end read = read_all(pool, io.input, input, read_error, part);
    if (const int failed = read_failure(read, read_error)) return failed;
    if (read == read_end::more) return sort_in_runs(pool, input, io, part);
    if (input.size > offset_mask) {
      shell_message("Die Eingabe von sort ist zu gro\xE1");
      return runtime::out_of_memory;
    }
    line_index index;
    index_lines(pool, input, index);
    return write_outcome(sort_and_write(pool, input, index, io), io);
  } catch (const std::bad_alloc&) {
    runtime::write_diagnostic("Zu wenig Arbeitsspeicher f\x81r sort\r\n");
    return runtime::out_of_memory;
  }
}

void set_sort_run_bytes(std::size_t bytes) {
  sort_run_bytes = std::max<std::size_t>(bytes, 1);
}

}  // namespace shell
