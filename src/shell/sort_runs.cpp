// sort_runs.cpp - an input larger than the memory of a sort: sorted runs written aside, then
// merged.
#include "shell/sort_runs.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/errors.h"

namespace shell {

std::size_t sort_run_bytes = std::size_t{64} << 20;

namespace {

constexpr std::size_t most_merge_ways = 64;

constexpr std::size_t run_read_bytes = std::size_t{1} << 20;

}  // namespace

std::size_t bytes_of_a_part() {
  constexpr std::uint64_t smallest_part = std::uint64_t{64} << 10;
  if (!runtime::address_space_limited()) return sort_run_bytes;
  const std::uint64_t quarter = runtime::address_space_room() / 4;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(sort_run_bytes, std::max(quarter, smallest_part)));
}

int read_failure(read_end end, int error) {
  switch (end) {
    case read_end::failed:
      shell_message("Fehler beim Lesen der Eingabe von sort");
      return runtime::error_number_of(error, runtime::system_operation::read);
    case read_end::broken:
      shell_message("Abbruch des Befehls sort");
      return 1;
    case read_end::done:
    case read_end::more:
      break;
  }
  return 0;
}

int write_outcome(write_end end, const command_io& io) {
  switch (end) {
    case write_end::failed:
      shell_message("Fehler beim Schreiben der Ausgabe von sort");
      return write_error_number(io.write_error);
    case write_end::broken:
      shell_message("Abbruch des Befehls sort");
      return 1;
    case write_end::done:
      break;
  }
  return 0;
}

namespace {

// The place after the last line beginning in the buffer that the bytes
// after it cannot move (after an LF, or after a CR that a byte other than
// LF follows); 0 when there is none.
std::size_t last_line_start(const input_buffer& input) {
  for (std::size_t at = input.size; at > 0; --at) {
    const char before = input.bytes[at - 1];
    if (before == '\n') return at;
    if (before == '\r' && at < input.size && input.bytes[at] != '\n') return at;
  }
  return 0;
}

// A run being merged: its file, read a buffer at a time, and its next line.
struct run_reader {
  runtime::owned_fd file;
  long long offset = 0;  // the next byte of the file to read
  std::vector<char> buffer;
  std::size_t begin = 0, end = 0;
  bool file_ended = false;
  std::string_view line;  // the next line, without its CR LF, within the buffer
};

// Moves `run` on to its next line; false when the run has none. Raises
// nothing: a read that fails sets `error`.
bool next_run_line(run_reader& run, int& error) {
  for (;;) {
    const char* const first = run.buffer.data() + run.begin;
    const std::size_t held = run.end - run.begin;
    if (const void* cr = std::memchr(first, '\r', held)) {
      const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(cr) - first);
      // Every line of a run ends with CR LF: the LF must be held too.
      if (length + 2 <= held) {
        run.line = {first, length};
        run.begin += length + 2;
        return true;
      }
    }
    if (run.file_ended) return false;
    std::memmove(run.buffer.data(), first, held);
    run.begin = 0;
    run.end = held;
    if (run.end == run.buffer.size()) run.buffer.resize(run.buffer.size() * 2);
    const long long got = runtime::read_all_at(
        run.file.get(), run.offset, run.buffer.data() + run.end, run.buffer.size() - run.end);
    if (got < 0) {
      error = errno;
      return false;
    }
    if (got == 0) run.file_ended = true;
    run.offset += got;
    run.end += static_cast<std::size_t>(got);
  }
}

bool line_before(std::string_view a, std::string_view b) {
  const int order = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return order != 0 ? order < 0 : a.size() < b.size();
}

// How a merge ended.
enum class merge_end { done, read_failed, write_failed, broken };

// Merges the runs into `out` through a line_output of output_buffer_size bytes.
merge_end merge_runs(std::vector<run_reader>& runs, command_io& out, int& read_error) {
  const auto after = [&](std::size_t a, std::size_t b) {
    return line_before(runs[b].line, runs[a].line);
  };
  std::vector<std::size_t> heap;
  heap.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (next_run_line(runs[i], read_error)) heap.push_back(i);
    if (read_error) return merge_end::read_failed;
  }
  std::make_heap(heap.begin(), heap.end(), after);
  line_output written(out, output_buffer_size);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    run_reader& run = runs[heap.back()];
    switch (written.add(run.line)) {
      case write_end::broken:
        return merge_end::broken;
      case write_end::failed:
        return merge_end::write_failed;
      case write_end::done:
        break;
    }
    if (next_run_line(run, read_error))
      std::push_heap(heap.begin(), heap.end(), after);
    else
      heap.pop_back();
    if (read_error) return merge_end::read_failed;
  }
  return written.flush() ? merge_end::done : merge_end::write_failed;
}

// Opens a new run; 0, or the error number of the failure after its message.
int new_run(std::vector<runtime::owned_fd>& runs) {
  int error = 0;
  runtime::owned_fd file = runtime::create_scratch_file(error);
  if (!file) {
    shell_message("Fehler beim Schreiben einer Zwischendatei von sort");
    return runtime::error_number_of(error, runtime::system_operation::record_open);
  }
  runs.push_back(std::move(file));
  return 0;
}

// 0, or the error number of a merge that did not end, after its message.
int merge_failure(merge_end end, int read_error, const command_io& out, bool into_run) {
  switch (end) {
    case merge_end::read_failed:
      shell_message("Fehler beim Lesen einer Zwischendatei von sort");
      return runtime::error_number_of(read_error, runtime::system_operation::read);
    case merge_end::write_failed:
      if (!into_run) return write_outcome(write_end::failed, out);
      shell_message("Fehler beim Schreiben einer Zwischendatei von sort");
      return write_error_number(out.write_error);
    case merge_end::broken:
      return write_outcome(write_end::broken, out);
    case merge_end::done:
      break;
  }
  return 0;
}

// Merges the runs, `first` on, into `out`; 0 or the error number.
int merge_into(std::vector<runtime::owned_fd>& files, std::size_t first, std::size_t last,
               command_io& out, bool into_run, std::size_t part) {
  const std::size_t read_bytes =
      std::max<std::size_t>(4096, std::min(run_read_bytes, part / (last - first)));
  std::vector<run_reader> runs(last - first);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].file = std::move(files[first + i]);
    runs[i].buffer.resize(read_bytes);
  }
  int read_error = 0;
  return merge_failure(merge_runs(runs, out, read_error), read_error, out, into_run);
}

}  // namespace

int sort_in_runs(runtime::helper_pool& pool, input_buffer& input, command_io& io,
                 std::size_t part) {
  std::vector<runtime::owned_fd> runs;
  // Runs below `first` are merged into a later one; at most
  // most_merge_ways + 1 are open at once, so a large input takes no more
  // descriptors than a small one.
  std::size_t first = 0;
  const auto merge_the_first_ones = [&] {
    if (const int failed = new_run(runs)) return failed;
    command_io run_io;
    run_io.output = runs.back().get();
    if (const int failed = merge_into(runs, first, first + most_merge_ways, run_io, true, part))
      return failed;
    first += most_merge_ways;
    return 0;
  };
  bool at_end = false;
  std::size_t limit = part;
  while (input.size > 0) {
    const std::size_t cut = at_end ? input.size : last_line_start(input);
    if (cut == 0) {
      // A line longer than a part: the part grows until it ends.
      limit = input.size + part;
    } else {
      if (cut > offset_mask) {
        shell_message("Die Eingabe von sort ist zu gro\xE1");
        return runtime::out_of_memory;
      }
      if (const int failed = new_run(runs)) return failed;
      command_io run_io;
      run_io.output = runs.back().get();
      const std::size_t held = input.size;
      input.size = cut;
      {
        line_index index;
        index_lines(pool, input, index);
        switch (sort_and_write(pool, input, index, run_io)) {
          case write_end::failed:
            shell_message("Fehler beim Schreiben einer Zwischendatei von sort");
            return write_error_number(run_io.write_error);
          case write_end::broken:
            shell_message("Abbruch des Befehls sort");
            return 1;
          case write_end::done:
            break;
        }
      }
      std::memmove(input.bytes, input.bytes + cut, held - cut);
      input.size = held - cut;
      limit = part;
      // The merge's buffers take about a part's bytes beside the part's own.
      if (runs.size() - first == most_merge_ways)
        if (const int failed = merge_the_first_ones()) return failed;
    }
    if (at_end) break;
    int read_error = 0;
    const read_end read = read_all(pool, io.input, input, read_error, limit);
    if (const int failed = read_failure(read, read_error)) return failed;
    at_end = read == read_end::done;
  }
  // The memory of the parts goes before the merge takes its own.
  std::free(input.bytes);
  input.bytes = nullptr;
  input.size = input.capacity = 0;
  return merge_into(runs, first, runs.size(), io, false, part);
}

}  // namespace shell
