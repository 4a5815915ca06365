#pragma once
// Opening a link in the user's browser.
#include <string>

#include "core/error.h"

namespace qmt {

// Starts the desktop's link opener (xdg-open on Linux) with the URL as its only
// argument, without a shell, and returns once it has started (it is reaped in the
// background). Error: the opener is missing or cannot be started (system text).
Status OpenURL(const std::string& url);

}  // namespace qmt
