// run_state.h - the state that the run shares between its phases.
//
// The driver owns it and sets each item in the order of the run; it hands
// the listing, the scan and the group output the items each of them reads or
// sets, and none of them sees the rest.
#pragma once

#include "runtime/text.h"

namespace driver {

struct run_state {
  runtime::text file_pattern;          // the command line, lower-cased
  runtime::text delimiter_set;         // the bytes that end a URL
  runtime::text quote_char;            // the double quote
  runtime::text current_directory;     // set by every directory line of the listing
  runtime::count total_url_count = 0;  // raised by one for every URL written
};

}  // namespace driver
