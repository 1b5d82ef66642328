// standard_output.h - test support: what a piece of code writes to standard output or error.
#pragma once

#include <functional>
#include <string>

namespace test_support {

// Runs `body` with `descriptor` (1 or 2, standard output or error) on a new
// temporary file and returns the bytes written there; the descriptor is as
// before afterwards.
std::string output_of(int descriptor, const std::function<void()>& body);

inline std::string standard_output_of(const std::function<void()>& body) {
  return output_of(1, body);
}

}  // namespace test_support
