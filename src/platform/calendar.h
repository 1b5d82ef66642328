// calendar.h - the time of day as files are stamped with it, and a moment in the local calendar.
//
// Declared here for every system; posix/ (clock_gettime, localtime_r) and
// win32/ (GetSystemTimeAsFileTime, localtime_s) implement it.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/files.h"

namespace platform {

// Sets `local` to the moment `seconds` after 1970-01-01 00:00 UTC in the
// local time zone. Returns false when the calendar cannot hold it.
bool local_time(std::int64_t seconds, std::tm& local);

// Returns the time of day from the clock that stamps files: the kernel's
// coarse clock under Linux (its tick, a few milliseconds, read without a
// system call), the system time under Windows. A stamp taken after this
// moment is not older than it.
file_time coarse_clock();

}  // namespace platform
