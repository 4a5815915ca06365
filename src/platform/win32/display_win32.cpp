#include "platform/display.h"

namespace qmt::platform {

// A program started from the user's session shows its windows on that session's desktop.
bool DisplayAvailable() { return true; }

}  // namespace qmt::platform
