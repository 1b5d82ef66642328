// errors.h - error numbers, their German messages, and the one way a run stops.
//
// Every failing operation calls raise_error() with its number; raise_error()
// never returns. It throws runtime::run_end, which only the top of the run
// (driver/run.cpp) catches: there the report is written, the channels are
// closed and the process exits. Nothing in between catches run_end.
#pragma once

#include <cstdint>
#include <string_view>

namespace runtime {

// The error numbers that the system raises. The message table in errors.cpp
// lists the same numbers in the same order.
enum error_number : int {
  illegal_function_call = 5,     // argument out of range, command too long
  out_of_memory = 7,             // no room for a command processor or data area
  string_space_full = 14,        // the text store cannot hold a result
  device_timeout = 24,           // a character device is not ready
  device_fault = 25,             // write fault
  out_of_paper = 27,             // printer out of paper
  bad_file_name_or_number = 52,  // empty name, channel out of range or not open
  file_not_found = 53,           // input open or deletion found no file
  bad_file_mode = 54,            // the operation does not suit the channel's mode
  file_already_open = 55,        // channel number or file already open
  device_io_error = 57,          // any other device failure
  bad_record_length = 59,        // record buffer longer than the record
  disk_full = 61,                // a write-out was cut short
  input_past_end = 62,           // read_line at the end of its file
  bad_record_number = 63,        // record number below 1
  bad_file_name = 64,            // wild cards or an invalid name in an open
  too_many_files = 67,           // directory full, no handle for an output open
  device_unavailable = 68,       // unknown unit
  permission_denied = 70,        // sharing or lock violation, read-only medium
  disk_not_ready = 71,           // drive not ready
  disk_media_error = 72,         // unknown medium
  path_file_access_error = 75,   // access refused
  path_not_found = 76,           // the directory does not exist
};

// Returns the message of an error number in code page 850, or
// "Fehler kann nicht ausgegeben werden" for a number without a text.
std::string_view error_message(int number);

// How a run ended. Thrown by raise_error(), end_program() and
// statement_check(); caught only at the top of the run.
struct run_end {
  enum class kind { normal, error, interrupted };
  kind how = kind::normal;
  int number = 0;              // the error number for kind::error
  std::uint32_t location = 0;  // the call site for kind::error: segment << 16 | offset
};

// A call site: the file and line that raise an error. The defaults of
// raise_error() fill it in where raise_error() is called.
struct call_site {
  const char* file;
  unsigned line;
};

// Returns the location value of a call site: a hash of its file's base name
// in the upper 16 bits, its line in the lower 16. Stable across builds.
std::uint32_t location_of(call_site where);

// Ends the run with error number `number`, raised at the caller's site.
// Never returns.
[[noreturn]] void raise_error(int number, const char* file = __builtin_FILE(),
                              unsigned line = __builtin_LINE());

// Throws `end`, the one way a run_end leaves its raiser. The memory reserve
// is given back first, so that the exception and the report that follows
// find memory even when the run ends for lack of it.
[[noreturn]] void end_run(run_end end);

// Takes the memory reserve and puts the handler of failed allocations in
// place: a failed allocation gives the reserve back and throws
// std::bad_alloc, which the top of the run turns into error 7. Returns false
// when there is no memory for the reserve: the run cannot start. Called once
// at start, before anything else allocates for the run.
bool hold_memory_reserve();

}  // namespace runtime
