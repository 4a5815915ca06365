/*
 * Drives one Chrome over the DevTools protocol: launches it or connects to it, tracks its tabs and
 * runs page operations such as navigation, clicks, typing, scripts and screenshots. A page
 * operation goes through withPage, which takes the operation lock, obtains a connection, attaches
 * to a tab and runs the action under that page's deadline. op_ serialises operations for their
 * whole length, while stateMu_ briefly guards the connection, the focused tab and the lists that
 * target events update. Where both are needed op_ comes first, and connections are closed with
 * stateMu_ released.
 */
#include "browser/controlled_browser.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "browser/browser_texts.h"
#include "browser/chrome_launch.h"
#include "browser/devtools_endpoint.h"
#include "browser/devtools_errors.h"
#include "browser/page.h"
#include "browser/page_scripts.h"
#include "browser/value_text.h"
#include "core/base64.h"
#include "core/console.h"
#include "core/json_parse.h"
#include "core/text.h"
#include "platform/display.h"
#include "platform/local_time.h"
#include "platform/privileges.h"
#include "platform/process.h"
#ifdef _WIN32
#include "platform/win32/win32_support.h"
#endif

namespace qmt::browser {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Applied once to opening the connection and again to the first call on it, so joining a running
// Chrome may take about twice this long.
constexpr auto kConnectTimeout = 10s;
// Limits the wait for the first answer over the pipe after a launch; lockOperation also counts it
// into how long others may have to queue.
constexpr auto kLaunchWait = 15s;
constexpr auto kLaunchPoll = 200ms;
constexpr auto kLaunchSettle = 300ms;
constexpr auto kMaxWait = 60s;
// How long a closed tab may take to disappear from the target list.
constexpr auto kCloseSettle = 5s;
// Navigation after a click: looked for every 100 ms for 3 s.
constexpr auto kClickNavigationWait = 3s;
constexpr auto kClickNavigationPoll = 100ms;
constexpr auto kClickNavigationSettle = 300ms;
// Added after the full navigation wait has passed, so a click that leads nowhere takes about 3.4 s
// in total.
constexpr auto kClickNoNavigationSettle = 400ms;
constexpr int kDefaultScroll = 500;

// Tabs that are never controlled.
bool neverControlled(std::string_view url) {
  return url.starts_with("chrome://") || url.starts_with("chrome-untrusted://");
}

// The page targets in the browser's order, with their URL and title.
Result<std::vector<BrowserTabInfo>> pageTargets(CdpClient& client, Clock::time_point deadline, CancelToken* token) {
  // The empty session id addresses the browser itself; calls meant for one page carry the session
  // id that attaching to it returned.
  auto reply = client.Call("Target.getTargets", json::object(), "", deadline, token);
  if (!reply) return std::unexpected(reply.error());
  std::vector<BrowserTabInfo> tabs;
  for (const auto& info : reply->value("targetInfos", json::array())) {
    // Targets also include workers and frames, which are not tabs and must not be numbered or
    // picked.
    if (info.value("type", std::string()) != "page") continue;
    BrowserTabInfo tab;
    tab.TargetID = info.value("targetId", std::string());
    tab.URL = info.value("url", std::string());
    tab.Title = info.value("title", std::string());
    // A target without an id could never be attached to, so it is dropped together with Chrome's
    // internal pages.
    if (tab.TargetID.empty() || neverControlled(tab.URL)) continue;
    tabs.push_back(std::move(tab));
  }
  return tabs;
}

// A script's text result, looked at again while a navigation replaces the page.
Result<std::string> evalSettled(Page& page, std::string_view function) {
  // Retries only while the error is one a navigation causes and the page's deadline has not
  // passed. A result, another kind of error or the last navigation error after the deadline is
  // returned as it is.
  for (;;) {
    auto text = page.evalString(function);
    if (text || !isNavigationError(text.error()) || Clock::now() >= page.deadline()) return text;
    std::this_thread::sleep_for(50ms);
  }
}

std::string localStamp() {
  const std::tm tm = platform::ToLocalTime(::time(nullptr)).tm;
  // tm_year counts from 1900 and tm_mon from 0, so the values 100 and 0 print as 200001. The zero
  // padding keeps the width fixed, which makes file names sort by time.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Sorts `tabs` by their place in `created` (ids in creation order); a tab not in it
// goes last, the others' order kept.
void putInCreationOrder(std::vector<BrowserTabInfo>& tabs, const std::vector<std::string>& created) {
  // The rank is the index in `created`, or its size for an id not found there. With created a, b,
  // c and tabs c, x, a the ranks are 2, 3, 0, which gives a, c, x.
  const auto rank = [&](const BrowserTabInfo& tab) {
    return std::find(created.begin(), created.end(), tab.TargetID) - created.begin();
  };
  std::stable_sort(tabs.begin(), tabs.end(),
                   [&](const BrowserTabInfo& a, const BrowserTabInfo& b) { return rank(a) < rank(b); });
}

}  // namespace

// kUnavailable is the kind of error after which withPage drops the connection; a failed selector
// or script of another kind leaves it open for the next operation.
bool isBrowserConnErr(const Error& error) { return error.Is(ErrorCode::kUnavailable); }

ControlledBrowser::ControlledBrowser(BrowserOptions options) : options_(std::move(options)) {}

// The event handler installed on the client captures this object, so the connection is closed
// here, before the members it uses are gone. The pointer is moved out first because a handler
// still running may be waiting for stateMu_.
ControlledBrowser::~ControlledBrowser() {
  std::shared_ptr<CdpClient> client;
  {
    std::lock_guard state(stateMu_);
    client = std::move(client_);
  }
  if (client) client->Close();
}

ControlledBrowser& TheBrowser() {
  // Never destroyed: agent threads may still use it while the program exits, and the
  // connection ends with the process anyway.
  static ControlledBrowser* browser = new ControlledBrowser();
  return *browser;
}

// Works on its own copy, read anew at each call, so the port and last address are not cached in
// this object. A settings hook in the options replaces the program's configuration.
BrowserConfig ControlledBrowser::settings() const {
  BrowserConfig b = options_.settings ? options_.settings() : Snapshot().browser;
  b.Valid();
  return b;
}

int ControlledBrowser::debugPort() const { return settings().debugPort; }

Result<std::string> ControlledBrowser::resolveChromePath() const {
  return options_.resolveChrome ? options_.resolveChrome() : browser::resolveChromePath();
}

// A client that has lost its connection may still be stored in client_, so the pointer alone does
// not prove a connection.
bool ControlledBrowser::connected() const {
  std::lock_guard state(stateMu_);
  return client_ && !client_->Closed();
}

// The connection is checked first because a Chrome launched here talks over a pipe and opens no
// debug port; probing the port alone would report it as absent.
bool ControlledBrowser::ChromeDebugReady() const { return connected() || browser::ChromeDebugReady(debugPort()); }

std::pair<std::string, bool> ControlledBrowser::BrowserState() const {
  return {settings().lastUrl, ChromeDebugReady()};
}

// Returns a copy taken under stateMu_, so callers may keep using it while another thread changes
// the focus. An empty string means that no tab has been chosen yet, or that the chosen one was
// closed here.
std::string ControlledBrowser::FocusedTab() const {
  std::lock_guard state(stateMu_);
  return focused_;
}

void ControlledBrowser::setFocusedTab(std::string targetId) {
  std::lock_guard state(stateMu_);
  focused_ = std::move(targetId);
}

// ---- Launch ----

Status ControlledBrowser::LaunchChrome() {
  // Launching counts as an operation: without the lock two threads could both find no Chrome and
  // start one each on the same profile.
  auto op = lockOperation(nullptr);
  if (!op) return std::unexpected(op.error());
  return launch(nullptr);
}

// Expects the caller to hold the operation lock. Success means that Chrome is reachable, not that
// client_ is set: when the debug port already answers, it returns without installing a connection.
Status ControlledBrowser::launch(CancelToken* token) {
  if (connected() || browser::ChromeDebugReady(debugPort(), browser::kLaunchProbeTimeout)) return {};
  const std::filesystem::path dir = options_.profileDir.empty() ? ChromeProfileDir() : options_.profileDir;
  if (auto st = ensureChromeProfileDir(dir); !st) return st;
  auto chrome = resolveChromePath();
  if (!chrome) return std::unexpected(chrome.error());

  // DevTools over a pipe pair only this program holds: no port another local user could
  // connect to (and read this user's files through), none they could bind first.
#ifdef _WIN32
  // Chrome reads its end with plain calls; this program writes through the completion port.
  auto toChrome = platform::win32::OverlappedWritePipe();
#else
  auto toChrome = platform::MakePipe();
#endif
  if (!toChrome) return Fail(Error::Wrap(std::string(kLaunchFailedPrefix), toChrome.error()));
  auto fromChrome = platform::MakePipe();
  if (!fromChrome) return Fail(Error::Wrap(std::string(kLaunchFailedPrefix), fromChrome.error()));
  platform::SpawnOptions spawn;
  // Without a display Chrome cannot open its window and would not start at all.
  const ChromeWindow window = platform::DisplayAvailable() ? ChromeWindow::kShown : ChromeWindow::kHeadless;
  spawn.argv = chromeLaunchArgs(*chrome, dir, platform::RunningAsRoot(), window, options_.extraLaunchArgs);
  // The order is part of the contract: Chrome reads commands from the first descriptor (3) and
  // writes its answers to the second (4).
  spawn.passFds = {toChrome->read.get(), fromChrome->write.get()};
#ifdef _WIN32
  // No descriptors 3 and 4 there: Chrome is told the values of the handles it inherits.
  spawn.argv.push_back(chromeIoPipesArg(platform::PassedHandleValue(toChrome->read.get()),
                                        platform::PassedHandleValue(fromChrome->write.get())));
#endif
  auto child = platform::SpawnDetachedIO(spawn, /*quiet=*/true);
  if (!child) return Fail(Error::Wrap(std::string(kLaunchFailedPrefix), child.error()));
  // The child holds its own copies of these two ends, so the parent's are closed once the spawn
  // has succeeded.
  toChrome->read.Reset();
  fromChrome->write.Reset();  // Chrome's end alone: its exit is then the pipe's end
  if (options_.onLaunched) {
    // Ownership of the process handle moves to the hook, which then decides what becomes of it;
    // without a hook it is detached below.
    options_.onLaunched(std::move(*child));
  } else {
    child->Detach();
  }
  std::shared_ptr<CdpClient> client = CdpClient::ConnectPipe(std::move(toChrome->write), std::move(fromChrome->read));
  // The first answer over the pipe is the sign that Chrome is up.
  auto up = install(client, Clock::now() + kLaunchWait, token);
  if (!up) {
    // Cancellation keeps its own error so that callers can tell it from a failed launch; other
    // failures become one fixed text.
    if (up.error().Is(ErrorCode::kCancelled)) return std::unexpected(up.error());
    return Fail(std::string(kDebugPortNotReadyText));
  }
  return {};
}

// Refuses when Chrome is already reachable, whereas EnsureChromeCDP treats the same state as
// success.
Status ControlledBrowser::OpenBrowser() {
  if (ChromeDebugReady()) return Fail(std::string(kAlreadyRunningText));
  return LaunchChrome();
}

Status ControlledBrowser::EnsureChromeCDP(CancelToken* token) {
  // Checked before taking the lock so that a ready Chrome costs no waiting behind a long
  // operation. launch checks again under the lock, since another thread may have started Chrome
  // meanwhile.
  if (ChromeDebugReady()) return {};
  auto op = lockOperation(token);
  if (!op) return std::unexpected(op.error());
  return launch(token);
}

// ---- Connection ----

Result<OperationLock::Held> ControlledBrowser::lockOperation(CancelToken* token) {
  // The wait allows for one operation ahead that has to launch Chrome, connect and use its full
  // page limit. With a page limit of 30 s this is 30 + 15 + 10 = 55 s.
  return op_.Acquire(token, Clock::now() + options_.pageLimit + kLaunchWait + kConnectTimeout);
}

// Makes `client` the current connection and asks Chrome to report its targets. The client is
// stored before its handler is set, because onTargetEvent ignores events from a client that is not
// the current one.
Status ControlledBrowser::install(const std::shared_ptr<CdpClient>& client, Clock::time_point deadline,
                                  CancelToken* token) {
  std::shared_ptr<CdpClient> stale;
  {
    // The new connection's events rebuild the tab list from the start: discovery
    // reports every existing target, then each one created, changed or destroyed.
    std::lock_guard state(stateMu_);
    stale = std::exchange(client_, client);
    knownTabs_.clear();
    creationOrder_.clear();
  }
  // Closed after the lock is released: the old connection's thread may be inside onTargetEvent
  // waiting for stateMu_, and closing waits for that thread.
  if (stale) stale->Close();
  // The handler lives inside the client, so capturing the shared pointer would make the client
  // keep itself alive. The raw pointer serves just as an identity to compare with client_.
  const CdpClient* raw = client.get();
  client->SetEventHandler([this, raw](const std::string& method, const json& params, const std::string& sessionId) {
    // Target discovery is reported without a session id; events that belong to an attached page
    // carry one and are not wanted here.
    if (sessionId.empty()) onTargetEvent(raw, method, params);
  });
  auto discover = client->Call("Target.setDiscoverTargets", {{"discover", true}}, "", deadline, token);
  if (!discover) {
    // A connection that cannot report its targets would leave the tab list empty for good, so it
    // is removed and the next operation connects afresh.
    resetBrowserClient();
    return std::unexpected(discover.error());
  }
  return {};
}

// Returns the live connection, else joins a Chrome on the debug port, else launches one. Its
// callers hold the operation lock, which keeps two of them from connecting at once; stateMu_ is
// not held across the slow steps.
Result<std::shared_ptr<CdpClient>> ControlledBrowser::getBrowserClient(CancelToken* token) {
  {
    std::lock_guard state(stateMu_);
    if (client_ && !client_->Closed()) return client_;
  }
  // A Chrome the user started on the debug port (checked to be this user's), else one
  // of the program's own.
  if (browser::ChromeDebugReady(debugPort(), browser::kLaunchProbeTimeout)) {
    auto url = browserControlURL(debugPort());
    if (!url) return std::unexpected(url.error());
    auto connected = CdpClient::Connect(*url, kConnectTimeout);
    if (!connected) return std::unexpected(connected.error());
    std::shared_ptr<CdpClient> client = std::move(*connected);
    if (auto st = install(client, Clock::now() + kConnectTimeout, token); !st) return std::unexpected(st.error());
  } else if (auto st = launch(token); !st) {
    return std::unexpected(st.error());
  }
  std::lock_guard state(stateMu_);
  // client_ can be empty even after launch succeeded: if the debug port began to answer after the
  // probe above, launch returns early without installing a connection.
  if (!client_) return Fail(std::string(kDebugPortNotReadyText));
  return client_;
}

// Keeps knownTabs_ and creationOrder_ in step with Chrome, so that CDPKnownTabs can answer while
// an operation runs. Runs for events of the connection and takes stateMu_ itself, so it must not
// be called with that lock held.
void ControlledBrowser::onTargetEvent(const CdpClient* client, const std::string& method, const json& params) {
  const bool created = method == "Target.targetCreated";
  const bool changed = method == "Target.targetInfoChanged";
  const bool destroyed = method == "Target.targetDestroyed";
  if (!created && !changed && !destroyed) return;
  std::lock_guard state(stateMu_);
  if (client_.get() != client) return;  // a connection being replaced
  if (destroyed) {
    const std::string id = params.value("targetId", std::string());
    std::erase_if(knownTabs_, [&](const BrowserTabInfo& t) { return t.TargetID == id; });
    // The id leaves both lists, because the order list would otherwise grow with each tab opened
    // and closed.
    std::erase(creationOrder_, id);
    return;
  }
  const json info = params.value("targetInfo", json::object());
  BrowserTabInfo tab;
  tab.TargetID = info.value("targetId", std::string());
  tab.URL = info.value("url", std::string());
  tab.Title = info.value("title", std::string());
  auto it = std::find_if(knownTabs_.begin(), knownTabs_.end(),
                         [&](const BrowserTabInfo& t) { return t.TargetID == tab.TargetID; });
  // A page that navigates to a chrome:// address leaves the list, like one that closes.
  const bool page = info.value("type", std::string()) == "page" && !tab.TargetID.empty();
  if (page && std::find(creationOrder_.begin(), creationOrder_.end(), tab.TargetID) == creationOrder_.end()) {
    creationOrder_.push_back(tab.TargetID);
  }
  const bool listed = page && !neverControlled(tab.URL);
  // A created event for a known id updates its entry, and a changed event for an unknown one adds
  // it, so neither order of events produces duplicates.
  if (!listed) {
    if (it != knownTabs_.end()) knownTabs_.erase(it);
  } else if (it != knownTabs_.end()) {
    *it = std::move(tab);
  } else {
    knownTabs_.push_back(std::move(tab));
  }
}

std::vector<BrowserTabInfo> ControlledBrowser::markFocused(std::vector<BrowserTabInfo> tabs) const {
  // Chrome's own listing has an order of its own that can change between two calls, so
  // the tabs are put in creation order (the order the target events reported them in;
  // a tab no event has reported yet goes last): a tab's number stays the one the model
  // was shown.
  std::vector<std::string> created;
  {
    std::lock_guard state(stateMu_);
    created = creationOrder_;
  }
  putInCreationOrder(tabs, created);
  // FocusedTab() takes stateMu_ itself, so it is called after the block above has released the
  // lock.
  const std::string focused = FocusedTab();
  for (BrowserTabInfo& tab : tabs) tab.Focused = !focused.empty() && tab.TargetID == focused;
  return tabs;
}

// Never waits for the operation lock: it either gets it at once or falls back to the list kept
// from events. The fallback also serves when the direct listing fails, with the operation lock
// released by then.
std::vector<BrowserTabInfo> ControlledBrowser::CDPKnownTabs() {
  // Free operation lock: the browser's own listing, with every title as it is now.
  if (auto held = op_.TryAcquire()) {
    // Without this check getBrowserClient would launch Chrome merely because somebody asked for
    // the tabs.
    if (!ChromeDebugReady()) return {};
    auto client = getBrowserClient(nullptr);
    if (!client) return {};
    auto tabs = pageTargets(**client, Clock::now() + kConnectTimeout, nullptr);
    if (tabs) return markFocused(std::move(*tabs));
  }
  // Another operation runs (perhaps for a long while): the list its events keep.
  std::lock_guard state(stateMu_);
  if (!client_ || client_->Closed()) return {};
  std::vector<BrowserTabInfo> tabs = knownTabs_;
  putInCreationOrder(tabs, creationOrder_);
  // Reads focused_ directly instead of calling markFocused, which would lock stateMu_ a second
  // time in the same thread.
  for (BrowserTabInfo& tab : tabs) tab.Focused = !focused_.empty() && tab.TargetID == focused_;
  return tabs;
}

// Forgets the connection so that the next getBrowserClient builds a new one. Does nothing when
// there is none; the focused tab is kept.
void ControlledBrowser::resetBrowserClient() {
  std::shared_ptr<CdpClient> old;
  {
    std::lock_guard state(stateMu_);
    old = std::move(client_);
  }
  // Closed outside the state lock: closing waits for the connection's thread.
  if (old) old->Close();
}

// Tries the focused tab first, then the tab showing the last used address, then a fallback by kind
// of page. The returned Page gets the same deadline that limits the attaching here, so time spent
// picking is taken from the action's.
Result<Page> ControlledBrowser::pickPage(const std::shared_ptr<CdpClient>& client, CancelToken* token) {
  const auto deadline = Clock::now() + options_.pageLimit;
  const std::string focused = FocusedTab();
  if (!focused.empty()) {
    if (auto session = client->AttachToTarget(focused, deadline, token)) {
      return Page(client, focused, *session, deadline, token);
    }
    // A cancelled attach must not be mistaken for a focused tab that is gone; in the latter case
    // the search goes on below.
    if (token && token->Cancelled()) return Fail(token->Err().value_or(Error::Cancelled(kCancelledText)));
  }
  auto tabs = pageTargets(*client, deadline, token);
  if (!tabs) return std::unexpected(tabs.error());

  const std::string lastUrl = TrimSpace(settings().lastUrl);
  std::string chosen, web, other, blank;
  // An exact match with the last address ends the search. Otherwise later tabs overwrite earlier
  // ones, so the last of each kind in Chrome's order remains.
  for (const BrowserTabInfo& tab : *tabs) {
    if (!lastUrl.empty() && tab.URL == lastUrl) {
      chosen = tab.TargetID;
      break;
    }
    if (tab.URL.starts_with("about:")) {
      blank = tab.TargetID;
    } else {
      if (tab.URL.starts_with("http://") || tab.URL.starts_with("https://")) web = tab.TargetID;
      other = tab.TargetID;
    }
  }
  // Web pages win over other pages, and those over about: pages. Given about:blank, an https page
  // and then a file page, the https page is chosen although the file page comes last.
  if (chosen.empty()) chosen = !web.empty() ? web : !other.empty() ? other : blank;
  if (chosen.empty()) return Fail(std::string(kNoUsableTabText));
  auto session = client->AttachToTarget(chosen, deadline, token);
  if (!session) return std::unexpected(session.error());
  return Page(client, chosen, *session, deadline, token);
}

// Runs `action` on the picked tab with the operation lock held until it returns, so actions work
// through the Page they get rather than through methods that take the lock again.
Status ControlledBrowser::withPage(const std::function<Status(Page&)>& action, CancelToken* token) {
  auto op = lockOperation(token);
  if (!op) return std::unexpected(op.error());
  auto client = getBrowserClient(token);
  if (!client) return std::unexpected(client.error());
  auto page = pickPage(*client, token);
  if (!page) {
    if (page.error().Is(ErrorCode::kCancelled)) return std::unexpected(page.error());
    // Failing to pick a page may mean that the connection is dead, so it is dropped and the next
    // operation starts over. A cancelled pick says nothing about the connection and keeps it.
    resetBrowserClient();
    return std::unexpected(page.error());
  }
  Status st = action(*page);
  if (!st && isBrowserConnErr(st.error())) resetBrowserClient();
  return st;
}

// ---- Tabs ----

Result<std::string> ControlledBrowser::CDPOpenTab(std::string_view url, CancelToken* token) {
  std::string target = TrimSpace(url);
  if (target.empty()) {
    target = "about:blank";
  } else {
    // Normalised before the lock is taken, so an unusable address fails without waiting and
    // without launching Chrome.
    auto normalized = NormalizeWebURL(target);
    if (!normalized) return std::unexpected(normalized.error());
    target = std::move(*normalized);
  }
  auto op = lockOperation(token);
  if (!op) return std::unexpected(op.error());
  auto client = getBrowserClient(token);
  if (!client) return std::unexpected(client.error());
  auto created =
      (*client)->Call("Target.createTarget", {{"url", target}}, "", Clock::now() + options_.pageLimit, token);
  if (!created) {
    if (!created.error().Is(ErrorCode::kCancelled)) resetBrowserClient();
    return std::unexpected(created.error());
  }
  std::string id = created->value("targetId", std::string());
  // The new tab becomes the focused one, so the page operations that follow go to it and not to
  // the tab used before.
  setFocusedTab(id);
  return id;
}

Status ControlledBrowser::CDPCloseTab(CancelToken* token) {
  auto op = lockOperation(token);
  if (!op) return std::unexpected(op.error());
  auto client = getBrowserClient(token);
  if (!client) return std::unexpected(client.error());
  std::string target = FocusedTab();
  const auto deadline = Clock::now() + options_.pageLimit;
  // With no focused tab, the one closed is the one the page operations would have picked.
  if (target.empty()) {
    auto page = pickPage(*client, token);
    if (!page) return std::unexpected(page.error());
    target = page->targetId();
  }
  auto session = (*client)->AttachToTarget(target, deadline, token);
  if (!session) return std::unexpected(session.error());
  if (auto closed = (*client)->Call("Page.close", json::object(), *session, deadline, token); !closed) {
    return std::unexpected(closed.error());
  }
  // Page.close answers before the tab is gone; the listings that follow must not show it.
  (*client)->WaitTargetDestroyed(target, std::min(deadline, Clock::now() + kCloseSettle));
  std::lock_guard state(stateMu_);
  // Cleared only if it still names the closed tab; the next operation then picks a tab by the
  // usual rules.
  if (focused_ == target) focused_.clear();
  return {};
}

Result<std::vector<BrowserTabInfo>> ControlledBrowser::listBrowserTabs(CancelToken* token) {
  auto op = lockOperation(token);
  if (!op) return std::unexpected(op.error());
  auto client = getBrowserClient(token);
  if (!client) return std::unexpected(client.error());
  auto tabs = pageTargets(**client, Clock::now() + options_.pageLimit, token);
  if (!tabs) {
    if (!tabs.error().Is(ErrorCode::kCancelled)) resetBrowserClient();
    return std::unexpected(tabs.error());
  }
  return markFocused(std::move(*tabs));
}

Result<std::vector<BrowserTabInfo>> ControlledBrowser::CDPListOpenTabs(CancelToken* token) {
  // Answers with an empty list when no Chrome is reachable, whereas CDPListTabs goes on and
  // launches one.
  if (!ChromeDebugReady()) return std::vector<BrowserTabInfo>{};
  return listBrowserTabs(token);
}

Result<std::vector<BrowserTabInfo>> ControlledBrowser::CDPListTabs(CancelToken* token) {
  return listBrowserTabs(token);  // connecting launches Chrome when needed
}

Result<PageSummary> ControlledBrowser::CDPSwitchTab(std::string_view targetId, CancelToken* token) {
  const std::string id = TrimSpace(targetId);
  if (id.empty()) return Fail(std::string(kEmptyTargetIdText));
  auto op = lockOperation(token);
  if (!op) return std::unexpected(op.error());
  auto client = getBrowserClient(token);
  if (!client) return std::unexpected(client.error());
  const auto deadline = Clock::now() + options_.pageLimit;
  // Attaching doubles as the test that the id exists; until it succeeds the previous focus stays
  // in place.
  if (auto attached = (*client)->AttachToTarget(id, deadline, token); !attached) {
    if (attached.error().Is(ErrorCode::kCancelled)) return std::unexpected(attached.error());
    return Fail(std::string(kUnknownTargetPrefix) + std::string(targetId));
  }
  (void)(*client)->Call("Target.activateTarget", {{"targetId", id}}, "", deadline, token);
  // The focus changes whether or not Chrome could bring the tab to the front, because page
  // operations address it by id.
  setFocusedTab(id);
  PageSummary summary;
  // The summary is a courtesy: if this call fails its fields stay empty and the switch still
  // counts as done.
  if (auto info = (*client)->Call("Target.getTargetInfo", {{"targetId", id}}, "", deadline, token)) {
    const json& t = (*info)["targetInfo"];
    summary.URL = t.value("url", std::string());
    summary.Title = t.value("title", std::string());
  }
  return summary;
}

// ---- Operations on the picked tab ----

Status ControlledBrowser::CDPNavigateTo(std::string_view url, CancelToken* token) {
  auto target = NormalizeWebURL(url);
  if (!target) return std::unexpected(target.error());
  return withPage([&](Page& page) -> Status {
    // Ends a load still in progress, so that it does not compete with the new navigation.
    if (auto st = page.Call("Page.stopLoading"); !st) return std::unexpected(st.error());
    auto nav = page.Call("Page.navigate", {{"url", *target}});
    if (!nav) return std::unexpected(nav.error());
    // Page.navigate can answer successfully and still carry errorText, for instance when the host
    // name does not resolve. Otherwise this returns without waiting for the page to finish
    // loading.
    if (std::string failed = nav->value("errorText", std::string()); !failed.empty()) {
      return Fail(NavigationError(failed));
    }
    return {};
  }, token);
}

Result<std::string> ControlledBrowser::captureBase64(Page& page, std::string_view mode) {
  const json png = {{"format", "png"}};
  // Every mode other than "full" captures the viewport, so a caller that wants unknown modes
  // refused has to check them first, as BrowserCapturePNG does.
  if (mode != "full") {
    auto shot = page.Call("Page.captureScreenshot", png);
    if (!shot) return std::unexpected(shot.error());
    return shot->value("data", std::string());
  }
  auto metrics = page.Call("Page.getLayoutMetrics");
  if (!metrics) return std::unexpected(metrics.error());
  // Prefers the size in CSS pixels, the unit the metrics override takes, and falls back to
  // contentSize where Chrome does not report it.
  const json& size = metrics->contains("cssContentSize") ? (*metrics)["cssContentSize"] : (*metrics)["contentSize"];
  // Rounded up so that a fraction of a pixel is not cut off: a height of 3200.4 becomes 3201. A
  // missing value counts as 0.
  const int width = static_cast<int>(std::ceil(size.value("width", 0.0)));
  const int height = static_cast<int>(std::ceil(size.value("height", 0.0)));
  // Making the emulated viewport as large as the content lets an ordinary capture include the
  // whole page; a deviceScaleFactor of 0 leaves the scale as it is.
  auto set = page.Call("Emulation.setDeviceMetricsOverride",
                       {{"width", width}, {"height", height}, {"deviceScaleFactor", 0}, {"mobile", false}});
  if (!set) return std::unexpected(set.error());
  auto shot = page.Call("Page.captureScreenshot", png);
  // The tab keeps the size of its window again, whatever the capture gave.
  auto restored = page.Call("Emulation.clearDeviceMetricsOverride");
  if (!shot) return std::unexpected(shot.error());
  if (!restored) return std::unexpected(restored.error());
  return shot->value("data", std::string());
}

Result<std::string> ControlledBrowser::CDPTakeScreenshotBase64(CancelToken* token) {
  std::string data;
  auto st = withPage([&](Page& page) -> Status {
    auto shot = captureBase64(page, "viewport");
    if (!shot) return std::unexpected(shot.error());
    data = std::move(*shot);
    return {};
  }, token);
  if (!st) return std::unexpected(st.error());
  return data;
}

Result<std::string> ControlledBrowser::CDPTakeScreenshotPNG(std::string_view mode, CancelToken* token) {
  std::string data;
  auto st = withPage([&](Page& page) -> Status {
    auto shot = captureBase64(page, mode);
    if (!shot) return std::unexpected(shot.error());
    data = std::move(*shot);
    return {};
  }, token);
  if (!st) return std::unexpected(st.error());
  // Decoded after withPage has returned, so the operation lock is not held during the conversion.
  return Base64Decode(data);
}

Result<std::string> ControlledBrowser::CDPGetPageMarkdown(CancelToken* token) {
  std::string markdown;
  auto st = withPage([&](Page& page) -> Status {
    auto text = page.evalString(scripts::kPageText);
    if (!text) return std::unexpected(text.error());
    auto parsed = ParseJson(*text);
    if (!parsed) return Fail(std::string(kPageParseFailedPrefix) + parsed.error().message());
    json extract = std::move(*parsed);
    if (!extract.is_object()) return Fail(std::string(kPageParseFailedPrefix) + "not a JSON object");
    // A field that is missing or not a string reads as empty, so a page without a title still
    // yields the heading mark, the URL line and the text.
    auto field = [&](const char* key) {
      auto it = extract.find(key);
      return it != extract.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    markdown = "# " + field("title") + "\n\nURL: " + field("url") + "\n\n" + field("text");
    return {};
  }, token);
  if (!st) return std::unexpected(st.error());
  return markdown;
}

// Clicks by selector with real mouse events, or by text through a script; when both are given the
// selector wins. Afterwards it watches the address to report whether the click led elsewhere.
Result<ClickOutcome> ControlledBrowser::CDPClickElement(std::string_view selector, std::string_view text,
                                                        CancelToken* token) {
  const std::string sel = TrimSpace(selector);
  const std::string wanted = TrimSpace(text);
  if (sel.empty() && wanted.empty()) return Fail(std::string(kClickNeedsSelectorOrText));
  ClickOutcome outcome;
  auto st = withPage([&](Page& page) -> Status {
    const std::string before = page.evalString(scripts::kLocationHref).value_or("");
    if (!sel.empty()) {
      auto element = page.waitElement(sel, /*mustBeVisible=*/true);
      if (!element) return std::unexpected(element.error());
      auto centre = page.callOn(*element, scripts::kScrollToCentre);
      if (!centre) return std::unexpected(centre.error());
      // The script's answer must be an array of two numbers, x and y; an element without a box
      // gives no such point and is reported instead of clicking at a wrong place.
      const json point = centre->value("value", json::array());
      if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number()) {
        return Fail("the element " + quoteText(sel) + " has no box to click");
      }
      const double x = point[0].get<double>(), y = point[1].get<double>();
      // Move, press and release are sent in the order a hand would produce them. `buttons` is the
      // set of buttons held after the event: 1 for left while pressed, 0 once released.
      for (const json& event : {json{{"type", "mouseMoved"}, {"x", x}, {"y", y}},
                                json{{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}},
                                json{{"type", "mouseReleased"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 0}, {"clickCount", 1}}}) {
        if (auto sent = page.Call("Input.dispatchMouseEvent", event); !sent) return std::unexpected(sent.error());
      }
    } else {
      auto clicked = page.callOnWindow(scripts::kClickByText, json::array({wanted}));
      if (!clicked) return std::unexpected(clicked.error());
      if (clicked->value("value", false) != true) {
        return Fail(fmt::format(fmt::runtime(kNoClickableWithTextFormat), quoteText(wanted)));
      }
    }

    // Wait for a navigation the click may have started (the tick is the behaviour:
    // the page gives no event for "nothing happened").
    bool navigated = false;
    for (auto end = Clock::now() + kClickNavigationWait; Clock::now() < end;) {
      // Needed here because the address read below turns its errors into an empty string, which
      // would hide a cancellation until the wait is over.
      if (token && token->Cancelled()) return Fail(token->Err().value_or(Error::Cancelled(kCancelledText)));
      const std::string now = page.evalString(scripts::kLocationHref).value_or("");
      // An empty address means that the read failed, as it may while the page is being replaced,
      // and does not count as a navigation.
      if (!now.empty() && now != before) {
        navigated = true;
        break;
      }
      std::this_thread::sleep_for(kClickNavigationPoll);
    }
    std::this_thread::sleep_for(navigated ? kClickNavigationSettle : kClickNoNavigationSettle);

    auto url = evalSettled(page, scripts::kLocationHref);
    if (!url) return std::unexpected(url.error());
    auto title = evalSettled(page, scripts::kDocumentTitle);
    if (!title) return std::unexpected(title.error());
    // The address is compared again after the settling time, so the outcome reflects where the
    // page ended up: a redirect back to the start reports false.
    outcome = {*url, *title, *url != before};
    return {};
  }, token);
  if (!st) return std::unexpected(st.error());
  return outcome;
}

Status ControlledBrowser::CDPInputText(std::string_view selector, std::string_view text, CancelToken* token) {
  const std::string sel = TrimSpace(selector);
  if (sel.empty()) return Fail(std::string(kEmptySelectorText));
  return withPage([&](Page& page) -> Status {
    auto element = page.waitElement(sel, /*mustBeVisible=*/true);
    if (!element) return std::unexpected(element.error());
    if (auto st = page.Call("DOM.scrollIntoViewIfNeeded", {{"objectId", *element}}); !st) {
      return std::unexpected(st.error());
    }
    if (auto st = page.callOn(*element, scripts::kFocus); !st) return std::unexpected(st.error());
    // The script gets the time left minus 250 ms, so that its own timeout answers before the
    // page's deadline cuts the call off. With 10 s left it waits 9750 ms; with 100 ms left the
    // value is clamped to 0.
    auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(page.deadline() - Clock::now()) - 250ms;
    auto writable = page.callOn(*element, scripts::kWaitWritable, json::array({std::max<int64_t>(budget.count(), 0)}));
    if (!writable) return std::unexpected(writable.error());
    if (writable->value("value", false) != true) {
      return Fail("waiting for element " + quoteText(sel) + " to be enabled and writable timed out");
    }
    // Input.insertText goes to whatever has the focus, so the focus step must come before it.
    if (auto st = page.Call("Input.insertText", {{"text", text}}); !st) return std::unexpected(st.error());
    if (auto st = page.callOn(*element, scripts::kFireInput); !st) return std::unexpected(st.error());
    return {};
  }, token);
}

Status ControlledBrowser::CDPScrollPage(std::string_view direction, int amount, CancelToken* token) {
  // Zero and negative amounts mean the default of 500 pixels; the direction alone sets the sign.
  // "UP" with 200 gives -200, and a direction other than "up" scrolls down.
  const int pixels = amount > 0 ? amount : kDefaultScroll;
  const int top = EqualFoldAscii(TrimSpace(direction), "up") ? -pixels : pixels;
  return withPage([&](Page& page) -> Status {
    if (auto st = page.callOnWindow(scripts::kScrollBy, json::array({top})); !st) return std::unexpected(st.error());
    return {};
  }, token);
}

Status ControlledBrowser::CDPWaitSeconds(double seconds, CancelToken* token) {
  // Written as a negation so that NaN, which compares false with everything, is refused like zero
  // and negative values.
  if (!(seconds > 0)) return Fail(std::string(kNonPositiveWaitText));
  // Capped before the conversion, so 90 becomes 60 s and a huge number cannot overflow the
  // milliseconds. No operation lock is taken, so other operations can run during the wait.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(std::min(seconds, static_cast<double>(kMaxWait.count()))));
  if (!token) {
    std::this_thread::sleep_for(wait);
    return {};
  }
  // A true result means that the token was cancelled before the time was up.
  if (token->WaitFor(wait)) return Fail(token->Err().value_or(Error(kCancelledText)));
  return {};
}

Status ControlledBrowser::CDPWaitUntilVisible(std::string_view selector, CancelToken* token) {
  const std::string sel = TrimSpace(selector);
  if (sel.empty()) return Fail(std::string(kEmptySelectorText));
  return withPage([&](Page& page) -> Status {
    if (auto element = page.waitElement(sel, /*mustBeVisible=*/true); !element) return std::unexpected(element.error());
    return {};
  }, token);
}

Result<std::string> ControlledBrowser::CDPExecuteJavaScript(std::string_view code, CancelToken* token) {
  std::string function = TrimSpace(code);
  if (function.empty()) return Fail(std::string(kEmptyCodeText));
  // Text that already looks like a function is passed unchanged; the rest is wrapped as the body
  // of an arrow function, so document.title becomes () => (document.title). The parentheses admit
  // an expression, not a list of statements.
  if (!function.starts_with("(") && !function.starts_with("function") && !function.starts_with("async")) {
    function = "() => (" + function + ")";
  }
  std::string result;
  auto st = withPage([&](Page& page) -> Status {
    auto text = page.evalString(function);
    if (!text) return std::unexpected(text.error());
    result = std::move(*text);
    return {};
  }, token);
  if (!st) return std::unexpected(st.error());
  return result;
}

Result<PageSummary> ControlledBrowser::CDPPageSummary(CancelToken* token) {
  PageSummary summary;
  auto st = withPage([&](Page& page) -> Status {
    auto url = page.evalString(scripts::kLocationHref);
    if (!url) return std::unexpected(url.error());
    auto title = page.evalString(scripts::kDocumentTitle);
    if (!title) return std::unexpected(title.error());
    summary = {*url, *title};
    return {};
  }, token);
  if (!st) return std::unexpected(st.error());
  return summary;
}

// Produces a PNG with a suggested file name and prints most failures to the console as well as
// returning them.
Result<ScreenshotFile> ControlledBrowser::BrowserCapturePNG(std::string_view mode) {
  if (mode != "full" && mode != "viewport") {
    Error e(std::string(kUnknownScreenshotModePrefix) + std::string(mode));
    ColorPrintf(Color::kRed, "[browser screenshot] 参数错误: {}\n", e.message());
    return Fail(e);
  }
  // Checked first because the capture would otherwise launch Chrome and photograph an empty tab.
  if (!ChromeDebugReady()) {
    Error e{std::string(kOpenBrowserFirstText)};
    ColorPrintf(Color::kRed, "[browser screenshot {}] {}\n", mode, e.message());
    return Fail(e);
  }
  auto png = CDPTakeScreenshotPNG(mode);
  if (!png) {
    ColorPrintf(Color::kRed, "[browser screenshot {}] {}\n", mode, png.error().message());
    return std::unexpected(png.error());
  }
  if (png->empty()) return Fail(std::string(kEmptyScreenshotText));
  return ScreenshotFile{std::move(*png), fmt::format("screenshot-{}-{}.png", mode, localStamp())};
}

}  // namespace qmt::browser
