/*
 * Builds, from plain strings, the paths where a browser may be installed and the command line that
 * opens one as an app window. Nothing here touches the disk or starts a process, so the paths are
 * candidates in order of preference, not browsers known to exist.
 */
#include "desktop/app_window.h"

#include <fmt/format.h>

namespace qmt::desktop {

std::vector<std::string> appWindowBrowserCandidates(std::string_view programFiles, std::string_view programFilesX86,
                                                    std::string_view localAppData) {
  std::vector<std::string> out;
  auto add = [&](std::string_view folder, std::string_view rest) {
    // An empty folder would otherwise leave a path starting at the drive's root. The rest brings
    // its own leading backslash, so folders are expected without a trailing one.
    if (!folder.empty()) out.push_back(std::string(folder) + std::string(rest));
  };
  add(programFilesX86, "\\Microsoft\\Edge\\Application\\msedge.exe");
  add(programFiles, "\\Microsoft\\Edge\\Application\\msedge.exe");
  add(programFiles, "\\Google\\Chrome\\Application\\chrome.exe");
  add(programFilesX86, "\\Google\\Chrome\\Application\\chrome.exe");
  add(localAppData, "\\Google\\Chrome\\Application\\chrome.exe");
  return out;
}

std::vector<std::string> appWindowArgs(const std::string& browser, const std::string& url,
                                       const std::string& profileDir, const WebViewOptions& options) {
  // Each element is one whole argument with no quoting added, even when the profile path has
  // spaces.
  std::vector<std::string> argv = {
      browser,
      "--app=" + url,
      "--user-data-dir=" + profileDir,
      "--no-first-run",
      "--no-default-browser-check",
      fmt::format("--window-size={},{}", options.width > 0 ? options.width : 640,
                  options.height > 0 ? options.height : 480),
  };
  // Unlike the size, the position has no fallback: x -1280 and y 5 give
  // "--window-position=-1280,5".
  if (!options.defaultPosition) argv.push_back(fmt::format("--window-position={},{}", options.x, options.y));
  return argv;
}

}  // namespace qmt::desktop
