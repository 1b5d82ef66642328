// calendar.cpp - the Windows calendar: the system time, and the C library's
// localtime_s, which takes the time zone of the system (or of TZ where it is set).
#include "platform/calendar.h"

#include <windows.h>

#include <time.h>

namespace platform {

bool local_time(std::int64_t seconds, std::tm& local) {
  const auto moment = static_cast<__time64_t>(seconds);
  return ::_localtime64_s(&local, &moment) == 0;
}

file_time coarse_clock() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  // 100 ns steps since 1601-01-01.
  const std::int64_t steps =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                                now.dwLowDateTime) -
      116444736000000000LL;
  return {steps / 10000000, (steps % 10000000) * 100};
}

}  // namespace platform
