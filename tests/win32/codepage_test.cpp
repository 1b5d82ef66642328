// codepage_test.cpp (Windows) - the project's code page 850 against the system's own table.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/codepage.h"

namespace {

// Every byte through the system's code page 850 to UTF-16 and on to UTF-8
// gives what the project's table gives: names and the command line come
// from the system in UTF-16 and are mapped by the table.
TEST(CodepageWindowsTest, AllBytesAgreeWithTheSystem) {
  std::string in;
  for (int b = 0; b <= 255; ++b)
    in.push_back(static_cast<char>(b));
  wchar_t wide[256];
  ASSERT_EQ(::MultiByteToWideChar(850, MB_ERR_INVALID_CHARS, in.data(), 256, wide, 256), 256)
      << ::GetLastError();
  char utf8[1024];
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, wide, 256, utf8, sizeof utf8, nullptr, nullptr);
  ASSERT_GT(length, 0) << ::GetLastError();
  EXPECT_EQ(runtime::cp850_to_utf8(in), std::string(utf8, static_cast<std::size_t>(length)));
}

// Every UTF-16 unit of the basic plane that the system's code page 850
// holds exactly (no best fit) maps to the system's byte, and every other
// one is refused; the bytes map back to the system's UTF-16.
TEST(CodepageWindowsTest, Utf16AgreesWithTheSystem) {
  int agreed = 0;
  for (unsigned unit = 1; unit <= 0xFFFF; ++unit) {
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;
    const wchar_t wide = static_cast<wchar_t>(unit);
    char byte = 0;
    BOOL used_default = FALSE;
    ASSERT_EQ(::WideCharToMultiByte(850, WC_NO_BEST_FIT_CHARS, &wide, 1, &byte, 1, nullptr,
                                    &used_default),
              1)
        << unit;
    const std::optional<std::string> ours =
        runtime::utf16_to_cp850(std::u16string(1, char16_t(unit)));
    SCOPED_TRACE(unit);
    if (used_default) {
      EXPECT_EQ(ours, std::nullopt);
    } else {
      EXPECT_EQ(ours, std::string(1, byte));
      ++agreed;
    }
  }
  EXPECT_EQ(agreed, 255);
  std::string every_byte;
  for (int b = 0; b <= 255; ++b)
    every_byte.push_back(static_cast<char>(b));
  wchar_t wide[256];
  ASSERT_EQ(::MultiByteToWideChar(850, MB_ERR_INVALID_CHARS, every_byte.data(), 256, wide, 256),
            256);
  EXPECT_EQ(runtime::cp850_to_utf16(every_byte),
            std::u16string(reinterpret_cast<const char16_t*>(wide), 256));
}

}  // namespace
