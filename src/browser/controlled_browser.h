#pragma once
// The controlled browser: a dedicated Chrome with a profile of its own under
// data/cache/chrome and the DevTools port open on 127.0.0.1, one DevTools connection
// to it shared by every task and the HTTP API, and the focused tab (the tab the agent
// opened or switched to last).
//
// Chrome is found on PATH (google-chrome, google-chrome-stable, chromium,
// chromium-browser) or at /opt/google/chrome/chrome or /usr/bin/chromium, started in a
// session of its own with its standard streams on /dev/null, reaped in the background,
// and left running when the program ends. A Chrome that already answers on the debug
// port (one the user started with the same port) is used as it is.
//
// Locks: every tab-level operation (open, close, list, switch and everything done on
// a picked tab) holds the operation lock from start to end, so operations of all tasks
// and of the API run one at a time, waits included (at most the 60-second page limit).
// The state lock guards the connection and the focused tab and is only taken briefly
// inside the operation lock (order: operation lock, then state lock). The readiness
// probe and CDPWaitSeconds take no lock.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cdp_client.h"
#include "core/cancel_token.h"
#include "core/config.h"
#include "core/error.h"
#include "platform/process.h"

namespace qmt::browser {

class Page;

// One listed tab.
struct BrowserTabInfo {
  std::string TargetID;
  std::string URL;
  std::string Title;
  bool Focused = false;  // the target id is the focused tab
};

// The URL and title of a tab.
struct PageSummary {
  std::string URL;
  std::string Title;
};

struct ClickOutcome {
  std::string URL;    // after the click
  std::string Title;  // after the click
  bool URLChanged = false;
};

struct ScreenshotFile {
  std::string png;       // the image's bytes
  std::string filename;  // "screenshot-<mode>-YYYYMMDD-HHMMSS.png" (local time)
};

struct BrowserOptions {
  // The "browser" settings with their defaults applied (debug port 9222); read on
  // every use. None: the live configuration.
  std::function<BrowserConfig()> settings;
  // Where Chrome is. None: resolveChromePath (PATH and the fixed locations).
  std::function<Result<std::string>()> resolveChrome;
  // The profile folder. Empty: ChromeProfileDir().
  std::filesystem::path profileDir;
  // Arguments after the product's own (tests: headless and offline flags).
  std::vector<std::string> extraLaunchArgs;
  // Receives a launched Chrome. None: it is handed to the background reaper (Chrome
  // outlives the program). Tests keep it to stop it.
  std::function<void(platform::ChildProcess)> onLaunched;
  // The time limit of one operation on a tab, from picking it.
  std::chrono::milliseconds pageLimit{std::chrono::seconds(60)};
};

class ControlledBrowser {
 public:
  explicit ControlledBrowser(BrowserOptions options = {});
  // Closes the DevTools connection; Chrome keeps running.
  ~ControlledBrowser();
  ControlledBrowser(const ControlledBrowser&) = delete;
  ControlledBrowser& operator=(const ControlledBrowser&) = delete;

  // ---- Discovery and launch ----
  // The path of Chrome, or "未找到 Google Chrome，请安装后重试". Its success is the sign
  // that browser control is available at all.
  Result<std::string> resolveChromePath() const;
  bool ChromeAvailable() const { return resolveChromePath().has_value(); }
  int debugPort() const;
  // GET /json/version answers 200 within 400 ms.
  bool ChromeDebugReady() const;
  // Starts Chrome unless the debug address already answers; does not wait for it.
  Status LaunchChrome();
  // Launches Chrome when the debug address does not answer; otherwise fails with
  // "浏览器已在运行，请直接使用已打开的 Chrome 窗口".
  Status OpenBrowser();
  // Makes sure the debug address answers: launches and waits up to 15 s when needed.
  Status EnsureChromeCDP();
  // The configured last_url and whether the debug address answers.
  std::pair<std::string, bool> BrowserState() const;

  // ---- Tab operations (each returns its error; texts as the controlled browser's) ----
  Result<std::string> CDPOpenTab(std::string_view url);  // the new tab's target id
  Status CDPCloseTab();
  Status CDPNavigateTo(std::string_view url);
  Result<std::string> CDPTakeScreenshotPNG(std::string_view mode);  // "full", else the viewport
  Result<std::string> CDPTakeScreenshotBase64();                    // viewport, standard Base64
  Result<std::string> CDPGetPageMarkdown();
  Result<ClickOutcome> CDPClickElement(std::string_view selector, std::string_view text);
  Status CDPInputText(std::string_view selector, std::string_view text);
  Status CDPScrollPage(std::string_view direction, int amount);
  // Sleeps min(seconds, 60); a fired token ends the wait early with its error.
  Status CDPWaitSeconds(double seconds, const CancelToken* token = nullptr);
  Status CDPWaitUntilVisible(std::string_view selector);
  Result<std::string> CDPExecuteJavaScript(std::string_view code);
  // The tabs; an empty list when Chrome does not answer (nothing is launched).
  Result<std::vector<BrowserTabInfo>> CDPListOpenTabs();
  // The tabs, launching Chrome when needed.
  Result<std::vector<BrowserTabInfo>> CDPListTabs();
  Result<PageSummary> CDPSwitchTab(std::string_view targetId);
  Result<PageSummary> CDPPageSummary();
  // For the HTTP API: mode "full" or "viewport".
  Result<ScreenshotFile> BrowserCapturePNG(std::string_view mode);

  // The focused tab's target id ("" when none).
  std::string FocusedTab() const;

 private:
  BrowserConfig settings() const;
  // REQUIRES: opMu_ held.
  Result<std::shared_ptr<CdpClient>> getBrowserClient();
  // Forgets the connection and closes it. REQUIRES: opMu_ held.
  void resetBrowserClient();
  void setFocusedTab(std::string targetId);
  // REQUIRES: opMu_ held.
  Result<Page> pickPage(const std::shared_ptr<CdpClient>& client);
  // Runs `action` on the picked tab under the operation lock.
  Status withPage(const std::function<Status(Page&)>& action);
  Result<std::vector<BrowserTabInfo>> listBrowserTabs();
  Result<std::string> captureBase64(Page& page, std::string_view mode);

  BrowserOptions options_;
  std::mutex opMu_;                     // the operation lock; taken before stateMu_
  mutable std::mutex stateMu_;          // the state lock
  std::shared_ptr<CdpClient> client_;   // the connection, or null; guarded by stateMu_
  std::string focused_;                 // the focused tab, "" when none; guarded by stateMu_
};

// The process-wide controlled browser (the live configuration's settings).
ControlledBrowser& TheBrowser();

// An error that means the connection was lost: the DevTools connection closed or could
// not be made, or no Chrome answers on the port (kUnavailable where the error is made).
bool isBrowserConnErr(const Error& error);

}  // namespace qmt::browser
