#pragma once
// A loopback port for a test peer to listen on.
#include "core/error.h"

namespace qmt::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and released).
Result<int> FreeLoopbackPort();

}  // namespace qmt::testing
