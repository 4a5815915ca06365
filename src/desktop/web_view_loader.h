#pragma once
// Finding the platform's web view. On Linux it is a module beside the program
// (libqmt_web_view_gtk.so), loaded only when a window is to be shown, so GTK and
// WebKit never load in a program that only serves.
#include "core/error.h"
#include "desktop/web_view.h"

namespace qmt::desktop {

// Whether the environment names a display (DISPLAY or WAYLAND_DISPLAY on Linux; always
// on Windows). When it does not, no window can be shown and nothing is loaded.
bool DisplayConfigured();

// Loads the web-view module once per process and returns its entry points. Error: the
// module or its libraries cannot be loaded (the loader's text).
Result<const WebViewBackend*> LoadWebViewBackend();

}  // namespace qmt::desktop
