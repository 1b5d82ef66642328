// group_output.cpp - sort of the dump file, duplicate dropping and the result line.
//
// A sorted line is dropped exactly when its URL key equals the key of the
// line directly before it; nothing else is remembered, so the sort must put
// equal lines next to each other.
//
// Notes: a large sorted file has its entry and start lines made ahead on
// other threads, in pieces read with pread beside the channel, while the
// run's thread takes the lines from the channel as ever and commits them in
// order: star, entry line, start line, count, with its statement check
// before each. A line made ahead is taken only where the channel's buffer
// holds its bytes and its CR LF and they equal the bytes it was made from,
// so a file changed meanwhile, a read that failed on a helper and a piece not
// made in time only leave that line to the quick or plain step. Whether it
// is new is the helper's answer only when the line before was committed from
// the same piece right before it; otherwise the run's thread compares the
// keys itself. The channel writes each line as before, so every write-out,
// and a failure of one, comes at the same line. No helper is started under
// a limit of the address space (their stacks would take room the run needs),
// one that cannot be started leaves its pieces to the others or to the run's
// thread, and at most a few pieces are held at a time.
#include "output/group_output.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "output/result_files.h"
#include "runtime/channels.h"
#include "runtime/command.h"
#include "runtime/console.h"
#include "runtime/helper_pool.h"
#include "runtime/system.h"
#include "runtime/termination.h"
#include "runtime/url_list.h"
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
  // While the previous key is a view into a piece made ahead, which lives
  // until the loop leaves that piece: quick_previous_key is then not set.
  std::string_view made_previous_key;
  bool previous_key_made = false;
  // The piece the last line made ahead came from, and the index after it.
  const void* made_in = nullptr;
  std::size_t made_next = 0;
  std::int64_t made_number = -1;
  // The offset of the channel's next byte in the file, -1 when not known.
  std::int64_t position = 0;
  count distinct_count = 0;
  std::string entry_buffer;
  std::string start_buffer;
};

// Moves the loop's state from its text values to plain bytes, which is
// what the room of the texts then is.
void leave_texts(group_loop& loop) {
  if (!loop.texts_hold_state) return;
  loop.quick_previous_key.assign(loop.previous_key.bytes());
  loop.quick_previous_length = loop.sorted_line.bytes().size();
  loop.sorted_line = text();
  loop.url_key = text();
  loop.previous_key = text();
  loop.texts_hold_state = false;
}

// Copies a previous key that is a view into a piece made ahead into
// quick_previous_key, so that the piece may go.
void settle_previous_key(group_loop& loop) {
  if (!loop.previous_key_made) return;
  loop.quick_previous_key.assign(loop.made_previous_key);
  loop.previous_key_made = false;
}

// The previous key, wherever the loop holds it.
std::string_view previous_key_bytes(const group_loop& loop) {
  if (loop.texts_hold_state) return loop.previous_key.bytes();
  return loop.previous_key_made ? loop.made_previous_key : loop.quick_previous_key;
}

// Puts the line of a start line just written on the list of URLs, when
// one is asked for: the bytes of the sorted line, not escaped.
void list_url(std::string_view sorted_line) {
  if (url_list_started()) add_to_url_list(sorted_line);
}

// One pass of the loop for `line`, written with plain bytes: what the plain
// step does when none of its texts can fail, which the caller has made sure of.
void quick_step(group_loop& loop, std::string_view line) {
  leave_texts(loop);
  settle_previous_key(loop);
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
    list_url(line);
    loop.distinct_count = loop.distinct_count + 1.0f;
  }
  loop.quick_previous_key.assign(key);
  loop.quick_previous_length = line.size();
}

// One pass of the loop as the rule has it, on text values.
void plain_step(group_loop& loop) {
  settle_previous_key(loop);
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
    list_url(loop.sorted_line);
    statement_check();
    loop.distinct_count = loop.distinct_count + 1.0f;
  }
  statement_check();
  loop.previous_key = loop.url_key;
}

// ---- Lines made ahead ----

std::size_t ahead_piece_bytes = default_ahead_piece_bytes;
bool wait_for_each_piece = false;
void (*piece_read_hook)(std::int64_t offset, std::size_t size) = nullptr;
// A piece holds the lines that begin in its stretch of the file; it reads
// this much beyond it, so that every line a quick step could take is whole.
constexpr std::size_t piece_overlap = quick_line_limit + 2;
// Pieces made or waiting at once: with the lines made from its bytes a
// piece takes about four times its size, so the memory held stays under
// 10 MiB however large the sorted file is.
constexpr std::size_t ahead_slots = 8;
// Making a piece takes its helper less time than committing its lines takes
// the run's thread, so a few stay ahead; each more costs its start and end.
constexpr unsigned most_ahead_helpers = 4;

// True for the bytes that end or break a line for read_line: CR, LF, NUL and Ctrl-Z.
constexpr auto line_breaking = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : {'\r', '\n', '\0', '\x1a'})
    table[c] = true;
  return table;
}();

bool plain_byte(char c) {
  return !line_breaking[static_cast<unsigned char>(c)];
}

// One line of a piece: a line that the quick step takes, its bytes within
// the piece's; for a line made as new, its entry and start lines.
struct made_line {
  std::uint32_t start = 0;      // in the piece's bytes
  std::uint32_t length = 0;     // without its CR LF
  std::uint32_t key_start = 0;  // where the key begins within the line
  std::uint32_t entry_at = 0, entry_length = 0;
  std::uint32_t start_line_at = 0, start_line_length = 0;
  bool follows = false;  // the line before in the piece ends where this one begins
  bool is_new = false;   // made as new: its key differs from the line's before, or none follows
};

struct made_piece {
  std::int64_t offset = 0;  // of bytes[0] in the file
  std::string bytes;
  std::vector<made_line> lines;  // in file order
  std::string entries, start_lines;
  bool usable = false;  // false when its read failed or memory ran short
};

// Returns the first place at or after `from` where a line surely begins
// whatever came before: after a CR LF whose CR follows a plain byte (which
// no LF can stand right before), or `bytes`' size when there is none.
std::size_t sure_line_start(std::string_view bytes, std::size_t from) {
  for (std::size_t cr = from >= 2 ? from - 2 : 0; cr + 1 < bytes.size(); ++cr) {
    const void* found = std::memchr(bytes.data() + cr, '\r', bytes.size() - cr - 1);
    if (!found) break;
    cr = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    if (cr >= 1 && bytes[cr + 1] == '\n' && plain_byte(bytes[cr - 1])) return cr + 2;
  }
  return bytes.size();
}

// Makes piece `number` of the sorted file on `fd` in `piece`: reads it
// (with pread, leaving the channel alone) and makes the lines that begin in
// its stretch. Raises nothing; short memory or a failed read leave the piece
// unusable.
void make_piece(int fd, std::int64_t number, std::size_t stretch, made_piece& piece) {
  piece.usable = false;
  piece.lines.clear();
  piece.entries.clear();
  piece.start_lines.clear();
  const auto first = static_cast<std::int64_t>(stretch) * number;
  // Three bytes before the stretch tell whether a line begins at its first.
  piece.offset = first >= 3 ? first - 3 : 0;
  const auto from = static_cast<std::size_t>(first - piece.offset);
  try {
    piece.bytes.resize(from + stretch + piece_overlap);
    const long long got =
        runtime::read_all_at(fd, piece.offset, piece.bytes.data(), piece.bytes.size());
    if (got < 0) return;
    piece.bytes.resize(static_cast<std::size_t>(got));
    if (piece_read_hook) piece_read_hook(piece.offset, piece.bytes.size());
    const std::string_view bytes = piece.bytes;
    const std::size_t stretch_end = from + stretch;
    std::size_t at = first == 0 ? 0 : sure_line_start(bytes, from);
    bool follows = false;
    std::string_view previous_key;
    while (at < stretch_end && at < bytes.size()) {
      std::size_t end = at;
      while (end < bytes.size() && plain_byte(bytes[end]))
        ++end;
      const bool quick = end + 1 < bytes.size() && bytes[end] == '\r' && bytes[end + 1] == '\n' &&
                         end - at <= quick_line_limit;
      if (!quick) {
        follows = false;
        at = sure_line_start(bytes, std::max(end, at + 1));
        continue;
      }
      const std::string_view line = bytes.substr(at, end - at);
      const std::string_view key = url_key_view(line);
      made_line made;
      made.start = static_cast<std::uint32_t>(at);
      made.length = static_cast<std::uint32_t>(line.size());
      made.key_start = static_cast<std::uint32_t>(line.size() - key.size());
      made.follows = follows;
      made.is_new = !follows || key != previous_key;
      if (made.is_new) {
        made.entry_at = static_cast<std::uint32_t>(piece.entries.size());
        for_each_title_piece(key, [&](std::string_view title) { piece.entries.append(title); });
        piece.entries += '=';
        piece.entries.append(key);
        made.entry_length = static_cast<std::uint32_t>(piece.entries.size() - made.entry_at);
        made.start_line_at = static_cast<std::uint32_t>(piece.start_lines.size());
        piece.start_lines.append("start ");
        append_batch_escaped(piece.start_lines, line);
        made.start_line_length =
            static_cast<std::uint32_t>(piece.start_lines.size() - made.start_line_at);
      }
      piece.lines.push_back(made);
      previous_key = key;
      follows = true;
      at = end + 2;
    }
    piece.usable = true;
  } catch (const std::bad_alloc&) {
    piece.lines.clear();
  }
}

// The helpers that make the pieces of the sorted file ahead of the run's
// thread, on the ring of slots that holds them. The run's thread never
// waits for them: a piece not made when it is needed is left to the steps.
class lines_made_ahead {
 public:
  lines_made_ahead(int fd, std::int64_t file_size, std::size_t stretch, unsigned helpers)
      : stretch_(stretch),
        pieces_((file_size + static_cast<std::int64_t>(stretch) - 1) /
                static_cast<std::int64_t>(stretch)),
        pool_(helpers + 1),
        ring_(pool_, pieces_, ahead_slots, piece_maker{fd, stretch}) {}

  lines_made_ahead(const lines_made_ahead&) = delete;
  lines_made_ahead& operator=(const lines_made_ahead&) = delete;

  bool started() const { return ring_.threaded(); }
  std::size_t stretch() const { return stretch_; }

  // Returns piece `number` when it is made and usable, else nullptr. Pieces
  // below the lowest asked for are let go: the caller no longer holds them.
  const made_piece* piece(std::int64_t number) {
    if (number < 0 || number >= pieces_) return nullptr;
    const made_piece* piece = wait_for_each_piece ? &ring_.take(number) : ring_.made(number);
    return piece && piece->usable ? piece : nullptr;
  }

 private:
  struct piece_maker {
    int fd;
    std::size_t stretch;
    void operator()(std::int64_t number, made_piece& piece, bool) const {
      make_piece(fd, number, stretch, piece);
    }
  };

  const std::size_t stretch_;
  const std::int64_t pieces_;
  runtime::helper_pool pool_;
  runtime::pieces_ahead<made_piece, piece_maker> ring_;  // after the pool: ends first
};

// Starts the helpers for the sorted file on `channel` when it is large
// enough and threads may be used (under an address-space limit as many as
// its room lets); nullptr otherwise.
std::unique_ptr<lines_made_ahead> start_lines_ahead(int channel) {
  const std::int64_t size = input_file_size(channel);
  if (size < 4 * static_cast<std::int64_t>(ahead_piece_bytes)) return nullptr;
  const unsigned helpers = runtime::helper_threads(most_ahead_helpers + 1) - 1;
  if (helpers == 0) return nullptr;
  try {
    auto ahead = std::make_unique<lines_made_ahead>(input_channel_descriptor(channel), size,
                                                    ahead_piece_bytes, helpers);
    if (ahead->started()) return ahead;
  } catch (const std::bad_alloc&) {
  }
  return nullptr;
}

// Returns how many of the first `size` bytes at `a` and at `b` are equal
// from the first on.
std::size_t equal_bytes(const char* a, const char* b, std::size_t size) {
  constexpr std::size_t block = 4096;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t take = std::min(block, size - at);
    if (std::memcmp(a + at, b + at, take) != 0) break;
    at += take;
  }
  while (at < size && a[at] == b[at])
    ++at;
  return at;
}

// Takes the channel's next lines as made ahead and commits them, one after
// the other while the channel's buffer holds the bytes they were made from,
// with the statement check before each line after the first, as the loop
// makes it before each line; returns how many it took, 0 when no made line
// stands for the next one (nothing is done then).
std::size_t made_steps(group_loop& loop, lines_made_ahead& ahead) {
  if (loop.position < 0) loop.position = input_channel_position(sorted_file_channel);
  if (loop.position < 0) return 0;
  const auto stretch = static_cast<std::int64_t>(ahead.stretch());
  const std::int64_t number = loop.position / stretch;
  // The previous key may lie in the piece before, which asking for this one lets go.
  if (loop.previous_key_made && number != loop.made_number) settle_previous_key(loop);
  const made_piece* piece = ahead.piece(number);
  if (!piece) return 0;
  loop.made_number = number;
  const auto start = static_cast<std::uint32_t>(loop.position - piece->offset);
  std::size_t index = loop.made_next;
  if (loop.made_in != piece || index >= piece->lines.size() || piece->lines[index].start != start) {
    const auto found =
        std::lower_bound(piece->lines.begin(), piece->lines.end(), start,
                         [](const made_line& line, std::uint32_t at) { return line.start < at; });
    if (found == piece->lines.end() || found->start != start) return 0;
    index = static_cast<std::size_t>(found - piece->lines.begin());
  }
  // The bytes from here on that the buffer holds as the piece does.
  const std::string_view buffered = buffered_input(sorted_file_channel);
  const std::size_t same = equal_bytes(buffered.data(), piece->bytes.data() + start,
                                       std::min(buffered.size(), piece->bytes.size() - start));
  std::size_t taken = 0, count = 0;
  for (; index < piece->lines.size(); ++index) {
    const made_line& made = piece->lines[index];
    const std::size_t size = std::size_t{made.length} + 2;
    if (made.start != start + taken || taken + size > same) break;
    const std::string_view line(piece->bytes.data() + made.start, made.length);
    const std::string_view key = line.substr(made.key_start);
    // The helper's answer holds where the line before was committed from this piece just now.
    const bool after_made =
        loop.previous_key_made && loop.made_in == piece && loop.made_next == index && made.follows;
    const bool is_new = after_made ? made.is_new : key != previous_key_bytes(loop);
    if (is_new && !made.is_new) break;
    if (count > 0) statement_check();
    leave_texts(loop);
    if (is_new) {
      print_text("*");
      write_channel_line(group_file_channel,
                         std::string_view(piece->entries).substr(made.entry_at, made.entry_length));
      write_channel_line(
          start_file_channel,
          std::string_view(piece->start_lines).substr(made.start_line_at, made.start_line_length));
      list_url(line);
      loop.distinct_count = loop.distinct_count + 1.0f;
    }
    loop.made_previous_key = key;
    loop.previous_key_made = true;
    loop.quick_previous_length = made.length;
    loop.made_in = piece;
    loop.made_next = index + 1;
    taken += size;
    ++count;
  }
  // A statement check that ends the run above leaves these bytes untaken: no read follows then.
  if (taken > 0) take_buffered_input(sorted_file_channel, taken);
  loop.position += static_cast<std::int64_t>(taken);
  return count;
}

}  // namespace

void set_ahead_piece_bytes(std::size_t bytes, bool wait_for_each) {
  ahead_piece_bytes = bytes;
  wait_for_each_piece = wait_for_each;
}

void set_piece_read_hook(void (*read)(std::int64_t offset, std::size_t size)) {
  piece_read_hook = read;
}

void write_group_output(count total_url_count, group_steps steps) {
  statement_check();
  open_channel("I", sorted_file_channel, "urltrawl.out");
  // An outside sort made it as its redirection makes files: for the run's
  // user alone from here on, as the built-in sort makes it.
  set_channel_permissions(sorted_file_channel, private_permissions);
  statement_check();
  open_result_files();
  statement_check();
  group_loop loop;
  const std::unique_ptr<lines_made_ahead> ahead =
      steps == group_steps::ahead ? start_lines_ahead(sorted_file_channel) : nullptr;
  statement_check();
  print_text("Ergebnis");
  for (;;) {
    statement_check();
    // A line the buffer holds whole and plain, with room to spare in the
    // store, stands as made ahead or takes the quick step; every other line
    // takes the plain one. A line made ahead is in the buffer, where the end
    // of the channel is not asked of the file.
    const bool room_to_spare =
        steps != group_steps::plain && store_holds_values(plain_step_values, quick_line_limit);
    if (room_to_spare && ahead && made_steps(loop, *ahead) > 0) continue;
    if (end_of_channel(sorted_file_channel)) break;
    if (room_to_spare) {
      if (const auto line = take_buffered_line(sorted_file_channel, quick_line_limit)) {
        if (loop.position >= 0) loop.position += static_cast<std::int64_t>(line->size()) + 2;
        quick_step(loop, *line);
        continue;
      }
    }
    loop.position = -1;
    plain_step(loop);
  }
  statement_check();
  print_number(loop.distinct_count);
  print_line(
      concatenate(concatenate(" URLs, also", number_to_text(total_url_count - loop.distinct_count)),
                  " doppelte URLs ignoriert."));
}

}  // namespace output
