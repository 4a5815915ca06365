#pragma once
// The privileges the program runs with.

namespace qmt::platform {

// True when the program runs as the superuser (effective user id 0 on POSIX). Chrome
// refuses to start its sandbox as root, so the controlled browser asks for none then.
// Always false on Windows, where Chrome keeps its sandbox even when elevated.
bool RunningAsRoot();

}  // namespace qmt::platform
