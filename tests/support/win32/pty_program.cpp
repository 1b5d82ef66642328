// pty_program.cpp (Windows) - test support: there is no pseudo terminal to run the program on.
//
// The cases that need one skip on Windows; one that does not fails here.
#include "support/pty_program.h"

#include <gtest/gtest.h>

namespace test_support {

pty_result run_on_pty(
    const std::string&, const std::vector<std::string>&, int, int,
    std::function<bool(const std::string&, const std::function<void(const std::string&)>&)>,
    const std::map<std::string, std::optional<std::string>>&, const std::string&, bool) {
  ADD_FAILURE() << "a run on a pseudo terminal, which Windows has not";
  return {};
}

}  // namespace test_support
