// channels.cpp - placeholder until the channels land.
#include "runtime/channels.h"

#include "runtime/errors.h"

namespace runtime {
void open_channel(std::string_view, int, std::string_view) { raise_error(file_not_found); }
void open_record_channel(std::string_view, int, int) { raise_error(file_not_found); }
int end_of_channel(int) { return -1; }
std::int64_t channel_length(int) { return 0; }
void read_record(int, std::int64_t) {}
std::size_t read_record_block(int, std::int64_t, std::span<char>) { return 0; }
void select_input_channel(int) {}
void read_line(text&) { raise_error(input_past_end); }
void write_channel_bytes(int, std::string_view) {}
bool channel_is_open(int) { return false; }
channel_mode channel_mode_of(int) { return channel_mode::input; }
int channel_column(int) { return 0; }
int channel_line_width(int) { return 255; }
void close_channels(std::initializer_list<int>) {}
void close_all_channels() {}
void delete_file(std::string_view) {}
}  // namespace runtime
