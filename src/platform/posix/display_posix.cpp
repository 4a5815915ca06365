/*
 * Takes a graphical session as present when either display variable is set and not empty.
 */
#include "platform/display.h"

#include <cstdlib>
#include <initializer_list>

namespace qmt::platform {

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace qmt::platform
