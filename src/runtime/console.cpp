// console.cpp - placeholder until the console lands.
#include "runtime/console.h"

#include <unistd.h>

#include "runtime/channels.h"

namespace runtime {
namespace {
int selected = 0;
int column = 1;
void put(std::string_view b) {
  if (selected) {
    write_channel_bytes(selected, b);
    return;
  }
  for (char c : b) {
    if (c == '\r' || c == '\n') {
      (void)!::write(1, "\r\n", 2);
      column = 1;
    } else {
      (void)!::write(1, &c, 1);
      ++column;
    }
  }
}
}  // namespace
void console_start() {}
void console_finish() {}
bool output_redirected() { return true; }
bool input_redirected() { return true; }
void clear_screen() {}
void select_output_channel(int channel) { selected = channel; }
void print_text(std::string_view item) { put(item); }
void print_number(count value) { put(number_text(value) + " "); }
void print_line(std::string_view item) {
  put(item);
  end_line();
  selected = 0;
}
void end_line() { put("\r"); }
std::string number_text(count value) {
  return (value < 0 ? "-" : " ") + std::to_string(static_cast<long>(value < 0 ? -value : value));
}
text number_to_text(count value) { return text(number_text(value)); }
void console_flush() {}
void write_console_direct(std::string_view bytes) { (void)!::write(1, bytes.data(), bytes.size()); }
void write_diagnostic(std::string_view bytes) { (void)!::write(2, bytes.data(), bytes.size()); }
void console_after_child() {}
int console_column() { return column; }
int console_row() { return 1; }
}  // namespace runtime
