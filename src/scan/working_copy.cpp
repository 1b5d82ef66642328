// working_copy.cpp - placeholder until the scanner lands.
#include "scan/working_copy.h"

namespace scan {
void scan_working_copy(driver::run_state&) {}
}  // namespace scan
