#pragma once
// Where the program itself lives.
#include <string>

#include "core/error.h"

namespace qmt::platform {

// Absolute path of the running executable (/proc/self/exe on Linux).
Result<std::string> ProgramPath();
// The folder holding it.
Result<std::string> ProgramDir();

}  // namespace qmt::platform
