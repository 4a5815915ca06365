#include "platform/local_time.h"

namespace qmt::platform {

LocalTime ToLocalTime(std::time_t t) {
  LocalTime local;
  ::localtime_s(&local.tm, &t);
  // The runtime's tm has no offset field: the local fields read back as if they were UTC
  // differ from the instant by exactly the offset.
  std::tm copy = local.tm;
  const std::time_t asUtc = ::_mkgmtime(&copy);
  if (asUtc != -1) local.utcOffsetSeconds = static_cast<long>(asUtc - t);
  return local;
}

}  // namespace qmt::platform
