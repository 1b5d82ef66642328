// codepage.cpp - code page 850 as Unicode, and UTF-8 both ways.
//
// Notes: the table for 0x80-0xFF was taken once from glibc's iconv
// (CP850 to UTF-32) and checked against Python's cp850 codec; the screen
// glyphs of 0x01-0x1F and 0x7F are those of the PC's character generator.
#include "runtime/codepage.h"

#include <array>

namespace runtime {

namespace {

constexpr std::array<char16_t, 128> upper_half = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,  // B0
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,  // C8
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,  // D0
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,  // D8
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,  // E0
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,  // E8
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,  // F0
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// The screen glyphs of the control bytes 0x00-0x1F (0x00 shows as a blank).
constexpr std::array<char16_t, 32> control_glyphs = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
};
constexpr char32_t delete_glyph = 0x2302;  // 0x7F, a house

// Returns the code page 850 byte of `c`, or -1 when code page 850 has none.
int cp850_byte_of(char32_t c) {
  if (c < 0x80) return static_cast<int>(c);
  for (int i = 0; i < 128; ++i)
    if (upper_half[i] == c) return 0x80 + i;
  return -1;
}

// Decodes one UTF-8 character at the start of `s` into `c` and returns its
// length, or 0 when the bytes are not valid UTF-8 (overlong forms, surrogates
// and values past U+10FFFF included).
std::size_t decode_utf8(std::string_view s, char32_t& c) {
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t length = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, least = 0x80, c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, least = 0x800, c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, least = 0x10000, c = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(s[i]);
    if ((next & 0xC0) != 0x80) return 0;
    c = c << 6 | (next & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

char32_t cp850_glyph(unsigned char byte) {
  if (byte < 0x20) return control_glyphs[byte];
  if (byte == 0x7F) return delete_glyph;
  if (byte < 0x80) return byte;
  return upper_half[byte - 0x80];
}

std::optional<std::string> utf8_to_cp850(std::string_view utf8) {
  std::string cp850;
  while (!utf8.empty()) {
    char32_t c = 0;
    const std::size_t length = decode_utf8(utf8, c);
    if (length == 0) return std::nullopt;
    const int byte = cp850_byte_of(c);
    if (byte < 0) return std::nullopt;
    cp850.push_back(static_cast<char>(byte));
    utf8.remove_prefix(length);
  }
  return cp850;
}

std::optional<std::string> utf16_to_cp850(std::u16string_view utf16) {
  std::string cp850;
  cp850.reserve(utf16.size());
  for (const char16_t unit : utf16) {
    const int byte = unit >= 0xD800 && unit <= 0xDFFF ? -1 : cp850_byte_of(unit);
    if (byte < 0) return std::nullopt;
    cp850.push_back(static_cast<char>(byte));
  }
  return cp850;
}

std::u16string cp850_to_utf16(std::string_view cp850) {
  std::u16string utf16;
  utf16.reserve(cp850.size());
  for (const char ch : cp850) {
    const auto byte = static_cast<unsigned char>(ch);
    utf16.push_back(static_cast<char16_t>(byte < 0x80 ? char32_t{byte} : upper_half[byte - 0x80]));
  }
  return utf16;
}

std::string cp850_to_utf8(std::string_view cp850) {
  std::string utf8;
  for (const char ch : cp850) {
    const auto byte = static_cast<unsigned char>(ch);
    append_utf8(byte < 0x80 ? char32_t{byte} : char32_t{upper_half[byte - 0x80]}, utf8);
  }
  return utf8;
}

void append_utf8(char32_t c, std::string& out) {
  auto put = [&out](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | c >> 6);
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | c >> 12);
    put(0x80 | (c >> 6 & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | c >> 18);
    put(0x80 | (c >> 12 & 0x3F));
    put(0x80 | (c >> 6 & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

}  // namespace runtime
