// calendar.cpp - the POSIX calendar: the coarse clock, localtime_r.
#include "platform/calendar.h"

#include <time.h>

namespace platform {

bool local_time(std::int64_t seconds, std::tm& local) {
  const auto moment = static_cast<time_t>(seconds);
  return ::localtime_r(&moment, &local) != nullptr;
}

file_time coarse_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return {now.tv_sec, now.tv_nsec};
}

}  // namespace platform
