#pragma once
// Whether programs started by this one can show windows.

namespace qmt::platform {

// True when the environment names a display: DISPLAY or WAYLAND_DISPLAY set and not
// empty on POSIX (an empty value names none); always on Windows, where the desktop is
// the session's own.
bool DisplayAvailable();

}  // namespace qmt::platform
