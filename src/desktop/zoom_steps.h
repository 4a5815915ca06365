#pragma once
// The zoom ladder of the window's Ctrl+wheel and Ctrl+plus/minus shortcuts: the
// levels Chromium-based web views step through, so the window zooms as users know it.
#include <array>

namespace qmt::desktop {

inline constexpr std::array<double, 17> kZoomLevels = {0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                                       1.25, 1.5,  1.75, 2.0, 2.5,  3.0, 4.0, 5.0};

enum class ZoomStep { kIn, kOut };

// The next level above (kIn) or below (kOut) `current`; a factor between two levels
// goes to the neighbouring one in that direction. Past an end of the ladder the factor
// stays as it is.
constexpr double NextZoomLevel(double current, ZoomStep step) {
  constexpr double kSlack = 0.001;  // factors read back from the view are not exact
  if (step == ZoomStep::kIn) {
    for (double level : kZoomLevels)
      if (level > current + kSlack) return level;
    return current > kZoomLevels.back() ? current : kZoomLevels.back();
  }
  for (auto it = kZoomLevels.rbegin(); it != kZoomLevels.rend(); ++it)
    if (*it < current - kSlack) return *it;
  return current < kZoomLevels.front() ? current : kZoomLevels.front();
}

}  // namespace qmt::desktop
