// scratch_directory.h - test support: a temporary folder that is the current directory for a scope.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/run_program.h"

namespace test_support {

// Makes a new empty folder the current directory for its lifetime, then goes
// back and removes the folder with everything in it.
struct scratch_directory {
  temp_dir dir;
  char* previous = ::get_current_dir_name();
  scratch_directory() {
    if (::chdir(dir.path.c_str()) != 0) ADD_FAILURE() << "chdir " << dir.path;
  }
  ~scratch_directory() {
    if (::chdir(previous) != 0) ADD_FAILURE() << "chdir back";
    std::free(previous);
  }
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;
};

}  // namespace test_support
