#pragma once
// The command line of a Windows process. Windows passes a child one text, not a list of
// arguments; the child's runtime splits it again by the rules of CommandLineToArgvW.
// These functions build that text so that each argument comes back exactly as given,
// whatever blanks, quotes and backslashes it holds. Pure text: built and tested on
// every system.
#include <string>
#include <string_view>
#include <vector>

namespace qmt::platform {

// One argument: unchanged when it is not empty and has no blank, tab, newline or double
// quote; otherwise in double quotes, with each inner quote escaped by a backslash and
// the backslashes before a quote (or before the closing quote) doubled.
std::string QuoteWindowsArgument(std::string_view argument);

// The arguments quoted and joined by single blanks.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace qmt::platform
