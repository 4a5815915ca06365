#include "browser/chrome_launch.h"

namespace qmt::browser {

// Google Chrome's and Chromium's names as Linux distributions install them.
const ChromeLocations& chromeLocations() {
  static const ChromeLocations kLocations = {
      {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"},
      {"/opt/google/chrome/chrome", "/usr/bin/chromium"},
  };
  return kLocations;
}

}  // namespace qmt::browser
