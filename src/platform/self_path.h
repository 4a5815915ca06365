#pragma once
// Where the program itself lives.
#include <string>
#include <vector>

#include "core/error.h"

namespace qmt::platform {

// Absolute path of the running executable (/proc/self/exe on Linux).
Result<std::string> ProgramPath();
// The folder holding it.
Result<std::string> ProgramDir();

// The program's arguments after its name, in UTF-8: main's own on POSIX; on Windows
// the process's wide command line split by the system's rules, since main's narrow
// arguments are in the ANSI code page and lose what it cannot show.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace qmt::platform
