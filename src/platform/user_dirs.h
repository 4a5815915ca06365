#pragma once
// The user's per-program folders outside the working directory.
#include <string>

#include "core/error.h"

namespace qmt::platform {

// The folder for a program's persistent per-user data: %AppData% on Windows;
// $XDG_DATA_HOME, else $HOME/.local/share, on Linux. Not created here.
// Error: neither variable is set.
Result<std::string> UserDataDir();

// The folder for per-user data that belongs to this machine only (caches, a browser
// profile): %LocalAppData% on Windows; $XDG_CACHE_HOME, else $HOME/.cache, on Linux.
// Not created here. Error: neither variable is set.
Result<std::string> UserLocalDataDir();

}  // namespace qmt::platform
