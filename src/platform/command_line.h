#pragma once
// Windows command lines: a program and its arguments joined into the one text that
// CreateProcess takes, quoted so that the program's argument parser (the rules of
// CommandLineToArgvW and the C runtime) gets every argument back whole. Pure text, so
// it is tested on every platform; the Windows side of process.h and pty.h, and the
// Windows host of the external terminal, build their command lines with it.
#include <string>
#include <string_view>
#include <vector>

namespace qmt::platform {

// One argument: unchanged when it is not empty and holds no blank, tab, line break or
// double quote; otherwise wrapped in double quotes, each inner double quote written as
// \" and the backslashes before an inner or the closing quote doubled.
std::string QuoteWindowsArgument(std::string_view argument);

// The arguments quoted one by one and joined by single blanks ("C:\Program Files\x.exe"
// stays one program name).
std::string JoinWindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace qmt::platform
