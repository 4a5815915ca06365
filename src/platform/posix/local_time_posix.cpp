/*
 * Converts a time to local calendar fields plus the UTC offset then in force.
 */
#include "platform/local_time.h"

namespace qmt::platform {

LocalTime ToLocalTime(std::time_t t) {
  LocalTime local;
  ::localtime_r(&t, &local.tm);
  local.utcOffsetSeconds = local.tm.tm_gmtoff;
  return local;
}

}  // namespace qmt::platform
