// c_locale.cpp - test support: the test process runs in the C locale.
//
// The program's own lines on standard error follow the locale's character
// set; the in-process tests of the built-in commands expect them in code page
// 850, whatever locale the tests were started in. Set before any test runs;
// a test that wants another locale sets it for the program it starts.
#include <cstdlib>

namespace {

const bool c_locale_set = [] { return ::setenv("LC_ALL", "C", 1) == 0; }();

}  // namespace
