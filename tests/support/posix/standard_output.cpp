// standard_output.cpp (POSIX) - test support: standard output on a temporary file for a while.
#include "support/standard_output.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace test_support {

std::string standard_output_of(const std::function<void()>& body) {
  std::fflush(stdout);
  char path[] = "/tmp/console_test_XXXXXX";
  const int file = ::mkstemp(path);
  const int saved = ::dup(1);
  ::dup2(file, 1);
  ::close(file);
  body();
  ::dup2(saved, 1);
  ::close(saved);
  std::ifstream in(path, std::ios::binary);
  std::string written(std::istreambuf_iterator<char>(in), {});
  ::unlink(path);
  return written;
}

}  // namespace test_support
