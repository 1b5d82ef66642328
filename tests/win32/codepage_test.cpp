// codepage_test.cpp (Windows) - the project's code page 850 against the system's own table.
#include <windows.h>

#include <gtest/gtest.h>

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

}  // namespace
