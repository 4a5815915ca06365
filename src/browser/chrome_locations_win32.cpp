#include "browser/chrome_launch.h"

#include "platform/environment.h"

namespace qmt::browser {

// Google Chrome where its installer puts it: for all users under Program Files (64- or
// 32-bit), or for one user under the local application data.
const ChromeLocations& chromeLocations() {
  static const ChromeLocations kLocations = [] {
    const auto env = platform::CurrentEnvironment();
    auto value = [&](std::string_view name) {
      return std::string(platform::FindEnv(env, name, platform::EnvNamesIgnoreCase()).value_or(""));
    };
    return windowsChromeLocations(value("ProgramFiles"), value("ProgramFiles(x86)"), value("LOCALAPPDATA"));
  }();
  return kLocations;
}

}  // namespace qmt::browser
