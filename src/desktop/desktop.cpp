#include "desktop/desktop.h"

#include <cstdio>
#include <thread>

#include "core/console.h"
#include "desktop/host.h"
#include "desktop/web_view_loader.h"
#include "platform/stop_signals.h"

namespace qmt::desktop {
namespace {

constexpr const char* kApplyZoomOnLoad = "window.addEventListener('load', () => { __ready__(); })";

void PrintNoDisplay(std::string_view why) {
  std::printf("No display (%.*s): the window is not shown; use a browser instead\n", static_cast<int>(why.size()),
              why.data());
  std::fflush(stdout);
}

// Stores the window's zoom and restored rectangle and saves the whole configuration.
void SaveWindowState(const Host& host) {
  const double zoom = host.Zoom();
  const std::optional<WindowRect> rect = host.RestoredRect();
  (void)UpdateConfig([&](Config& c) {
    c.desktop.uiScale = zoom;
    if (rect) {
      c.desktop.x = rect->x;
      c.desktop.y = rect->y;
      c.desktop.width = rect->width;
      c.desktop.height = rect->height;
    }
    return Status{};
  });
}

}  // namespace

WindowStart WindowStartFrom(DesktopConfig desktop) {
  if (desktop.width <= 0) desktop.width = 1280;
  if (desktop.height <= 0) desktop.height = 800;
  if (desktop.uiScale < 0.1) desktop.uiScale = 1;
  return {desktop, desktop.x <= 0 || desktop.y <= 0};
}

void PreloadWebView() {
  if (!DisplayConfigured()) return;
  // The load runs once per process (LoadWebViewBackend keeps its result), so the window
  // takes what this thread loaded, or waits for it to finish.
  std::thread([] { (void)LoadWebViewBackend(); }).detach();
}

Result<DesktopEnd> RunDesktop(const std::string& title, const std::string& frontEndURL,
                              const std::string& webDataFolder) {
  if (!DisplayConfigured()) {
    PrintNoDisplay("neither DISPLAY nor WAYLAND_DISPLAY is set");
    return DesktopEnd::kNoDisplay;
  }
  auto backend = LoadWebViewBackend();
  if (!backend) {
    ColorPrintf(Color::kRed, "Error loading the web view: {}\n", backend.error().message());
    return Fail(std::string(kCreateFailed));
  }
  if (std::string why; !(*backend)->openDisplay(&why)) {
    PrintNoDisplay(why);
    return DesktopEnd::kNoDisplay;
  }

  const bool debug = IsDebugMode();
  const WindowStart start = WindowStartFrom(Snapshot().desktop);
  Host* window = nullptr;  // set once created; the close callback runs only after that
  HostOptions options;
  options.debug = debug;
  options.title = title;
  options.width = start.desktop.width;
  options.height = start.desktop.height;
  options.defaultPosition = start.defaultPosition;
  options.x = start.desktop.x;
  options.y = start.desktop.y;
  const std::string url = debug ? std::string(kDevFrontEndURL) : frontEndURL;
  options.dataFolder = webDataFolder;
  options.clipboardOrigins = {url};
  options.onClose = [&window] { SaveWindowState(*window); };
  auto host = Host::Create(**backend, std::move(options));
  if (!host) {
    ColorPrintf(Color::kRed, "Error creating the window: {}\n", host.error().message());
    return Fail(std::string(kCreateFailed));
  }
  window = host->get();

  // The view starts at the stored zoom, so a window closed before its first page has
  // loaded keeps the user's zoom rather than storing the view's initial 100 %.
  const double scale = start.desktop.uiScale;
  window->SetZoom(scale);
  window->Bind("__ready__", [window, scale] { window->Dispatch([window, scale] { window->SetZoom(scale); }); });
  window->Init(kApplyZoomOnLoad);
  window->Navigate(url);

  {
    // A stop signal closes the window as the user would, so the close callback saves.
    auto watcher = platform::StopSignalWatcher::Start([window] { window->Dispatch([window] { window->Close(); }); });
    if (!watcher) ColorPrintf(Color::kRed, "stop signals will not close the window: {}\n", watcher.error().message());
    window->Run();
  }
  window->Destroy();
  return DesktopEnd::kClosed;
}

}  // namespace qmt::desktop
