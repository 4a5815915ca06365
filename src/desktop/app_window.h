#pragma once
// The front end in an app window of Microsoft Edge or Google Chrome: the Windows build's
// window until it hosts the system's web view itself. The browser runs with a profile
// of the program's own, so its first start owns the browser process, which ends when
// the app window closes; the program ends with it.
#include <string>
#include <string_view>
#include <vector>

#include "desktop/web_view.h"

namespace qmt::desktop {

// Where the browsers are installed, in the order they are preferred: Edge (present on
// every Windows 10 and 11) under %ProgramFiles(x86)% and %ProgramFiles%, then Chrome
// under %ProgramFiles%, %ProgramFiles(x86)% and %LOCALAPPDATA%. A folder whose
// variable is empty is skipped.
std::vector<std::string> appWindowBrowserCandidates(std::string_view programFiles, std::string_view programFilesX86,
                                                    std::string_view localAppData);

// The browser's command line for an app window showing `url`, with its profile in
// `profileDir`, the window's size and (unless the system is to place it) position.
std::vector<std::string> appWindowArgs(const std::string& browser, const std::string& url,
                                       const std::string& profileDir, const WebViewOptions& options);

}  // namespace qmt::desktop
