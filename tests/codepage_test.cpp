// codepage_test.cpp - code page 850 against the system's iconv, glyphs, UTF-8 both ways.
#include "runtime/codepage.h"

// Windows has no iconv; there tests/win32/codepage_test.cpp holds the
// check against the system's own code page 850.
#if __has_include(<iconv.h>)
#include <iconv.h>
// Set only where the header exists; without it the iconv test below is left out of the build.
#define URLTRAWL_HAVE_ICONV 1
#endif

#include <gtest/gtest.h>

#include <string>

using namespace runtime;

namespace {

// Both ends are included. The counter is an int because an unsigned char could never exceed 255,
// so all_bytes(0, 255) would not end.
std::string all_bytes(int from, int to) {
  std::string bytes;
  for (int b = from; b <= to; ++b)
    bytes.push_back(static_cast<char>(b));
  return bytes;
}

#ifdef URLTRAWL_HAVE_ICONV
TEST(CodepageTest, UpperHalfAgreesWithIconv) {
  const iconv_t to_utf8 = ::iconv_open("UTF-8", "CP850");
  if (to_utf8 == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "iconv has no CP850";
  std::string in = all_bytes(0, 255);
  // Enough room: no code page 850 character needs more than three bytes in UTF-8, so 256 of them
  // take at most 768.
  char out[1024];
  char* in_at = in.data();
  std::size_t in_left = in.size();
  char* out_at = out;
  std::size_t out_left = sizeof out;
  ASSERT_NE(::iconv(to_utf8, &in_at, &in_left, &out_at, &out_left), static_cast<std::size_t>(-1));
  ::iconv_close(to_utf8);
  // iconv moved out_at past the last byte it wrote, so the difference is the length. It must be
  // given, since the output starts with a zero byte and has no terminator.
  EXPECT_EQ(cp850_to_utf8(in), std::string(out, static_cast<std::size_t>(out_at - out)));
}
#endif

TEST(CodepageTest, Glyphs) {
  struct row {
    unsigned char byte;
    char32_t glyph;
  } rows[] = {
      {0x00, U' '}, {0x01, U'☺'}, {0x07, U'•'}, {0x0A, U'◙'}, {0x0D, U'♪'}, {0x1B, U'←'},
      {0x1F, U'▼'}, {0x20, U' '}, {0x41, U'A'}, {0x7E, U'~'}, {0x7F, U'⌂'}, {0x81, U'ü'},
      {0xE1, U'ß'}, {0xB0, U'░'}, {0xD5, U'ı'}, {0xFF, 0xA0},
  };
  for (const auto& r : rows) {
    // As an int the byte shows up in a failure message as a number, not as a raw character.
    SCOPED_TRACE(int{r.byte});
    EXPECT_EQ(cp850_glyph(r.byte), r.glyph);
  }
}

TEST(CodepageTest, Utf8ToCp850) {
  // Some literals are split because a hex escape takes in every hex digit after it: \x9F followed
  // by e would read as 0x9FE.
  struct row {
    const char* name;
    std::string utf8;
    // nullopt refuses the text as a whole: "a\xc3" gives no "a", although that part could be
    // converted.
    std::optional<std::string> cp850;
  } rows[] = {
      {"empty", "", ""},
      {"umlauts",
       "Gr\xC3\xBC\xC3\x9F"
       "e *.HTM",
       "Gr\x81\xe1"
       "e *.HTM"},
      {"controls", "\x01\t\x7f", "\x01\t\x7f"},
      {"box drawing", "\xE2\x95\xAC", "\xce"},
      {"not in 850", "\xE2\x82\xAC", std::nullopt},
      {"glyph is not a character", "\xE2\x98\xBA", std::nullopt},
      {"stray byte", "\xff", std::nullopt},
      {"cut short", "a\xc3", std::nullopt},
      {"overlong", "\xc0\xaf", std::nullopt},
      {"surrogate", "\xed\xa0\x80", std::nullopt},
      {"past U+10FFFF", "\xf4\x90\x80\x80", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(utf8_to_cp850(r.utf8), r.cp850);
  }
  // Going there and back gives the same bytes only if no two bytes share a character; controls
  // must come back as themselves, not as their glyphs.
  const std::string every_byte = all_bytes(0, 255);
  EXPECT_EQ(utf8_to_cp850(cp850_to_utf8(every_byte)), every_byte);
}

TEST(CodepageTest, Utf16ToCp850) {
  struct row {
    const char* name;
    std::u16string utf16;
    std::optional<std::string> cp850;
  } rows[] = {
      {"empty", u"", ""},
      {"umlauts", u"Gr\u00FC\u00DFe *.HTM",
       "Gr\x81\xe1"
       "e *.HTM"},
      {"controls", u"\u0001\t\u007F", "\x01\t\x7f"},
      {"box drawing", u"\u256C", "\xce"},
      {"dotless i", u"\u0131", "\xd5"},
      {"not in 850", u"\u20AC", std::nullopt},
      {"glyph is not a character", u"\u263A", std::nullopt},
      {"a character past U+FFFF", u"a\U0001F600", std::nullopt},
      {"lone high surrogate", std::u16string(1, char16_t{0xD800}), std::nullopt},
      {"lone low surrogate", std::u16string(1, char16_t{0xDC00}), std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(utf16_to_cp850(r.utf16), r.cp850);
  }
  const std::string every_byte = all_bytes(0, 255);
  const std::u16string wide = cp850_to_utf16(every_byte);
  // One unit for each byte makes the byte its own index below; a wrong size ends the test before
  // the indexing.
  ASSERT_EQ(wide.size(), 256u);
  EXPECT_EQ(wide[0x81], u'\u00FC');
  EXPECT_EQ(wide[0xFF], u'\u00A0');
  EXPECT_EQ(utf16_to_cp850(wide), every_byte);
}

TEST(CodepageTest, AppendUtf8) {
  std::string out;
  // One character for each UTF-8 length, one to four bytes, all added to the same string, so
  // overwriting earlier text would show.
  for (char32_t c : {U'A', U'ü', U'€', U'😀'})
    append_utf8(c, out);
  EXPECT_EQ(out, "A\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
