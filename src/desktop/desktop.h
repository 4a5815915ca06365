#pragma once
// The program's window: its own front end, served by the local server, in a native
// window whose position, size and zoom are kept in the configuration.
#include <string>

#include "core/config.h"
#include "core/error.h"

namespace qmt::desktop {

inline constexpr std::string_view kFrontEndURL = "http://127.0.0.1:7005";
inline constexpr std::string_view kDevFrontEndURL = "http://127.0.0.1:9001";  // debug mode
inline constexpr std::string_view kCreateFailed = "创建 webview 失败";

enum class DesktopEnd {
  kClosed,     // the window was shown and has been closed
  kNoDisplay,  // there is no display; one console line has said so
};

// The settings the window opens with: width <= 0 -> 1280, height <= 0 -> 800,
// ui_scale < 0.1 -> 1; x or y <= 0 leaves the position to the system.
struct WindowStart {
  DesktopConfig desktop;
  bool defaultPosition = true;
};
WindowStart WindowStartFrom(DesktopConfig desktop);

// When a display is configured, starts loading the web view on a thread of its own, so
// that mapping the toolkit's libraries (some 130 of them on Linux) overlaps the rest of
// the start instead of following the server's first answer. RunDesktop waits for that
// load if it has not finished. Without a display it does nothing.
void PreloadWebView();

// Shows the front end at `frontEndURL` (the development server, port 9001, in debug
// mode) in a window titled `title` on the
// calling thread, which becomes the UI thread, and returns when the window has been
// closed: by the user, or by SIGINT, SIGTERM or SIGHUP, which close it through the UI
// thread. Closing stores the zoom and the restored rectangle and saves the
// configuration (a save error is ignored). The zoom of the configuration is applied
// again after every page load. The web view keeps its storage in `webDataFolder`
// (empty: the user's data folder joined with the program's name). Error "创建 webview 失败": the window could not be
// created; the cause has been logged.
// REQUIRES: platform::BlockStopSignals was called before any thread started.
Result<DesktopEnd> RunDesktop(const std::string& title, const std::string& frontEndURL = std::string(kFrontEndURL),
                              const std::string& webDataFolder = {});

}  // namespace qmt::desktop
