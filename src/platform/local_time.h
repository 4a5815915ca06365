#pragma once
// The local calendar time of an instant, with the zone's offset from UTC at that
// instant (daylight saving included): what the logs and stored times print.
#include <ctime>

namespace qmt::platform {

struct LocalTime {
  std::tm tm{};
  long utcOffsetSeconds = 0;  // east of UTC positive
};

LocalTime ToLocalTime(std::time_t t);

}  // namespace qmt::platform
