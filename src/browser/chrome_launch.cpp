/*
 * Finds the Chrome to run and builds what it is started with: the program's path, the profile
 * folder and the argument list. Discovery goes from PATH to the platform's fixed locations, and
 * the pure steps take their inputs as parameters, so they can be run with made-up folders. Nothing
 * is launched here; the results are strings and paths for the caller.
 */
#include "browser/chrome_launch.h"

#include <fmt/format.h>

#include "browser/browser_texts.h"
#include "platform/environment.h"
#include "platform/find_executable.h"

namespace qmt::browser {

namespace fs = std::filesystem;

ChromeLocations windowsChromeLocations(std::string_view programFiles, std::string_view programFilesX86,
                                       std::string_view localAppData) {
  ChromeLocations where{{"chrome.exe"}, {}};
  for (std::string_view folder : {programFiles, programFilesX86, localAppData}) {
    // Joined as text with backslashes, so the result does not depend on the separator of the
    // platform this runs on.
    if (!folder.empty()) where.fixedPaths.emplace_back(std::string(folder) + "\\Google\\Chrome\\Application\\chrome.exe");
  }
  return where;
}

Result<std::string> resolveChromePathIn(std::string_view pathValue, const ChromeLocations& where) {
  // The names form the outer loop: an earlier name in a later PATH folder beats a later name in an
  // earlier folder.
  for (const std::string& name : where.programNames) {
    if (auto found = platform::FindExecutableIn(name, pathValue)) return *found;
  }
  for (const fs::path& path : where.fixedPaths) {
    // With an error code the checks do not throw; a path that cannot be examined counts as absent
    // and the search goes on.
    std::error_code ec;
    if (fs::exists(path, ec) && !fs::is_directory(path, ec)) return path.string();
  }
  return Fail(std::string(kChromeNotFoundText));
}

Result<std::string> resolveChromePath() {
  const auto env = platform::CurrentEnvironment();
  // The variable's name is matched by the platform's case rule, and a missing PATH becomes an
  // empty string, not an error.
  auto path = platform::FindEnv(env, "PATH", platform::EnvNamesIgnoreCase());
  return resolveChromePathIn(std::string(path.value_or("")), chromeLocations());
}

fs::path ChromeProfileDir() {
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path("data") / "cache" / "chrome", ec);
  // If the working directory cannot be resolved, the relative path is returned instead of an
  // error.
  return ec ? fs::path("data") / "cache" / "chrome" : dir;
}

Status ensureChromeProfileDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) {
    // Creation is subject to the umask, so the bits are set explicitly, also on a folder that
    // already existed. Only the last folder is changed; created parents keep their default mode.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec, ec);
  }
  if (ec) return Fail(std::string(kProfileDirFailedPrefix) + ec.message());
  return {};
}

std::vector<std::string> chromeLaunchArgs(const std::string& chromePath, const fs::path& profileDir,
                                          bool asRoot, ChromeWindow window, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {
      chromePath,
      "--remote-debugging-pipe",
      fmt::format("--user-data-dir={}", profileDir.string()),
      "--no-first-run",
      "--no-default-browser-check",
  };
  if (asRoot) argv.push_back("--no-sandbox");
  if (window == ChromeWindow::kHeadless) argv.push_back("--headless=new");
  // Extra arguments go last, after the optional switches.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::string chromeIoPipesArg(std::string_view readHandle, std::string_view writeHandle) {
  return fmt::format("--remote-debugging-io-pipes={},{}", readHandle, writeHandle);
}

}  // namespace qmt::browser
