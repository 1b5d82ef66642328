// codepage.cpp - placeholder until code page 850 lands.
#include "runtime/codepage.h"

namespace runtime {
char32_t cp850_glyph(unsigned char byte) { return byte; }
std::optional<std::string> utf8_to_cp850(std::string_view utf8) { return std::string(utf8); }
std::string cp850_to_utf8(std::string_view cp850) { return std::string(cp850); }
void append_utf8(char32_t c, std::string& out) { out.push_back(static_cast<char>(c)); }
}  // namespace runtime
