// scratch_directory.h - test support: a temporary folder that is the current directory for a scope.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "support/run_program.h"

namespace test_support {

// Makes a new empty folder the current directory for its lifetime, then goes
// back and removes the folder with everything in it.
struct scratch_directory {
  temp_dir dir;
  std::filesystem::path previous = std::filesystem::current_path();
  scratch_directory() {
    std::error_code failed;
    std::filesystem::current_path(path_of(dir.path), failed);
    if (failed) ADD_FAILURE() << "chdir " << dir.path;
  }
  ~scratch_directory() {
    std::error_code failed;
    std::filesystem::current_path(previous, failed);
    if (failed) ADD_FAILURE() << "chdir back";
  }
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;
};

}  // namespace test_support
