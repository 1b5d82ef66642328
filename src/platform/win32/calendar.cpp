// calendar.cpp - the Windows local_time: the C library's localtime_s, which
// takes the time zone of the system (or of TZ where it is set).
#include "platform/calendar.h"

#include <time.h>

namespace platform {

bool local_time(std::int64_t seconds, std::tm& local) {
  const auto moment = static_cast<__time64_t>(seconds);
  return ::_localtime64_s(&local, &moment) == 0;
}

}  // namespace platform
