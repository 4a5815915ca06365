#pragma once
// The controlled browser: a dedicated Chrome with a profile of its own under
// data/cache/chrome, one DevTools connection to it shared by every task and the HTTP
// API, and the focused tab (the tab the agent opened or switched to last).
//
// Chrome is found on PATH (google-chrome, google-chrome-stable, chromium,
// chromium-browser) or at /opt/google/chrome/chrome or /usr/bin/chromium, started in a
// session of its own with its standard streams on /dev/null and reaped in the
// background. The program talks to the Chrome it starts over a pipe pair only it holds
// (--remote-debugging-pipe), so no other local user can drive it, and that Chrome ends
// with the program. Without a display it starts headless. A Chrome that the user
// started with the debug port on 127.0.0.1 is used as it is, once the port's listener
// is checked to belong to this user.
//
// Locks: every tab-level operation (open, close, list, switch and everything done on
// a picked tab) holds the operation lock from start to end, so operations of all tasks
// and of the API run one at a time, waits included (at most the 60-second page limit).
// Waiting for that lock, and every wait inside an operation, ends at once when the
// caller's token fires (the user stopped the run). The state lock guards the
// connection, the focused tab and the tab list kept from the browser's events; it is
// only taken briefly (order: operation lock, then state lock). The readiness probe,
// CDPWaitSeconds and CDPKnownTabs take no operation lock, so a task's system text
// never waits for another task's browser work.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cdp_client.h"
#include "browser/operation_lock.h"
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
  // Closes the DevTools connection (a Chrome on a pipe then ends; one on the port keeps
  // running).
  ~ControlledBrowser();
  ControlledBrowser(const ControlledBrowser&) = delete;
  ControlledBrowser& operator=(const ControlledBrowser&) = delete;

  // ---- Discovery and launch ----
  // The path of Chrome, or "未找到 Google Chrome，请安装后重试". Its success is the sign
  // that browser control is available at all.
  Result<std::string> resolveChromePath() const;
  bool ChromeAvailable() const { return resolveChromePath().has_value(); }
  int debugPort() const;
  // Chrome answers: the program's own over its pipe, or the user's on the debug port
  // (GET /json/version answers 200 within 400 ms from a listener of this user's).
  bool ChromeDebugReady() const;
  // Starts the program's own Chrome unless one answers, and connects to it (at most
  // 15 s until it is up).
  Status LaunchChrome();
  // Launches Chrome when none answers; otherwise fails with
  // "浏览器已在运行，请直接使用已打开的 Chrome 窗口".
  Status OpenBrowser();
  // Makes sure Chrome answers, launching it when needed.
  Status EnsureChromeCDP(CancelToken* token = nullptr);
  // The configured last_url and whether Chrome answers.
  std::pair<std::string, bool> BrowserState() const;

  // ---- Tab operations (each returns its error; texts as the controlled browser's) ----
  Result<std::string> CDPOpenTab(std::string_view url, CancelToken* token = nullptr);  // the new tab's target id
  Status CDPCloseTab(CancelToken* token = nullptr);
  Status CDPNavigateTo(std::string_view url, CancelToken* token = nullptr);
  Result<std::string> CDPTakeScreenshotPNG(std::string_view mode, CancelToken* token = nullptr);  // "full", else the viewport
  Result<std::string> CDPTakeScreenshotBase64(CancelToken* token = nullptr);  // viewport, standard Base64
  Result<std::string> CDPGetPageMarkdown(CancelToken* token = nullptr);
  Result<ClickOutcome> CDPClickElement(std::string_view selector, std::string_view text, CancelToken* token = nullptr);
  Status CDPInputText(std::string_view selector, std::string_view text, CancelToken* token = nullptr);
  Status CDPScrollPage(std::string_view direction, int amount, CancelToken* token = nullptr);
  // Sleeps min(seconds, 60); a fired token ends the wait early with its error.
  Status CDPWaitSeconds(double seconds, CancelToken* token = nullptr);
  Status CDPWaitUntilVisible(std::string_view selector, CancelToken* token = nullptr);
  Result<std::string> CDPExecuteJavaScript(std::string_view code, CancelToken* token = nullptr);
  // The tabs; an empty list when Chrome does not answer (nothing is launched).
  Result<std::vector<BrowserTabInfo>> CDPListOpenTabs(CancelToken* token = nullptr);
  // The tabs, launching Chrome when needed.
  Result<std::vector<BrowserTabInfo>> CDPListTabs(CancelToken* token = nullptr);
  Result<PageSummary> CDPSwitchTab(std::string_view targetId, CancelToken* token = nullptr);
  Result<PageSummary> CDPPageSummary(CancelToken* token = nullptr);
  // For the HTTP API: mode "full" or "viewport".
  Result<ScreenshotFile> BrowserCapturePNG(std::string_view mode);

  // The tabs without ever waiting for another operation (nothing is launched): listed
  // by the browser when the operation lock is free, else as the browser's target
  // events reported them to the connection (URLs current, titles as last reported;
  // empty before the first connection).
  std::vector<BrowserTabInfo> CDPKnownTabs();

  // The focused tab's target id ("" when none).
  std::string FocusedTab() const;

 private:
  BrowserConfig settings() const;
  // The operation lock, waited for with the token and a deadline past the longest
  // operation another caller may be running.
  Result<OperationLock::Held> lockOperation(CancelToken* token);
  // REQUIRES: the operation lock held.
  Result<std::shared_ptr<CdpClient>> getBrowserClient(CancelToken* token);
  // Forgets the connection and closes it. REQUIRES: the operation lock held.
  void resetBrowserClient();
  void setFocusedTab(std::string targetId);
  // REQUIRES: the operation lock held.
  Result<Page> pickPage(const std::shared_ptr<CdpClient>& client, CancelToken* token);
  // Runs `action` on the picked tab under the operation lock.
  Status withPage(const std::function<Status(Page&)>& action, CancelToken* token);
  Result<std::vector<BrowserTabInfo>> listBrowserTabs(CancelToken* token);
  Result<std::string> captureBase64(Page& page, std::string_view mode);
  // Starts the program's own Chrome (DevTools over a private pipe) and connects to it
  // unless Chrome already answers. REQUIRES: the operation lock held.
  Status launch(CancelToken* token);
  // Makes `client` the connection and turns on target discovery (its answer, by
  // `deadline`, shows the browser serves). REQUIRES: the operation lock held.
  Status install(const std::shared_ptr<CdpClient>& client, Clock::time_point deadline, CancelToken* token);
  // A connection exists and Chrome has not ended it.
  bool connected() const;
  // Keeps knownTabs_ up to date from the target events of `client` (its thread).
  void onTargetEvent(const CdpClient* client, const std::string& method, const nlohmann::json& params);
  // A listing of Chrome's in creation order, the focused tab marked.
  std::vector<BrowserTabInfo> markFocused(std::vector<BrowserTabInfo> tabs) const;

  BrowserOptions options_;
  OperationLock op_;                    // the operation lock; taken before stateMu_
  mutable std::mutex stateMu_;          // the state lock
  std::shared_ptr<CdpClient> client_;   // the connection, or null; guarded by stateMu_
  std::string focused_;                 // the focused tab, "" when none; guarded by stateMu_
  // The listed page targets of client_ as its events reported them; guarded by stateMu_.
  std::vector<BrowserTabInfo> knownTabs_;
  // The ids of every page target of client_ in the order they were created, those not
  // listed (a chrome:// address) included: a tab that only becomes listed when it
  // navigates away keeps its place before tabs created after it. Every listing is put
  // in this order; guarded by stateMu_.
  std::vector<std::string> creationOrder_;
};

// The process-wide controlled browser (the live configuration's settings).
ControlledBrowser& TheBrowser();

// An error that means the connection was lost: the DevTools connection closed or could
// not be made, or no Chrome answers on the port (kUnavailable where the error is made).
bool isBrowserConnErr(const Error& error);

}  // namespace qmt::browser
