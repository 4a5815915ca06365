#pragma once
// The platform part of the desktop window: one native top-level window hosting the
// system's web view (WebKitGTK on Linux, WebView2 on Windows). Everything above it
// (page-to-native calls, the program's window) is written against this interface.
//
// Thread contract: the web view is created, used and destroyed on one thread, the UI
// thread, which runs Run(). Only Dispatch may be called from other threads; the owner
// keeps the object alive until every such thread has stopped calling it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace qmt::desktop {

// A window's place on the screen in the desktop's pixels: the position of its frame's
// top-left corner and its size as the toolkit sets it (on Linux, the area inside the
// frame the system draws).
struct WindowRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowRect&) const = default;
};

struct WebViewOptions {
  bool debug = false;      // context menu and developer tools
  std::string dataFolder;  // the web view's storage (local storage, cookies, cache); kept across runs
  bool autofocus = true;   // keyboard focus goes into the page whenever the window is activated
  std::string title;
  int width = 0;   // 640 when 0
  int height = 0;  // 480 when 0
  bool defaultPosition = true;  // the system places the window; x and y are ignored
  int x = 0;
  int y = 0;
  // Origins ("http://127.0.0.1:7005") whose pages may read the clipboard without asking;
  // every other page gets the web view's default (refused).
  std::vector<std::string> clipboardOrigins;
  // Runs on the window's close request (the user, the window manager or Close()),
  // before the window is destroyed.
  std::function<void()> onClose;
  // Text a page posted through window.external.invoke, on the UI thread.
  std::function<void(const std::string&)> onMessage;
};

class WebView {
 public:
  virtual ~WebView() = default;  // destroys the window if it still exists

  // Adds a script run at the start of every document of the top frame, before the
  // page's own scripts.
  virtual void AddInitScript(const std::string& script) = 0;
  virtual void Navigate(const std::string& url) = 0;
  // Runs a script in the current page; its result is not awaited.
  virtual void Eval(const std::string& script) = 0;
  // Queues `work` for the UI thread and wakes its loop. Any thread. Work queued after
  // the window has gone is dropped.
  virtual void Dispatch(std::function<void()> work) = 0;
  // Runs the UI loop until the window has been destroyed.
  virtual void Run() = 0;
  // A close request as if the user had closed the window: onClose, then the window is
  // destroyed and Run returns.
  virtual void Close() = 0;

  // The page zoom factor (1 = 100 %).
  virtual double Zoom() const = 0;
  virtual void SetZoom(double factor) = 0;
  // The window's rectangle when it was last neither maximised nor fullscreen; none
  // when it is not known. Where the system does not reveal positions (Wayland), x and
  // y are 0.
  virtual std::optional<WindowRect> RestoredRect() const = 0;
};

// The entry points of a web-view implementation (the loadable module on Linux).
struct WebViewBackend {
  // Connects to the display; false with the reason when there is none or it cannot be
  // opened. Must succeed before Create. Called on the UI thread.
  bool (*openDisplay)(std::string* why);
  Result<std::unique_ptr<WebView>> (*create)(const WebViewOptions& options);
};

// Name of the function a web-view module exports: `const WebViewBackend* fn()`.
inline constexpr const char* kWebViewBackendSymbol = "qmt_web_view_backend";

}  // namespace qmt::desktop
