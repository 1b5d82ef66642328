// standard_output.h - test support: what a piece of code writes to standard output.
#pragma once

#include <functional>
#include <string>

namespace test_support {

// Runs `body` with standard output (descriptor 1) on a new temporary file and
// returns the bytes written there; standard output is as before afterwards.
std::string standard_output_of(const std::function<void()>& body);

}  // namespace test_support
