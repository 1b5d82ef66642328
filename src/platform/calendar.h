// calendar.h - a moment in the calendar of the machine's time zone.
//
// Declared here for every system; posix/ (localtime_r) and win32/
// (localtime_s) implement it.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// Sets `local` to the moment `seconds` after 1970-01-01 00:00 UTC in the
// local time zone. Returns false when the calendar cannot hold it.
bool local_time(std::int64_t seconds, std::tm& local);

}  // namespace platform
