// standard_output.cpp (POSIX) - test support: standard output on a temporary file for a while.
#include "support/standard_output.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace test_support {

std::string output_of(int descriptor, const std::function<void()>& body) {
  std::fflush(descriptor == 1 ? stdout : stderr);
  char path[] = "/tmp/console_test_XXXXXX";
  const int file = ::mkstemp(path);
  const int saved = ::dup(descriptor);
  ::dup2(file, descriptor);
  ::close(file);
  body();
  ::dup2(saved, descriptor);
  ::close(saved);
  std::ifstream in(path, std::ios::binary);
  std::string written(std::istreambuf_iterator<char>(in), {});
  ::unlink(path);
  return written;
}

}  // namespace test_support
