// calendar.cpp - the POSIX local_time: localtime_r.
#include "platform/calendar.h"

#include <time.h>

namespace platform {

bool local_time(std::int64_t seconds, std::tm& local) {
  const auto moment = static_cast<time_t>(seconds);
  return ::localtime_r(&moment, &local) != nullptr;
}

}  // namespace platform
