// channels.h - file channels: numbered open files in input, output or record mode.
//
// A channel is a number from 1 to 255 naming one open file. Input mode reads
// lines through a channel buffer, output mode writes through one and cuts
// off an existing file's content only when the buffer is first written out,
// record mode reads fixed-length records. Every failure raises its error
// number (errors.h) and does not return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "runtime/text.h"

namespace runtime {

enum class channel_mode { input, output, record };

// Opens `name` on `channel` in input ("I") or output ("O") mode, by the
// first byte of `mode` in either case. Raises 54 (empty mode), 52 (empty name
// or channel outside 1..255), 64 (wild cards or invalid name), 55 (channel
// open; output mode: file open on another channel), 53/76/70/75/67 as the
// system refuses. Output mode creates a missing file at once.
void open_channel(std::string_view mode, int channel, std::string_view name);

// Opens `name` on `channel` in record mode with records of `record_length`
// bytes, creating a missing file; falls back to write-only, then read-only
// access when read-write is refused. Raises 5 for a record length below 1.
void open_record_channel(std::string_view name, int channel, int record_length);

// Returns -1 when no further byte can be delivered, 0 otherwise. Raises 54
// for an output channel, 52 for a channel that is not open.
int end_of_channel(int channel);

// Returns the file's size in bytes now (an output channel's buffer is
// written out first). 64 bits: working copies may exceed 2 GB.
std::int64_t channel_length(int channel);

// Reads record `record_number` (from 1) into the record buffer; past the end
// the buffer gets NUL and the not-at-end flag is cleared. Raises 52, 54, 63.
void read_record(int channel, std::int64_t record_number);

// Reads up to dest.size() bytes from byte offset `offset` (0-based) of a
// record-mode channel of record length 1 into `dest`; returns the count.
// A short count clears the not-at-end flag. The scanner's block path.
std::size_t read_record_block(int channel, std::int64_t offset, std::span<char> dest);

// Makes `channel` the source of the next read_line. Raises 52.
void select_input_channel(int channel);

// Reads the next line of the selected channel into `variable`, without its
// CR or CR LF and without NUL bytes; a lone LF stays in the line. Raises 62
// at the end of the file, 5 or 14 for a line longer than a text value holds.
void read_line(text& variable);

// Appends bytes to an output channel's buffer, writing it out whenever it is
// full; keeps the channel's column. Raises 61 when the system writes fewer bytes.
void write_channel_bytes(int channel, std::string_view bytes);

// Returns whether `channel` is open, and in which mode.
bool channel_is_open(int channel);
channel_mode channel_mode_of(int channel);
// Returns the bytes of code 32 or above written since the last CR, and the line width (255).
int channel_column(int channel);
int channel_line_width(int channel);

// Closes the listed channels in order, writing out output buffers; a channel
// that is not open is passed over. Raises 61 when a write-out fails.
void close_channels(std::initializer_list<int> channels);
void close_all_channels();

// Deletes the files that `name` matches (wild cards allowed, ordinary files
// only). Raises 53 (none matches, or refused for another reason), 55 (open
// on a channel), 75 (access refused).
void delete_file(std::string_view name);

}  // namespace runtime
