// channels.cpp - file channels: open, read lines and records, write, close, delete.
//
// Notes:
// - Input and output mode move their bytes through a channel buffer of 64 KiB
//   (a setting, so tests can meet its edges with small files); a large buffer
//   keeps the system calls of a dump of a million URLs few.
// - Every channel file is a work file of the run (work_file.h): output mode
//   creates its file anew at the open (every other spelling and the old name
//   removed, then O_CREAT|O_EXCL|O_NOFOLLOW), so a link planted under the
//   name is replaced, never written through. The old content is therefore
//   gone from the open on, not only from the first write-out: cutting an old
//   file off in place would write through whatever stands under the name.
//   A file opened and closed without a write is left empty, and a failed
//   run still leaves what it wrote. Input and record mode read only a
//   regular file of the run's user with one link; record mode creates a
//   missing working copy anew. Anything else under a name is refused (75).
// - Record mode reads through a block of record_block_size bytes with pread:
//   a record inside the block is served from it, any other record (one past
//   the block's bytes included, so a file that grew is seen) reads the block
//   that holds it. Nothing else in the run writes a file while it is open in
//   record mode (an output open of it fails with 55), so the block is never
//   stale for the run's own writes; a change by another process to bytes
//   already in the block is seen once the block is read again.
// - Record positions are 64-bit file offsets, so working copies past 2 GB can
//   be read; 63 is raised for a position that no file offset can hold.
// - Every open uses O_CLOEXEC, so commands that the run starts inherit no
//   channel; a FIFO named like a work file never holds an open up (it is
//   refused, or replaced by output mode).
// - A write-out that fails frees its channel before the error is raised, and
//   close_all_channels closes every channel before it raises the first
//   failure, so the end of a run can close, report and exit.
// - How the system's answers (errno) become error numbers is the errno table
//   in system.cpp. Before any system call, an empty name gives 52 and "*",
//   "?" or NUL in the name 64 (delete_file: wild cards in the last part
//   match, elsewhere 64); an input open's ENOENT is 53 for a missing file
//   and 76 for a missing folder.
// - Beyond the errno table, a work file is refused (75) when a symlink, FIFO,
//   device, socket or folder stands under its name, when it belongs to
//   another user or has other links, and when its old name cannot be removed
//   for a create (a sticky folder, a folder the run may not write).
// - Record mode only reads its file, so it asks for reading only; a
//   read-only working copy is scanned as before.
#include "runtime/channels.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "runtime/errors.h"
#include "runtime/file_names.h"
#include "runtime/system.h"
#include "runtime/work_file.h"

namespace runtime {

namespace {

// The size of the channel buffer of input and output mode, taken at each open.
std::size_t channel_buffer_bytes = default_channel_buffer_size;
// The block through which record mode reads.
constexpr std::size_t record_block_size = 64 * 1024;
// read_line joins its line from pieces of this many bytes; the text store
// must hold each join (see line_builder).
constexpr std::size_t line_piece_size = 255;

constexpr int lowest_channel = 1;
constexpr int highest_channel = 255;
constexpr int no_channel = 0;
constexpr int ctrl_z = 26;
constexpr int end_of_file = -1;

// The bytes at which read_line stops its bulk copy, in the order of special_at.
constexpr std::array<unsigned char, 4> special_bytes = {'\r', '\n', '\0', ctrl_z};
constexpr std::size_t position_unknown = std::numeric_limits<std::size_t>::max();

struct channel_state {
  channel_mode mode = channel_mode::input;
  int fd = -1;
  std::size_t buffer_size = 0;  // of `buffer`, in input and output mode
  std::string resolved;         // absolute_path of the resolved name
  bool not_at_end = true;
  int column = 0;
  int line_width = 255;

  // Input and output mode: the channel buffer. Input: `held` bytes, the next
  // one at `next`. Output: `held` bytes waiting.
  std::unique_ptr<char[]> buffer;
  std::size_t held = 0;
  std::size_t next = 0;
  // Input mode: for each of special_bytes the position of its first
  // occurrence at or after `next` in the buffer (`held` when there is none),
  // valid while it is not below `next`; position_unknown after a refill.
  std::array<std::size_t, special_bytes.size()> special_at{};

  // Record mode: the record length, the last record read, and the block.
  std::int64_t record_length = 1;
  std::int64_t current_record = 0;
  std::unique_ptr<char[]> block;
  std::int64_t block_offset = 0;
  std::size_t block_held = 0;

  // Output mode: the room on the file's file system, less what was written out since.
  disk_room room;
};

std::array<std::unique_ptr<channel_state>, highest_channel + 1> channel_table;
int selected_input = no_channel;

bool in_range(int channel) {
  return channel >= lowest_channel && channel <= highest_channel;
}

// Returns the open channel `channel`; raises 52 when it is out of range or not open.
channel_state& open_state(int channel) {
  if (!in_range(channel) || !channel_table[channel]) raise_error(bad_file_name_or_number);
  return *channel_table[channel];
}

// Opens the work file `name` (resolved as `resolved`) for `mode`: input mode
// reads only the run's own regular file; output mode creates it anew; record
// mode reads the run's own file, or creates it anew when there is none.
// Returns the open file; raises the open's error number when it is refused.
opened_work_file open_for_mode(std::string_view name, const std::string& resolved,
                               channel_mode mode, unsigned permissions) {
  switch (mode) {
    case channel_mode::input:
      return open_work_file(resolved);
    case channel_mode::output:
      return create_work_file(name, permissions, work_file_access::write);
    case channel_mode::record:
      break;
  }
  opened_work_file opened;
  const int number = try_open_work_file(resolved, opened);
  // Read back at once: no one else may write it meanwhile.
  if (number == file_not_found) return create_work_file(name, 0644, work_file_access::read_write);
  if (number != 0) raise_error(number);
  return opened;
}

// Closes `fd`; returns 0 or the errno of a failure that lost data.
int close_descriptor(int fd) {
  return owned_fd(fd).close();
}

// Frees channel `channel` and closes its file; returns the error number of a
// failed close (data the system could not keep) or 0.
int free_channel(int channel) {
  std::unique_ptr<channel_state> state = std::move(channel_table[channel]);
  if (selected_input == channel) selected_input = no_channel;
  if (!state || state->fd < 0) return 0;
  const int error = close_descriptor(state->fd);
  return error == 0 ? 0 : error_number_of(error, system_operation::close);
}

// Writes out the channel buffer of output channel `channel`. Returns 0, or the error number of a
// failure; the channel is then freed already.
int write_out_or_free(int channel) {
  channel_state& state = *channel_table[channel];
  int number = 0;
  // Emptied first, so that a signal that stops the write does not leave the
  // bytes to be written again at the close.
  const std::size_t held = std::exchange(state.held, 0);
  claim_room(state.room, held);
  if (const int error = write_all(state.fd, std::string_view(state.buffer.get(), held)))
    number = error_number_of(error, system_operation::write_out);
  if (number != 0) free_channel(channel);
  return number;
}

// Writes out the channel buffer of output channel `channel`; raises the
// failure's error number after freeing the channel.
void write_out(int channel) {
  if (const int number = write_out_or_free(channel)) raise_error(number);
}

// Closes channel `channel` (open), writing out an output buffer; returns the
// error number of a failure, the channel freed in any case.
int close_one(int channel) {
  if (channel_table[channel]->mode == channel_mode::output)
    if (const int number = write_out_or_free(channel)) return number;
  return free_channel(channel);
}

// ---- Input mode ----

// Makes sure a byte stands at `next`: refills the buffer when it is used up.
// Returns false at the end of the file (the flag cleared). A Ctrl-Z is not
// looked at here.
bool byte_available(channel_state& state) {
  if (!state.not_at_end) return false;
  if (state.next < state.held) return true;
  const long long count = retry_call(
      [&] { return platform::read(state.fd, state.buffer.get(), state.buffer_size); });
  if (count < 0) raise_error(error_number_of(errno, system_operation::read));
  state.held = static_cast<std::size_t>(count);
  state.next = 0;
  state.special_at.fill(position_unknown);
  if (count == 0) {
    state.not_at_end = false;
    return false;
  }
  return true;
}

// Returns the next byte, or end_of_file; a Ctrl-Z stays where it is and ends the file.
int peek_byte(channel_state& state) {
  if (!byte_available(state)) return end_of_file;
  const auto byte = static_cast<unsigned char>(state.buffer[state.next]);
  if (byte == ctrl_z) {
    state.not_at_end = false;
    return end_of_file;
  }
  return byte;
}

// Returns the next byte and moves past it, or end_of_file.
int read_byte(channel_state& state) {
  const int byte = peek_byte(state);
  if (byte != end_of_file) ++state.next;
  return byte;
}

// Puts the byte just read back.
void put_back(channel_state& state) {
  --state.next;
}

// Returns the position of the first special byte at or after `next` in the
// buffer, `held` when there is none. Each byte kind keeps its last found
// position, so every byte of the buffer is searched at most once per kind.
std::size_t next_special(channel_state& state) {
  const char* buffer = state.buffer.get();
  std::size_t first = state.held;
  for (std::size_t kind = 0; kind < special_bytes.size(); ++kind) {
    std::size_t& at = state.special_at[kind];
    if (at == position_unknown || at < state.next) {
      const void* found =
          std::memchr(buffer + state.next, special_bytes[kind], state.held - state.next);
      at = found ? static_cast<std::size_t>(static_cast<const char*>(found) - buffer) : state.held;
    }
    first = std::min(first, at);
  }
  return first;
}

// The line of read_line as it grows. Its bytes are collected in pieces of
// line_piece_size bytes, and each full piece, a text value of its own, is
// joined to the line as line = concatenate(line, piece); the last piece is
// joined when the line ends. The buffers are kept from one line to the next.
struct line_builder {
  std::string& piece;
  text_builder line;

  line_builder(std::string& piece_buffer, std::string& line_buffer)
      : piece(piece_buffer), line(line_buffer, {}) {
    piece.clear();
  }

  void join() {
    line.append_held_piece(piece);
    piece.clear();
  }

  void append(const char* from, std::size_t count) {
    while (count > 0) {
      const std::size_t take = std::min(count, line_piece_size - piece.size());
      piece.append(from, take);
      from += take;
      count -= take;
      if (piece.size() == line_piece_size) join();
    }
  }

  void append(char byte) { append(&byte, 1); }
};

// ---- Record mode ----

// Reads up to `size` bytes at `offset` into `dest` until the file ends;
// returns the count. Raises the read's error number.
std::size_t read_at(int fd, std::int64_t offset, char* dest, std::size_t size) {
  const long long count = read_all_at(fd, offset, dest, size);
  if (count < 0) raise_error(error_number_of(errno, system_operation::read));
  return static_cast<std::size_t>(count);
}

// Returns the record-mode channel `channel`; raises 52 or 54.
channel_state& record_state(int channel) {
  channel_state& state = open_state(channel);
  if (state.mode != channel_mode::record) raise_error(bad_file_mode);
  return state;
}

// ---- Deleting ----

bool has_wild_card(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos;
}

bool regular_file_at(const std::string& path) {
  platform::file_status status;
  return platform::status_at(platform::current_folder, path.c_str(), status, true) == 0 &&
         status.kind == platform::file_kind::regular;
}

// Returns the ordinary files of `directory` whose names match `pattern`, by
// their own bytes or their code page 850 form, in byte order; names that
// begin with "." are hidden and not searched.
std::vector<std::string> matching_files(const std::string& directory, std::string_view pattern) {
  std::vector<std::string> found;
  const owned_fd folder(retry_call([&] {
    return platform::open_file(platform::current_folder,
                               directory.empty() ? "." : directory.c_str(),
                               platform::open_read | platform::open_folder);
  }));
  if (!folder) return found;
  const std::unique_ptr<char[]> block(new char[platform::folder_block_bytes]);
  platform::folder_entry entry;
  for (;;) {
    const long got = retry_call([&] {
      return platform::read_folder_block(folder.get(), false, block.get(),
                                         platform::folder_block_bytes);
    });
    if (got <= 0) break;
    for (std::size_t at = 0;
         platform::next_folder_entry(block.get(), static_cast<std::size_t>(got), at, entry);) {
      // A name that stands for characters it cannot carry names no file.
      if (entry.name_lost) continue;
      const std::string name(entry.name);
      if (name.empty() || name.front() == '.') continue;
      bool match = wild_card_match(pattern, name);
      if (!match)
        if (const auto cp850 = platform::name_in_code_page_850(name))
          match = wild_card_match(pattern, *cp850);
      if (!match) continue;
      std::string path = directory.empty() ? name : directory;
      if (!directory.empty()) {
        if (path.back() != '/') path += '/';
        path += name;
      }
      if (regular_file_at(path)) found.push_back(std::move(path));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool open_on_a_channel(const std::string& absolute) {
  for (const auto& state : channel_table)
    if (state && state->resolved == absolute) return true;
  return false;
}

}  // namespace

// ---- Opening ----

namespace {

// Opens `name` on `channel` in `mode` after the checks common to both opens.
void open_in_mode(channel_mode mode, int channel, std::string_view name, std::int64_t record_length,
                  unsigned permissions = 0666) {
  const std::string resolved = resolve_name(name);
  const std::string absolute = absolute_path(resolved);
  if (!in_range(channel)) raise_error(bad_file_name_or_number);
  if (channel_table[channel]) raise_error(file_already_open);
  if (mode == channel_mode::record && record_length < 1) raise_error(illegal_function_call);
  if (mode == channel_mode::output && open_on_a_channel(absolute)) raise_error(file_already_open);

  std::unique_ptr<channel_state> state;
  try {
    state = std::make_unique<channel_state>();
    if (mode == channel_mode::record)
      state->block.reset(new char[record_block_size]);
    else {
      state->buffer_size = channel_buffer_bytes;
      state->buffer.reset(new char[state->buffer_size]);
    }
  } catch (const std::bad_alloc&) {
    raise_error(out_of_memory);
  }

  opened_work_file opened = open_for_mode(name, resolved, mode, permissions);
  try {
    state->resolved = absolute_path(opened.path);
  } catch (const std::bad_alloc&) {
    raise_error(out_of_memory);
  }
  state->mode = mode;
  state->fd = opened.fd.release();
  state->not_at_end = true;
  state->column = 0;
  state->line_width = 255;
  state->record_length = record_length;
  state->special_at.fill(position_unknown);
  channel_table[channel] = std::move(state);
}

// Raises 52 for an empty name and 64 for one that is no valid file name.
void check_name(std::string_view name) {
  if (name.empty()) raise_error(bad_file_name_or_number);
  if (has_wild_card(name) || name.find('\0') != std::string_view::npos) raise_error(bad_file_name);
}

}  // namespace

void set_channel_buffer_size(std::size_t bytes) {
  channel_buffer_bytes = bytes;
}

void open_channel(std::string_view mode, int channel, std::string_view name, unsigned permissions) {
  if (mode.empty()) raise_error(bad_file_mode);
  channel_mode chosen;
  switch (mode.front()) {
    case 'I':
    case 'i':
      chosen = channel_mode::input;
      break;
    case 'O':
    case 'o':
      chosen = channel_mode::output;
      break;
    default:
      raise_error(bad_file_mode);
  }
  check_name(name);
  open_in_mode(chosen, channel, name, 1, permissions);
}

void open_record_channel(std::string_view name, int channel, int record_length) {
  check_name(name);
  open_in_mode(channel_mode::record, channel, name, record_length);
}

// ---- Reading ----

int end_of_channel(int channel) {
  channel_state& state = open_state(channel);
  if (state.mode == channel_mode::output) raise_error(bad_file_mode);
  if (!state.not_at_end) return -1;
  if (state.mode == channel_mode::record) return 0;
  return peek_byte(state) == end_of_file ? -1 : 0;
}

std::int64_t channel_length(int channel) {
  channel_state& state = open_state(channel);
  if (state.mode == channel_mode::output) write_out(channel);
  platform::file_status status;
  if (platform::status_of(state.fd, status) != 0) raise_error(device_io_error);
  return static_cast<std::int64_t>(status.size);
}

void read_record(int channel, std::int64_t record_number) {
  channel_state& state = record_state(channel);
  if (record_number < 1) raise_error(bad_record_number);
  // The record buffer holds one byte; a record is never shorter.
  if (state.record_length < 1) raise_error(bad_record_length);
  if (record_number - 1 > std::numeric_limits<std::int64_t>::max() / state.record_length)
    raise_error(bad_record_number);
  const std::int64_t position = (record_number - 1) * state.record_length;
  const bool in_block = position >= state.block_offset &&
                        position - state.block_offset < static_cast<std::int64_t>(state.block_held);
  if (!in_block) {
    state.block_offset = position - position % static_cast<std::int64_t>(record_block_size);
    state.block_held = 0;  // kept empty should the read fail
    state.block_held = read_at(state.fd, state.block_offset, state.block.get(), record_block_size);
  }
  const std::int64_t at = position - state.block_offset;
  if (at < static_cast<std::int64_t>(state.block_held)) {
    set_record_buffer_byte(static_cast<unsigned char>(state.block[static_cast<std::size_t>(at)]));
  } else {
    set_record_buffer_byte(0);  // beyond the end of the file
    state.not_at_end = false;
  }
  state.current_record = record_number;
}

std::size_t read_record_block(int channel, std::int64_t offset, std::span<char> dest) {
  channel_state& state = record_state(channel);
  if (offset < 0) raise_error(bad_record_number);
  const std::size_t count = read_at(state.fd, offset, dest.data(), dest.size());
  if (count < dest.size()) state.not_at_end = false;
  if (count > 0) state.current_record = offset + static_cast<std::int64_t>(count);
  // The block may now lag behind what was just read; read it afresh next time.
  state.block_held = 0;
  return count;
}

long long read_record_block_quietly(int channel, std::int64_t offset, std::span<char> dest) {
  if (!in_range(channel) || !channel_table[channel]) return -1;
  const channel_state& state = *channel_table[channel];
  if (state.mode != channel_mode::record || offset < 0) return -1;
  return read_all_at(state.fd, offset, dest.data(), dest.size());
}

void select_input_channel(int channel) {
  open_state(channel);
  selected_input = channel;
}

void read_line(text& variable) {
  // The selection holds for this one read, whatever its outcome.
  const int channel = selected_input;
  selected_input = no_channel;
  channel_state& state = open_state(channel);
  if (state.mode != channel_mode::input) raise_error(bad_file_mode);

  if (peek_byte(state) == end_of_file) raise_error(input_past_end);
  // A line of one piece that the buffer holds up to its CR LF, with room in
  // the store for every value its build holds (the piece, the joined line and
  // the variable's new value): the variable takes it at once, as the build
  // would leave it.
  if (const std::size_t stop = next_special(state);
      stop + 1 < state.held && stop - state.next < line_piece_size && state.buffer[stop] == '\r' &&
      state.buffer[stop + 1] == '\n' &&
      store_holds_values(3, static_cast<std::int64_t>(stop - state.next))) {
    variable.assign(std::string_view(state.buffer.get() + state.next, stop - state.next));
    state.next = stop + 2;
    return;
  }
  static std::string piece_buffer, line_buffer;
  line_builder line(piece_buffer, line_buffer);
  bool after_line_lf = false;  // the last byte handled was an LF of this line
  while (byte_available(state)) {
    // Bytes other than CR, LF, NUL and Ctrl-Z go into the line in one run.
    const std::size_t stop = next_special(state);
    if (stop > state.next) {
      line.append(state.buffer.get() + state.next, stop - state.next);
      state.next = stop;
      after_line_lf = false;
      continue;
    }
    const auto byte = static_cast<unsigned char>(state.buffer[state.next]);
    if (byte == ctrl_z) {
      state.not_at_end = false;  // stays in place: the file ends before it
      break;
    }
    ++state.next;
    if (byte == '\0') {
      after_line_lf = false;  // dropped, but it stands between an LF and a CR
    } else if (byte == '\n') {
      line.append('\n');
      after_line_lf = true;
    } else if (after_line_lf) {  // a CR right after an LF of the line is part of it
      line.append('\r');
      after_line_lf = false;
    } else {
      // The CR ends the line; an LF right after it belongs to the line end.
      const int following = read_byte(state);
      if (following != end_of_file && following != '\n') put_back(state);
      break;
    }
  }
  line.join();
  variable.assign(line.line.bytes());
}

std::optional<std::string_view> take_buffered_line(int channel, std::size_t longest) {
  channel_state& state = open_state(channel);
  if (state.mode != channel_mode::input) raise_error(bad_file_mode);
  if (!state.not_at_end || state.next >= state.held) return std::nullopt;
  const std::size_t stop = next_special(state);
  // The line must end at a CR whose LF is in the buffer too, within `longest`.
  if (stop - state.next > longest || stop + 1 >= state.held) return std::nullopt;
  if (state.buffer[stop] != '\r' || state.buffer[stop + 1] != '\n') return std::nullopt;
  const std::string_view line(state.buffer.get() + state.next, stop - state.next);
  state.next = stop + 2;
  return line;
}

namespace {

// Returns the open input channel `channel`; raises 52 or 54.
channel_state& input_state(int channel) {
  channel_state& state = open_state(channel);
  if (state.mode != channel_mode::input) raise_error(bad_file_mode);
  return state;
}

}  // namespace

std::string_view buffered_input(int channel) {
  const channel_state& state = input_state(channel);
  if (!state.not_at_end || state.next >= state.held) return {};
  return {state.buffer.get() + state.next, state.held - state.next};
}

void take_buffered_input(int channel, std::size_t count) {
  channel_state& state = input_state(channel);
  assert(state.not_at_end && count <= state.held - state.next);
  state.next += count;
}

std::int64_t input_channel_position(int channel) {
  const channel_state& state = input_state(channel);
  const long long read_up_to = platform::seek(state.fd, 0, platform::seek_from::current);
  if (read_up_to < 0) return -1;
  return static_cast<std::int64_t>(read_up_to) - static_cast<std::int64_t>(state.held - state.next);
}

std::int64_t input_file_size(int channel) {
  platform::file_status status;
  if (platform::status_of(input_state(channel).fd, status) != 0) return -1;
  return static_cast<std::int64_t>(status.size);
}

int input_channel_descriptor(int channel) {
  return input_state(channel).fd;
}

// ---- Writing ----

void write_channel_bytes(int channel, std::string_view bytes) {
  channel_state& state = open_state(channel);
  if (state.mode != channel_mode::output) raise_error(bad_file_mode);
  while (!bytes.empty()) {
    if (state.held == state.buffer_size) write_out(channel);
    const std::size_t take = std::min(bytes.size(), state.buffer_size - state.held);
    std::memcpy(state.buffer.get() + state.held, bytes.data(), take);
    state.held += take;
    // The column counts the bytes of code 32 or above since the last CR.
    std::string_view chunk = bytes.substr(0, take);
    if (const std::size_t cr = chunk.rfind('\r'); cr != std::string_view::npos) {
      state.column = 0;
      chunk.remove_prefix(cr + 1);
    }
    const auto printing = std::count_if(chunk.begin(), chunk.end(),
                                        [](char c) { return static_cast<unsigned char>(c) >= 32; });
    state.column = static_cast<int>((state.column + printing) & 0xFF);
    bytes.remove_prefix(take);
  }
}

void write_channel_line(int channel, std::string_view bytes) {
  channel_state& state = open_state(channel);
  if (state.mode != channel_mode::output) raise_error(bad_file_mode);
  // Room for the whole line: no write-out comes between its bytes.
  if (state.buffer_size - state.held >= bytes.size() + 2) {
    char* const at = state.buffer.get() + state.held;
    std::memcpy(at, bytes.data(), bytes.size());
    at[bytes.size()] = '\r';
    at[bytes.size() + 1] = '\n';
    state.held += bytes.size() + 2;
    state.column = 0;
    return;
  }
  write_channel_bytes(channel, bytes);
  write_channel_bytes(channel, "\r\n");
}

void write_out_channel(int channel) {
  channel_state& state = open_state(channel);
  if (state.mode != channel_mode::output) raise_error(bad_file_mode);
  state.room.known = false;
  if (state.held > 0) write_out(channel);
}

namespace {

// A write-out may wait while this much more than the waiting bytes is free.
constexpr std::uint64_t room_to_spare = std::uint64_t{8} << 20;

// True when the bytes waiting in `state` surely fit on its file system.
bool surely_has_room(channel_state& state) {
  // The limit is the process's own: asked once.
  static const bool no_file_size_limit = longest_writable_file() == UINT64_MAX;
  return no_file_size_limit && room_for(state.room, state.fd, state.held + room_to_spare);
}

}  // namespace

void write_out_channel_unless_room(int channel) {
  channel_state& state = open_state(channel);
  if (state.mode != channel_mode::output) raise_error(bad_file_mode);
  if (state.held > 0 && !surely_has_room(state)) write_out(channel);
}

// ---- Channel state ----

bool channel_is_open(int channel) {
  return in_range(channel) && channel_table[channel] != nullptr;
}

channel_mode channel_mode_of(int channel) {
  return open_state(channel).mode;
}

unsigned channel_permissions(int channel) {
  const channel_state& state = open_state(channel);
  platform::file_status status;
  if (platform::status_of(state.fd, status) != 0)
    raise_error(error_number_of(errno, system_operation::read));
  return status.mode;
}

void set_channel_permissions(int channel, unsigned permissions) {
  const unsigned wanted = permissions & 0777 & ~creation_mask();
  if (channel_permissions(channel) == wanted) return;
  if (retry_call([&] { return platform::change_mode(open_state(channel).fd, wanted); }) == 0)
    return;
  // A file system that keeps no permissions of its own (FAT, some network
  // shares) refuses the change for the owner as well: nothing to keep there.
  if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOTSUP || errno == EROFS) return;
  raise_error(error_number_of(errno, system_operation::write_out));
}

int channel_column(int channel) {
  return open_state(channel).column;
}

int channel_line_width(int channel) {
  return open_state(channel).line_width;
}

// ---- Closing and deleting ----

void close_channels(std::initializer_list<int> channels) {
  int first_failure = 0;
  for (const int channel : channels) {
    if (!channel_is_open(channel)) continue;
    const int number = close_one(channel);
    if (first_failure == 0) first_failure = number;
  }
  if (first_failure != 0) raise_error(first_failure);
}

void close_all_channels() {
  int first_failure = 0;
  for (int channel = lowest_channel; channel <= highest_channel; ++channel) {
    if (!channel_table[channel]) continue;
    const int number = close_one(channel);
    if (first_failure == 0) first_failure = number;
  }
  // A failed write-out frees its channel too: the end of a run relies on it.
  assert(std::none_of(std::begin(channel_table), std::end(channel_table),
                      [](const auto& state) { return state != nullptr; }));
  if (first_failure != 0) raise_error(first_failure);
}

void delete_file(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) raise_error(file_not_found);
  std::size_t last_separator = name.find_last_of("\\/");
  const std::string_view last_part =
      last_separator == std::string_view::npos ? name : name.substr(last_separator + 1);
  const std::string_view directory_part = last_separator == std::string_view::npos
                                              ? std::string_view()
                                              : name.substr(0, last_separator + 1);
  if (has_wild_card(directory_part)) raise_error(bad_file_name);

  std::vector<std::string> files;
  if (has_wild_card(last_part)) {
    files = matching_files(resolve_name(directory_part), last_part);
  } else if (!last_part.empty() && last_part.front() != '.') {
    std::string path = resolve_name(name);
    if (regular_file_at(path)) files.push_back(std::move(path));
  }
  if (files.empty()) raise_error(file_not_found);
  for (const std::string& path : files) {
    if (open_on_a_channel(absolute_path(path))) raise_error(file_already_open);
    // Freeing the pages of a large file (the sorted dump) goes to a thread.
    if (const int error = remove_file(path))
      raise_error(error_number_of(error, system_operation::remove));
  }
}

}  // namespace runtime
