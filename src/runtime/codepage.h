// codepage.h - code page 850 and the character sets of the machine.
//
// The system's texts are code page 850 bytes. File names on Linux are mostly
// UTF-8, on Windows UTF-16; a terminal shows UTF-8 or the locale's own set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace runtime {

// Returns the Unicode character that code page 850 byte `byte` shows on a
// screen; bytes 0x01-0x1F and 0x7F give their screen glyphs (smiley, note, ...),
// 0x00 a blank.
char32_t cp850_glyph(unsigned char byte);

// Returns `utf8` in code page 850 when it is valid UTF-8 and every character
// exists in code page 850 (control characters map to themselves); nothing otherwise.
std::optional<std::string> utf8_to_cp850(std::string_view utf8);

// Returns the UTF-8 form of code page 850 bytes as characters (not glyphs:
// control bytes stay control characters).
std::string cp850_to_utf8(std::string_view cp850);

// Returns `utf16` in code page 850 when every character exists in code page
// 850 (control characters map to themselves); nothing otherwise, a surrogate
// among them (no character past U+FFFF is in code page 850). Windows gives
// names and the command line in UTF-16.
std::optional<std::string> utf16_to_cp850(std::u16string_view utf16);

// Returns the UTF-16 form of code page 850 bytes as characters, as Windows
// takes names.
std::u16string cp850_to_utf16(std::string_view cp850);

// Appends the UTF-8 encoding of `c` to `out`.
void append_utf8(char32_t c, std::string& out);

}  // namespace runtime
