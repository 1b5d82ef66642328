// channels.h - file channels: numbered open files in input, output or record mode.
//
// A channel is a number from 1 to 255 naming one open file. Input mode reads
// lines through a channel buffer, output mode writes through one into a file
// created anew at the open, record mode reads fixed-length records. Every
// channel file is a work file (work_file.h): written only when created anew,
// read only when it is a regular file of the run's user with one link.
// Every failure raises its error number (errors.h) and does not return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "runtime/text.h"
#include "runtime/work_file.h"

namespace runtime {

enum class channel_mode { input, output, record };

// The size of an input or output channel's buffer, and a setting for it that
// holds for channels opened afterwards (tests meet the buffer's edges with it).
inline constexpr std::size_t default_channel_buffer_size = 64 * 1024;
void set_channel_buffer_size(std::size_t bytes);

// Opens `name` on `channel` in input ("I") or output ("O") mode, by the
// first byte of `mode` in either case. Raises 54 (empty mode), 52 (empty name
// or channel outside 1..255), 64 (wild cards or invalid name), 55 (channel
// open; output mode: file open on another channel, by absolute_path of the
// resolved name), 7 (no memory for the channel), 53/76/70/75/67/57 as the
// system refuses (the table in channels.cpp), 75 for a work file refused
// (work_file.h). Input mode opens only the run's own regular file with one
// link. Output mode creates the file anew (every spelling of the name
// removed first), so it is there and empty from the open on, with
// `permissions` less the umask (for its owner alone unless told).
void open_channel(std::string_view mode, int channel, std::string_view name,
                  unsigned permissions = private_permissions);

// Opens `name` on `channel` in record mode with records of `record_length`
// bytes, for reading: the run's own regular file with one link, or, when no
// file has the name, a file created anew. Raises 5 for a record length below
// 1, and otherwise as open_channel does (its "any other failure" is 75).
void open_record_channel(std::string_view name, int channel, int record_length);

// Returns -1 when no further byte can be delivered, 0 otherwise (a record
// channel: -1 once a record read came back short). Raises 54 for an output
// channel, 52 for a channel that is not open, 57/70/75 when a read fails.
int end_of_channel(int channel);

// Returns the file's size in bytes now (an output channel's buffer is
// written out first). 64 bits: working copies may exceed 2 GB. Raises 52,
// and 61 like write_channel_bytes for an output channel.
std::int64_t channel_length(int channel);

// Reads record `record_number` (from 1) into the record buffer: the byte the
// file holds at its position, read through a block buffer. Past the end the
// buffer gets NUL and the not-at-end flag is cleared. Raises 52 (not open),
// 54 (not record mode), 63 (below 1, or a position no file offset holds),
// 57/70/75 when the read fails.
void read_record(int channel, std::int64_t record_number);

// Reads up to dest.size() bytes from byte offset `offset` (0-based) of a
// record-mode channel of record length 1 into `dest`; returns the count.
// A short count clears the not-at-end flag. The scanner's block path: one
// pread straight into `dest`. Raises 52, 54, 63 (offset below 0), 57/70/75.
std::size_t read_record_block(int channel, std::int64_t offset, std::span<char> dest);

// Reads like read_record_block, but raises nothing and leaves the channel's
// state alone: returns the count (short only at the end of the file), or -1
// when the read fails. Several threads may read parts of one channel at
// once while the run's thread waits for them; a failure is then raised by
// the run's thread, reading the same bytes with read_record_block.
long long read_record_block_quietly(int channel, std::int64_t offset, std::span<char> dest);

// Makes `channel` the source of the next read_line. Raises 52 for a channel
// outside 1..255 or not open.
void select_input_channel(int channel);

// Reads the next line of the selected channel into `variable`, without its
// CR or CR LF and without NUL bytes; a lone LF stays in the line, and so
// does a CR right after it. The selection ends with this call. The line is
// joined from pieces of 255 bytes as concatenate would: 5 past 32,767 bytes,
// 14 when the text store cannot hold a join; the variable then keeps its old
// value. Raises 52 (nothing selected, or not open), 54 (not input mode), 62
// at the end of the file, 57/70/75 when a read fails.
void read_line(text& variable);

// Takes the next line of input channel `channel` when the channel buffer
// holds it whole, at most `longest` bytes of which none is a CR, LF, NUL or
// Ctrl-Z, ended by CR LF: returns its bytes (valid until the next read on
// the channel) and moves past its line end. Otherwise returns nothing and
// moves nothing; read_line then gives the line. Such a line is exactly what
// read_line would deliver, without its joins in the text store. Raises 52
// (not open) and 54 (not input mode); never reads from the file.
std::optional<std::string_view> take_buffered_line(int channel, std::size_t longest);

// Returns the bytes that input channel `channel` holds in its buffer from
// the next one it delivers on, without reading from the file: empty once the
// buffer is used up or the file has ended. Valid until the next read on the
// channel. Bytes taken from here (take_buffered_input) are delivered as they
// stand, so a caller that checks them itself, as take_buffered_line does,
// takes the lines that read_line would give. Raises 52 (not open) and 54
// (not input mode); never reads from the file.
std::string_view buffered_input(int channel);

// Moves input channel `channel` past the first `count` bytes of
// buffered_input(channel), which must hold them. Raises 52 and 54.
void take_buffered_input(int channel, std::size_t count);

// Returns the offset in its file of the next byte that input channel
// `channel` delivers, or -1 when the system cannot tell. Raises 52 and 54.
std::int64_t input_channel_position(int channel);

// Returns the size in bytes of the file of input channel `channel` now, or
// -1 when the system cannot tell. Raises 52 and 54.
std::int64_t input_file_size(int channel);

// Returns the descriptor of input channel `channel`, for reads at an offset
// (read_all_at) that leave the channel's own reading alone, on other threads
// too. It stays valid until the channel is closed: the caller ends those
// reads first. Raises 52 and 54.
int input_channel_descriptor(int channel);

// Appends bytes to an output channel's buffer, writing it out whenever it is
// full; keeps the channel's column. Raises 52 (not open), 54 (not output
// mode), 61 when the system writes fewer bytes (57 for EIO, 75 or 70 for a
// refusal); a failed write-out closes the channel first.
void write_channel_bytes(int channel, std::string_view bytes);

// Writes out the buffer of output channel `channel` as write_out_channel
// does, unless the bytes surely fit on the file's file system: no file-size
// limit is set, and the file system had, when asked within the last 10 ms,
// 8 MiB more free than the bytes written since and those waiting. They then
// wait for the buffer to fill or the channel to close, where only a disk
// filled by another process meanwhile could refuse them. Raises as
// write_out_channel.
void write_out_channel_unless_room(int channel);

// Appends `bytes` and CR LF to an output channel's buffer, as two calls of
// write_channel_bytes would; the column is 0 after it. Raises as they do.
void write_channel_line(int channel, std::string_view bytes);

// Writes out the buffer of output channel `channel` now when it holds bytes,
// so that a full disk is met by the bytes that fill it. The room that
// write_out_channel_unless_room knew is forgotten: the run writes out before
// a command, whose writes take room of the same disk. Raises 52 (not open),
// 54 (not output mode), and as write_channel_bytes for a failed write-out.
void write_out_channel(int channel);

// Returns whether `channel` is open, and in which mode (channel_mode_of
// raises 52 for a channel that is not open).
bool channel_is_open(int channel);
channel_mode channel_mode_of(int channel);

// Returns the permission bits (st_mode & 07777) of the file open on
// `channel`. Raises 52 when it is not open.
unsigned channel_permissions(int channel);

// Gives the file open on `channel` the permissions `permissions` less the
// umask. A file system that keeps no permissions leaves them as they are;
// another failure raises its error number. Raises 52 when it is not open.
void set_channel_permissions(int channel, unsigned permissions);
// Return the bytes of code 32 or above written since the last CR (kept
// modulo 256), and the line width (255). Raise 52 for a channel not open.
int channel_column(int channel);
int channel_line_width(int channel);

// Closes the listed channels in order, writing out output buffers; a channel
// that is not open is passed over. Every listed (or, for close_all_channels,
// every open) channel is closed and freed even when a write-out fails; the
// first failure (61, or 57/70/75) is raised after all of them are closed.
void close_channels(std::initializer_list<int> channels);
void close_all_channels();

// Deletes the files that `name` matches: the resolved name, or with "*" and
// "?" in its last part every ordinary file of the resolved directory whose
// name matches ignoring ASCII letter case, in byte order. Only ordinary files
// (links to them included); names beginning with "." are hidden and never
// found. Raises 53 (none matches, or refused for another reason), 55 (a
// match open on a channel; the matches after it stay), 75 (access refused),
// 70 (read-only medium, lock), 57 (EIO), 64 (a wild card in a directory part).
void delete_file(std::string_view name);

}  // namespace runtime
