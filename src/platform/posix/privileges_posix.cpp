/*
 * Tests the effective user id, so setuid-root programs count too.
 */
#include <unistd.h>

#include "platform/privileges.h"

namespace qmt::platform {

bool RunningAsRoot() { return ::geteuid() == 0; }

}  // namespace qmt::platform
