// dir_line.cpp - the lines of dir's listing: names as shown, the 8.3 alias, sizes, dates, output.
#include "shell/dir_line.h"

#include <cassert>
#include <charconv>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/folders.h"

namespace shell {

namespace {

constexpr char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

}  // namespace

std::size_t find_folded(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && fold(hay[i + k]) == needle[k])
      ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool unsafe_byte(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '"' || c == '\\';
}

bool shown_name(std::string_view name, std::string& own, bool& changed) {
  changed = false;
  bool ascii = true, unsafe = false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    ascii = ascii && byte < 0x80;
    unsafe = unsafe || unsafe_byte(byte);
  }
  bool differs = false;
  if (!ascii) {
    if (auto in_cp850 = platform::name_in_code_page_850(name)) {
      own = std::move(*in_cp850);
      differs = true;
      unsafe = std::any_of(own.begin(), own.end(),
                           [](char c) { return unsafe_byte(static_cast<unsigned char>(c)); });
    }
  }
  if (!unsafe) return differs;
  if (!differs) own = name;
  for (char& c : own)
    if (unsafe_byte(static_cast<unsigned char>(c))) {
      c = '?';
      changed = true;
    }
  return true;
}

namespace {

// ---- The 8.3 alias ----

// What one byte of a name gives in an alias: itself in upper case (letters,
// digits and the characters an 8.3 name allows), "_" (every other byte), or
// nothing (blanks and dots).
struct alias_byte {
  char shown = 0;  // 0: left out
  bool plain = false;
};

constexpr std::array<alias_byte, 256> alias_bytes = [] {
  std::array<alias_byte, 256> table{};
  constexpr std::string_view allowed = "!#$%&'()-@^_`{}~";
  for (int byte = 0; byte < 256; ++byte) {
    const char u = upper(static_cast<char>(byte));
    if (u == ' ' || u == '.') continue;
    const bool plain = (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                       allowed.find(u) != std::string_view::npos;
    table[static_cast<std::size_t>(byte)] = {plain ? u : '_', plain};
  }
  return table;
}();

alias_part alias_part_of(std::string_view part) {
  alias_part made;
  for (const char c : part) {
    const alias_byte& b = alias_bytes[static_cast<unsigned char>(c)];
    made.all_plain = made.all_plain && b.plain;
    if (b.shown == 0) continue;
    if (made.size < sizeof made.first) made.first[made.size] = b.shown;
    ++made.size;
  }
  return made;
}

}  // namespace

std::uint64_t alias_key(const alias_part& base, const alias_part& extension) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 6; ++i)
    key = key << 7 | static_cast<unsigned char>(i < base.size ? base.first[i] : 0);
  for (std::size_t i = 0; i < 3; ++i)
    key = key << 7 | static_cast<unsigned char>(i < extension.size ? extension.first[i] : 0);
  return key;
}

namespace {

// The parts of the alias of one shown name, before any number is given.
struct alias_parts {
  alias_part base;
  alias_part extension;
  bool already_short = false;  // an 8.3 name: it shows itself in upper case
};

// Returns the alias parts of `shown`: the first letters of its base (the
// name without its leading dots, up to its last dot) and of its extension.
alias_parts alias_parts_of(std::string_view shown) {
  std::string_view rest = shown;
  const bool leading_dot = !rest.empty() && rest.front() == '.';
  while (!rest.empty() && rest.front() == '.')
    rest.remove_prefix(1);
  const std::size_t dot = rest.rfind('.');
  const std::string_view base = dot == std::string_view::npos ? rest : rest.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  alias_parts parts;
  parts.base = alias_part_of(base);
  parts.extension = alias_part_of(extension);
  parts.already_short = !leading_dot && parts.base.size > 0 && base.size() <= 8 &&
                        extension.size() <= 3 && parts.base.all_plain && parts.extension.all_plain;
  return parts;
}

}  // namespace

std::uint64_t alias_key_of(std::string_view shown) {
  const alias_parts parts = alias_parts_of(shown);
  return parts.already_short ? short_alias : alias_key(parts.base, parts.extension);
}

namespace {

// Appends the 12 columns of the alias of `shown` ("INDEX    HTM") to `to`.
// A name that is already 8.3 shows itself in upper case; any other has
// `number`, the next number of its first six letters and extension in this
// directory (alias_key_of).
void append_alias(std::string& to, std::string_view shown, std::uint64_t number) {
  alias_parts parts = alias_parts_of(shown);
  char columns[12];
  std::fill(std::begin(columns), std::end(columns), ' ');
  std::size_t base_size = std::min<std::size_t>(parts.base.size, 8);
  std::copy_n(parts.base.first, base_size, columns);
  if (!parts.already_short) {
    parts.extension.size = std::min<std::size_t>(parts.extension.size, 3);
    // "~" and the number follow as many letters as leave them room; a
    // number too long for that follows all the letters and is cut at 8.
    char tail[24];
    tail[0] = '~';
    const auto [end, error] = std::to_chars(tail + 1, tail + sizeof tail, number);
    assert(error == std::errc());
    const std::size_t tail_size = static_cast<std::size_t>(end - tail);
    if (tail_size <= 8) base_size = std::min(base_size, 8 - tail_size);
    std::fill(columns + base_size, columns + 8, ' ');
    std::copy_n(tail, std::min<std::size_t>(tail_size, 8 - base_size), columns + base_size);
  }
  std::copy_n(parts.extension.first, std::min<std::size_t>(parts.extension.size, 3), columns + 9);
  to.append(columns, sizeof columns);
}

}  // namespace

std::string grouped_number(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += '.';
    grouped += digits[i];
  }
  return grouped;
}

namespace {

// Returns a size that fits into 13 columns: grouped, else bare digits, else
// in units of 1024 with the unit's letter.
std::string size_text(std::uint64_t size) {
  constexpr std::size_t width = 13;
  std::string text = grouped_number(size);
  if (text.size() <= width) return text;
  text = std::to_string(size);
  if (text.size() <= width) return text;
  for (const char* unit : {"K", "M", "G", "T", "P", "E"}) {
    size /= 1024;
    text = std::to_string(size) + unit;
    if (text.size() <= width) break;
  }
  return text;
}

}  // namespace

std::string right_aligned(std::string_view text, std::size_t width) {
  std::string field(width > text.size() ? width - text.size() : 0, ' ');
  field += text;
  return field;
}

namespace {

// Appends the 14 columns of a size: size_text() right-aligned. A size of
// up to ten digits, which grouped keeps its 13 columns, is written here
// digit by digit.
void append_size_field(std::string& to, std::uint64_t size) {
  constexpr std::size_t width = 14;
  if (size >= 10'000'000'000ULL) {
    to += right_aligned(size_text(size), width);
    return;
  }
  char field[width];
  std::size_t at = width, digits = 0;
  do {
    if (digits > 0 && digits % 3 == 0) field[--at] = '.';
    field[--at] = static_cast<char>('0' + size % 10);
    size /= 10;
    ++digits;
  } while (size > 0);
  std::fill(field, field + at, ' ');
  to.append(field, width);
}

}  // namespace

int two_digit_year(int years_since_1900) {
  return (years_since_1900 % 100 + 100) % 100;
}

void append_entry_line(std::string& to, bool is_directory, std::uint64_t size,
                       std::string_view stamp, std::string_view line_name,
                       std::uint64_t alias_number) {
  [[maybe_unused]] const std::size_t start = to.size();
  append_alias(to, line_name, alias_number);
  if (is_directory)
    to += "   <DIR>      ";
  else
    append_size_field(to, size);
  to += stamp;
  assert(to.size() - start == listing_name_column - 1 &&
         to[start + listing_colon_column - 1] == ':');
  to += line_name;
  to += "\r\n";
}

void flush_when_full(listing_output& out) {
  if (out.pending.size() >= output_flush_size) {
    if (!out.failed && !write_output(*out.io, out.pending)) out.failed = true;
    out.pending.clear();
  }
}

namespace {

void emit(listing_output& out, std::string_view bytes) {
  out.pending += bytes;
  flush_when_full(out);
}

}  // namespace

void emit_line(listing_output& out, std::string_view line) {
  emit(out, line);
  emit(out, "\r\n");
}

bool finish_output(listing_output& out) {
  if (!out.failed && !write_output(*out.io, out.pending)) out.failed = true;
  out.pending.clear();
  if (out.failed) shell_message("Fehler beim Schreiben der Verzeichnisliste");
  return !out.failed;
}

}  // namespace shell
