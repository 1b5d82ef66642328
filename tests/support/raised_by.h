// raised_by.h - test support: the error number that a piece of code raises.
#pragma once

#include "runtime/errors.h"

namespace test_support {

// Runs `body` and returns the error number it raised, 0 when it returned.
template <class Body>
int raised_by(Body body) {
  try {
    body();
  } catch (const runtime::run_end& end) {
    return end.number;
  }
  return 0;
}

}  // namespace test_support
