#pragma once
// Finding the controlled Chrome, its profile folder and its command line.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qmt::browser {

// Where Chrome is looked for on this platform: program names searched on PATH, in
// order, then fixed paths (the first that exists and is not a folder wins).
struct ChromeLocations {
  std::vector<std::string> programNames;
  std::vector<std::filesystem::path> fixedPaths;
};
const ChromeLocations& chromeLocations();
// Chrome's Windows locations for the given values of %ProgramFiles%,
// %ProgramFiles(x86)% and %LOCALAPPDATA%: "chrome.exe" on PATH, then
// <folder>\Google\Chrome\Application\chrome.exe under each folder in that order (a
// folder whose variable is empty is skipped).
ChromeLocations windowsChromeLocations(std::string_view programFiles, std::string_view programFilesX86,
                                       std::string_view localAppData);

// The Chrome to launch: the first program name found on `pathValue`, else the first
// fixed path that is a file. Error: "未找到 Google Chrome，请安装后重试".
Result<std::string> resolveChromePathIn(std::string_view pathValue, const ChromeLocations& where);
// The same with the program's PATH and this platform's locations.
Result<std::string> resolveChromePath();

// data/cache/chrome under the working directory, absolute.
std::filesystem::path ChromeProfileDir();
// Creates the folder (and its parents) with permission bits 0755.
// Error: "创建 Chrome 数据目录失败: " followed by the system's text.
Status ensureChromeProfileDir(const std::filesystem::path& dir);

// Whether Chrome opens windows: on a machine without a display (a server) it can only
// run headless.
enum class ChromeWindow { kShown, kHeadless };

// The command line of the controlled Chrome: the program, then exactly
// --remote-debugging-pipe (DevTools on descriptors 3 and 4, private to this program:
// no port that other local users could reach), --user-data-dir=<dir>, --no-first-run,
// --no-default-browser-check; --no-sandbox follows when running as root (Chrome
// refuses to start otherwise), --headless=new when it is to run headless, then `extra`
// (tests add headless and offline flags).
std::vector<std::string> chromeLaunchArgs(const std::string& chromePath, const std::filesystem::path& profileDir,
                                          bool asRoot, ChromeWindow window = ChromeWindow::kShown,
                                          const std::vector<std::string>& extra = {});

// On Windows, where a child gets no descriptors 3 and 4, the handles Chrome's
// --remote-debugging-pipe reads and writes are named on its command line:
// "--remote-debugging-io-pipes=<read>,<write>", the handles' values in decimal.
std::string chromeIoPipesArg(std::string_view readHandle, std::string_view writeHandle);

}  // namespace qmt::browser
