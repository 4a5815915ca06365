#include "browser/controlled_browser.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "browser/chrome_launch.h"
#include "browser/cdp_client.h"
#include "browser/devtools_endpoint.h"
#include "core/base64.h"
#include "platform/listener_owner.h"
#include "support/free_port.h"
#include "support/headless_chromium.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"

namespace qmt::browser {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::HeadlessChromium;

struct PngSize {
  uint32_t width = 0, height = 0;
};

// Width and height from the IHDR chunk; zero when the bytes are no PNG.
PngSize pngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {};
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  return {be32(16), be32(20)};
}

// The page targets as Chrome lists them, through a client of the test's own.
std::vector<json> rawPageTargets(CdpClient& client) {
  std::vector<json> pages;
  auto targets = client.Call("Target.getTargets", {}, "", Clock::now() + 10s);
  EXPECT_TRUE(targets) << targets.error().message();
  if (!targets) return pages;
  for (const auto& t : (*targets)["targetInfos"]) {
    if (t["type"] == "page") pages.push_back(t);
  }
  return pages;
}

// One Chromium and one page server for the suite: each test works in tabs it opens.
class ControlledBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto peers = testing::StartBrowserPeers();
    ASSERT_TRUE(peers) << peers.error().message();
    chromium_ = peers->chromium.release();
    pages_ = peers->pages.release();
  }
  static void TearDownTestSuite() {
    delete pages_;
    delete chromium_;
  }
  void SetUp() override {
    ASSERT_NE(chromium_, nullptr);
    browser_ = std::make_unique<ControlledBrowser>(testing::TestBrowserOptions(chromium_->Port()));
  }

  static std::string url(const std::string& path) { return pages_->URL(path); }

  // Opens a tab on the page and waits until `selector` shows there.
  void openOn(const std::string& path, const std::string& selector) {
    auto id = browser_->CDPOpenTab(url(path));
    ASSERT_TRUE(id) << id.error().message();
    auto shown = browser_->CDPWaitUntilVisible(selector);
    ASSERT_TRUE(shown) << shown.error().message();
  }

  std::string js(const std::string& code) {
    auto r = browser_->CDPExecuteJavaScript(code);
    EXPECT_TRUE(r) << code << ": " << r.error().message();
    return r.value_or("<error>");
  }

  static HeadlessChromium* chromium_;
  static FakeProvider* pages_;
  std::unique_ptr<ControlledBrowser> browser_;
};

HeadlessChromium* ControlledBrowserTest::chromium_ = nullptr;
FakeProvider* ControlledBrowserTest::pages_ = nullptr;

TEST_F(ControlledBrowserTest, TypesClicksAndReadsTheFormAsMarkdown) {
  openOn("/form.html", "#go");

  ASSERT_TRUE(browser_->CDPInputText("#name", "Ada"));
  // Typing inserts at the caret; what was there stays.
  ASSERT_TRUE(browser_->CDPInputText(" #name ", " Lovelace"));
  EXPECT_EQ(js("document.getElementById('name').value"), "Ada Lovelace");

  auto click = browser_->CDPClickElement("#go", "ignored when a selector is given");
  ASSERT_TRUE(click) << click.error().message();
  EXPECT_EQ(click->URL, url("/form.html"));
  EXPECT_EQ(click->Title, "Form page");
  EXPECT_FALSE(click->URLChanged);

  auto markdown = browser_->CDPGetPageMarkdown();
  ASSERT_TRUE(markdown) << markdown.error().message();
  EXPECT_TRUE(markdown->starts_with("# Form page\n\nURL: " + url("/form.html") + "\n\nGreeting form")) << *markdown;
  EXPECT_NE(markdown->find("Hello, Ada Lovelace!"), std::string::npos) << *markdown;
  // Scripts, styles and noscript content are not page text.
  EXPECT_EQ(markdown->find("addEventListener"), std::string::npos) << *markdown;
  EXPECT_EQ(markdown->find("font:"), std::string::npos) << *markdown;
  EXPECT_EQ(markdown->find("scripts are off"), std::string::npos) << *markdown;
}

TEST_F(ControlledBrowserTest, ClicksByVisibleTextAndReportsNavigation) {
  openOn("/form.html", "#go");
  ASSERT_TRUE(browser_->CDPInputText("#name", "Bo"));
  auto byText = browser_->CDPClickElement("", "  Say hello ");
  ASSERT_TRUE(byText) << byText.error().message();
  EXPECT_EQ(js("document.getElementById('out').textContent"), "Hello, Bo!");

  // The wanted text must be contained in a label, not the other way round.
  auto partial = browser_->CDPClickElement("", "Say hello \"now\"");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "未找到包含文字 \"Say hello \\\"now\\\"\" 的可点击元素");

  auto neither = browser_->CDPClickElement("  ", " ");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(), "selector 与 text 至少填一项");

  // A link opened in a new tab leaves this tab's URL as it was.
  auto newTab = browser_->CDPClickElement("#newtab", "");
  ASSERT_TRUE(newTab) << newTab.error().message();
  EXPECT_FALSE(newTab->URLChanged);
  EXPECT_EQ(newTab->URL, url("/form.html"));

  auto followed = browser_->CDPClickElement("", "Go to the long page");
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_TRUE(followed->URLChanged);
  EXPECT_EQ(followed->URL, url("/long.html"));
  EXPECT_EQ(followed->Title, "Long page");
}

TEST_F(ControlledBrowserTest, WaitsUntilElementsAreShownWithinThePageLimit) {
  auto withLimit = [&](std::chrono::seconds limit) {
    BrowserOptions o = testing::TestBrowserOptions(chromium_->Port());
    o.pageLimit = limit;
    return o;
  };
  // Elements that show late are waited for, under a limit far above their delay, so a
  // loaded machine cannot outrun it.
  ControlledBrowser patient(withLimit(30s));
  auto id = patient.CDPOpenTab(url("/delayed.html"));
  ASSERT_TRUE(id) << id.error().message();
  // #late exists from the start but is hidden for 700 ms; #added does not exist yet.
  ASSERT_TRUE(patient.CDPWaitUntilVisible("#late"));
  EXPECT_EQ(*patient.CDPExecuteJavaScript("getComputedStyle(document.getElementById('late')).display"), "block");
  ASSERT_TRUE(patient.CDPWaitUntilVisible("#added"));

  // One that never shows ends the wait at the page limit.
  ControlledBrowser quick(withLimit(2s));
  ASSERT_TRUE(quick.CDPOpenTab(url("/delayed.html")));
  auto never = quick.CDPWaitUntilVisible("#never");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "waiting for element \"#never\" timed out");
  auto typed = quick.CDPInputText("#never", "x");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(), "waiting for element \"#never\" timed out");

  auto invalid = quick.CDPWaitUntilVisible("##");
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().message().find("is not a valid selector"), std::string::npos) << invalid.error().message();

  EXPECT_EQ(quick.CDPWaitUntilVisible(" ").error().message(), "selector 不能为空");
  EXPECT_EQ(quick.CDPInputText("", "x").error().message(), "selector 不能为空");
}

TEST_F(ControlledBrowserTest, ScrollsUpAndDownByTheAmount) {
  openOn("/long.html", "#bottom");
  struct Case {
    const char* direction;
    int amount;
    const char* scrollY;
  } cases[] = {
      {"down", 0, "500"}, {" UP ", 200, "300"}, {"left", 100, "400"}, {"", 1000, "1400"}, {"up", -5, "900"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(browser_->CDPScrollPage(c.direction, c.amount)) << c.direction;
    EXPECT_EQ(js("window.scrollY"), c.scrollY) << c.direction << " " << c.amount;
  }
}

TEST_F(ControlledBrowserTest, RunsScriptsAndRendersTheirResults) {
  openOn("/long.html", "#bottom");
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"document.title", "Long page"},
      {"  document.title;  ", nullptr},  // wrapped as "() => (document.title;)": a syntax error
      {"() => ({b: 2, a: [1, 'x', null]})", "map[a:[1 x <nil>] b:2]"},
      {"(() => 1e6)", "1e+06"},
      {"async () => { await new Promise(r => setTimeout(r, 10)); return 'later'; }", "later"},
      {"function () { return this === window; }", "true"},
      {"''", ""},
      {"document.querySelectorAll('a').length", "0"},
      {"undefined", "<nil>"},
  };
  for (const auto& c : cases) {
    auto got = browser_->CDPExecuteJavaScript(c.code);
    if (c.want) {
      ASSERT_TRUE(got) << c.code << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.code;
    } else {
      ASSERT_FALSE(got) << c.code;
      EXPECT_TRUE(got.error().message().starts_with("SyntaxError")) << got.error().message();
    }
  }
  auto statements = browser_->CDPExecuteJavaScript("let x = 1; x");
  ASSERT_FALSE(statements);
  EXPECT_TRUE(statements.error().message().starts_with("SyntaxError")) << statements.error().message();
  auto thrown = browser_->CDPExecuteJavaScript("() => { throw new TypeError('bad thing'); }");
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().message().starts_with("TypeError: bad thing")) << thrown.error().message();
  EXPECT_EQ(browser_->CDPExecuteJavaScript("  ").error().message(), "code 不能为空");
}

TEST_F(ControlledBrowserTest, ScreenshotsHaveTheViewportOrTheWholePageSize) {
  openOn("/long.html", "#bottom");
  const int dpr = std::stoi(js("Math.round(window.devicePixelRatio)"));
  const uint32_t vw = std::stoul(js("window.innerWidth")) * dpr, vh = std::stoul(js("window.innerHeight")) * dpr;

  auto viewport = browser_->CDPTakeScreenshotPNG("viewport");
  ASSERT_TRUE(viewport) << viewport.error().message();
  PngSize v = pngSize(*viewport);
  EXPECT_EQ(v.width, vw);
  EXPECT_EQ(v.height, vh);

  auto encoded = browser_->CDPTakeScreenshotBase64();
  ASSERT_TRUE(encoded) << encoded.error().message();
  auto decoded = Base64Decode(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(pngSize(*decoded).height, vh);

  const uint32_t pageHeight = std::stoul(js("document.documentElement.scrollHeight")) * dpr;
  ASSERT_GT(pageHeight, 5000u);
  auto full = browser_->CDPTakeScreenshotPNG("full");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(pngSize(*full).height, pageHeight);
  // The tab has its window's size again afterwards.
  EXPECT_EQ(std::stoul(js("window.innerHeight")) * dpr, vh);

  auto file = browser_->BrowserCapturePNG("viewport");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_TRUE(std::regex_match(file->filename, std::regex(R"(screenshot-viewport-\d{8}-\d{6}\.png)"))) << file->filename;
  EXPECT_EQ(pngSize(file->png).height, vh);
  EXPECT_EQ(browser_->BrowserCapturePNG("thumbnail").error().message(), "未知截图模式: thumbnail");
}

TEST_F(ControlledBrowserTest, OpenAndNavigateAcceptOnlyWebAddresses) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"ftp://127.0.0.1/x", "仅支持 http/https 链接"},
      {"http://", "无效的 URL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser_->CDPOpenTab(c.url).error().message(), c.error) << c.url;
    EXPECT_EQ(browser_->CDPNavigateTo(c.url).error().message(), c.error) << c.url;
  }
  EXPECT_EQ(browser_->CDPNavigateTo("  ").error().message(), "URL 不能为空");

  // An empty address opens a blank tab, which becomes the focused tab.
  auto blank = browser_->CDPOpenTab(" ");
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_EQ(browser_->FocusedTab(), *blank);
  auto summary = browser_->CDPPageSummary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->URL, "about:blank");

  ASSERT_TRUE(browser_->CDPNavigateTo("  " + url("/form.html") + " "));
  ASSERT_TRUE(browser_->CDPWaitUntilVisible("#go"));
  EXPECT_EQ(browser_->CDPPageSummary()->Title, "Form page");

  // A navigation the browser cannot make fails with the browser's own reason.
  auto closedPort = testing::FreeLoopbackPort();
  ASSERT_TRUE(closedPort);
  auto refused = browser_->CDPNavigateTo("http://127.0.0.1:" + std::to_string(*closedPort) + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "net::ERR_CONNECTION_REFUSED");
  // A site that refuses is no failure of the DevTools connection, which stays up.
  EXPECT_FALSE(refused.error().Is(ErrorCode::kUnavailable));
  EXPECT_EQ(js("1 + 1"), "2");
  // A port the browser never connects to is a bad address by its code.
  auto unsafe = browser_->CDPNavigateTo("http://127.0.0.1:6000/");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message(), "net::ERR_UNSAFE_PORT");
  EXPECT_TRUE(unsafe.error().Is(ErrorCode::kInvalid));
}

// A wait that the page's own navigation interrupts goes on in the page that replaced it.
TEST_F(ControlledBrowserTest, AWaitGoesOnAcrossThePagesOwnNavigation) {
  openOn("/form.html", "#go");
  EXPECT_EQ(js("void setTimeout(() => { location.href = '/long.html'; }, 300) ?? 'later'"), "later");
  auto shown = browser_->CDPWaitUntilVisible("#bottom");
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(browser_->CDPPageSummary()->Title, "Long page");
}

TEST_F(ControlledBrowserTest, WaitSecondsRefusesNonPositiveTimesAndEndsOnCancellation) {
  EXPECT_EQ(browser_->CDPWaitSeconds(0).error().message(), "seconds 须大于 0");
  EXPECT_EQ(browser_->CDPWaitSeconds(-1.5).error().message(), "seconds 须大于 0");
  EXPECT_TRUE(browser_->CDPWaitSeconds(0.01));

  auto token = CancelToken::Create();
  std::thread canceller([&] { token->Cancel(); });
  auto waited = browser_->CDPWaitSeconds(120, token.get());
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), kCancelledText);
}

// A script that never settles holds the operation lock: the tab list of the system
// text still answers from the browser's events meanwhile, another operation's wait for
// the lock ends when its run is stopped, and stopping the blocked run ends its wait.
TEST_F(ControlledBrowserTest, ABlockedPageHoldsNobodyElseAndStopEndsItsWait) {
  openOn("/form.html", "#go");
  const std::string blockedMark = "blocked-" + std::to_string(::getpid());
  auto blockedToken = CancelToken::Create();
  std::optional<Result<std::string>> blocked;
  std::mutex mu;
  std::thread runner([&] {
    auto r = browser_->CDPExecuteJavaScript(
        "() => { history.replaceState(null, '', '?" + blockedMark + "'); return new Promise(() => {}); }",
        blockedToken.get());
    std::lock_guard lock(mu);
    blocked = std::move(r);
  });
  auto stillBlocked = [&] {
    std::lock_guard lock(mu);
    return !blocked.has_value();
  };

  // The address the blocked script set arrives through the events while it holds the lock.
  const auto start = Clock::now();
  bool seen = false;
  while (!seen && Clock::now() < start + 30s) {
    for (const auto& tab : browser_->CDPKnownTabs()) seen = seen || tab.URL.ends_with("?" + blockedMark);
    if (!seen) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(seen) << "the known tabs never showed the blocked page's address";
  EXPECT_TRUE(stillBlocked()) << "the script was meant to hold the lock";
  RecordProperty("known_tabs_while_blocked_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));

  // Another run waiting for the lock is stopped.
  auto otherToken = CancelToken::Create();
  std::thread stopper([&] {
    // Cancelling before or during the wait must both end it; the wait is in progress
    // almost always, and the token's own state covers the other case.
    otherToken->Cancel();
  });
  auto other = browser_->CDPListTabs(otherToken.get());
  stopper.join();
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrorCode::kCancelled)) << other.error().message();
  EXPECT_TRUE(stillBlocked());

  blockedToken->Cancel();
  runner.join();
  ASSERT_TRUE(blocked.has_value());
  ASSERT_FALSE(*blocked);
  EXPECT_TRUE(blocked->error().Is(ErrorCode::kCancelled)) << blocked->error().message();
  // The lock is free again and the connection still serves.
  EXPECT_EQ(js("location.search"), "?" + blockedMark);
}

TEST_F(ControlledBrowserTest, StopEndsAWaitForAnElementThatNeverShows) {
  openOn("/form.html", "#go");
  auto token = CancelToken::Create();
  std::optional<Status> waited;
  std::thread runner([&] { waited = browser_->CDPWaitUntilVisible("#never-there", token.get()); });
  // The wait is in the page once its script runs: the page marks nothing, so the
  // cancellation may land before or inside it; both must end it with the token's error.
  token->Cancel();
  runner.join();
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(*waited);
  EXPECT_TRUE(waited->error().Is(ErrorCode::kCancelled)) << waited->error().message();
  EXPECT_EQ(js("1 + 1"), "2");
}

// Tests that need Chrome's whole set of tabs (or Chrome itself) to themselves.
class OwnChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peers = testing::StartBrowserPeers();
    ASSERT_TRUE(peers) << peers.error().message();
    chromium_ = std::move(peers->chromium);
    pages_ = std::move(peers->pages);
    auto raw = CdpClient::Connect(chromium_->BrowserWsURL(), 10s);
    ASSERT_TRUE(raw) << raw.error().message();
    raw_ = std::move(*raw);
  }

  // Opens a tab behind the controlled browser's back (it does not become focused).
  std::string openRaw(const std::string& address) {
    auto tab = raw_->Call("Target.createTarget", {{"url", address}}, "", Clock::now() + 10s);
    EXPECT_TRUE(tab) << tab.error().message();
    return tab ? (*tab)["targetId"].get<std::string>() : "";
  }
  void closeRaw(const std::string& id) {
    ASSERT_TRUE(raw_->Call("Target.closeTarget", {{"targetId", id}}, "", Clock::now() + 10s));
    raw_->WaitTargetDestroyed(id, Clock::now() + 30s);
  }

  std::unique_ptr<HeadlessChromium> chromium_;
  std::unique_ptr<FakeProvider> pages_;
  std::unique_ptr<CdpClient> raw_;
};

TEST_F(OwnChromiumTest, ListsSwitchesAndClosesTabsKeepingTheFocusedOne) {
  ControlledBrowser browser(testing::TestBrowserOptions(chromium_->Port()));
  auto a = browser.CDPOpenTab(pages_->URL("/form.html"));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(browser.CDPWaitUntilVisible("h1"));  // loaded, so its title is there
  auto b = browser.CDPOpenTab(pages_->URL("/long.html"));
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(browser.CDPWaitUntilVisible("#bottom"));

  auto focusedOf = [&](const std::vector<BrowserTabInfo>& tabs) {
    std::vector<std::string> ids;
    for (const auto& t : tabs) {
      if (t.Focused) ids.push_back(t.TargetID);
    }
    return ids;
  };
  auto tabs = browser.CDPListTabs();
  ASSERT_TRUE(tabs) << tabs.error().message();
  ASSERT_EQ(tabs->size(), 3u);  // the start-up blank tab and the two opened
  EXPECT_EQ(focusedOf(*tabs), std::vector<std::string>{*b});

  auto switched = browser.CDPSwitchTab("  " + *a + " ");
  ASSERT_TRUE(switched) << switched.error().message();
  EXPECT_EQ(switched->URL, pages_->URL("/form.html"));
  EXPECT_EQ(switched->Title, "Form page");
  EXPECT_EQ(focusedOf(*browser.CDPListOpenTabs()), std::vector<std::string>{*a});
  EXPECT_EQ(browser.CDPPageSummary()->Title, "Form page");

  EXPECT_EQ(browser.CDPSwitchTab("NO-SUCH-TAB").error().message(), "未找到标签页: NO-SUCH-TAB");
  EXPECT_EQ(browser.CDPSwitchTab("   ").error().message(), "target_id 不能为空");
  EXPECT_EQ(browser.FocusedTab(), *a);

  // Closing the focused tab clears the focus; the listing no longer shows it.
  ASSERT_TRUE(browser.CDPCloseTab());
  EXPECT_EQ(browser.FocusedTab(), "");
  tabs = browser.CDPListTabs();
  ASSERT_TRUE(tabs);
  ASSERT_EQ(tabs->size(), 2u);
  for (const auto& t : *tabs) EXPECT_NE(t.TargetID, *a);

  // Without a focused tab, closing picks a tab: the web tab.
  ASSERT_TRUE(browser.CDPCloseTab());
  tabs = browser.CDPListTabs();
  ASSERT_TRUE(tabs);
  ASSERT_EQ(tabs->size(), 1u);
  EXPECT_EQ(tabs->front().URL, "about:blank");
}

TEST_F(OwnChromiumTest, AFocusedTabClosedByHandFallsBackForPageOperationsButNotForClose) {
  ControlledBrowser browser(testing::TestBrowserOptions(chromium_->Port()));
  const std::string web = openRaw(pages_->URL("/form.html"));
  auto mine = browser.CDPOpenTab(pages_->URL("/long.html"));
  ASSERT_TRUE(mine);
  closeRaw(*mine);

  auto summary = browser.CDPPageSummary();
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->URL, pages_->URL("/form.html"));
  EXPECT_EQ(browser.FocusedTab(), *mine);  // kept although the tab has gone

  auto close = browser.CDPCloseTab();
  ASSERT_FALSE(close);
  EXPECT_NE(close.error().message().find("No target with given id"), std::string::npos) << close.error().message();

  ASSERT_TRUE(browser.CDPSwitchTab(web));
  ASSERT_TRUE(browser.CDPCloseTab());
  EXPECT_EQ(browser.CDPListTabs()->size(), 1u);
}

TEST_F(OwnChromiumTest, PicksTheLastWebTabUnlessLastUrlNamesOne) {
  openRaw(pages_->URL("/form.html"));
  openRaw(pages_->URL("/long.html"));
  openRaw("about:blank");
  // Both web tabs must have loaded (their titles show) before picking looks at them;
  // target events say nothing of a document's title, so the list is looked at again.
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    int loaded = 0;
    for (const auto& t : rawPageTargets(*raw_)) loaded += t["title"] == "Form page" || t["title"] == "Long page";
    if (loaded == 2) break;
    std::this_thread::sleep_for(50ms);
  }
  std::vector<std::string> webUrls;
  for (const auto& t : rawPageTargets(*raw_)) {
    if (t["url"].get<std::string>().starts_with("http://")) webUrls.push_back(t["url"]);
  }
  ASSERT_EQ(webUrls.size(), 2u);

  ControlledBrowser picking(testing::TestBrowserOptions(chromium_->Port()));
  auto summary = picking.CDPPageSummary();
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->URL, webUrls.back());

  ControlledBrowser preferring(testing::TestBrowserOptions(chromium_->Port(), "  " + webUrls.front() + " "));
  summary = preferring.CDPPageSummary();
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->URL, webUrls.front());
}

TEST_F(OwnChromiumTest, NoTabToControlIsAnErrorAndForgottenConnectionsAreClosed) {
  for (const auto& t : rawPageTargets(*raw_)) closeRaw(t["targetId"]);
  ASSERT_TRUE(rawPageTargets(*raw_).empty());

  auto threads = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  };
  ControlledBrowser browser(testing::TestBrowserOptions(chromium_->Port()));
  auto first = browser.CDPGetPageMarkdown();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "未找到可控制的 Chrome 标签页，请先从 Quillmate 打开浏览窗口");
  // Every failed pick forgets the connection; a forgotten one must be closed, not left
  // with its thread running.
  const int before = threads();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(browser.CDPScrollPage("down", 1));
  EXPECT_EQ(threads(), before);
}

TEST_F(OwnChromiumTest, ReconnectsWhenChromeWasRestarted) {
  ControlledBrowser browser(testing::TestBrowserOptions(chromium_->Port()));
  ASSERT_TRUE(browser.CDPOpenTab(pages_->URL("/form.html")));
  const int port = chromium_->Port();
  raw_.reset();
  chromium_.reset();  // Chrome ends; the browser's connection with it

  auto restarted = HeadlessChromium::Start(port);
  ASSERT_TRUE(restarted) << restarted.error().message();
  auto tabs = browser.CDPListTabs();
  ASSERT_TRUE(tabs) << tabs.error().message();
  ASSERT_EQ(tabs->size(), 1u);
  EXPECT_EQ(tabs->front().URL, "about:blank");
  auto opened = browser.CDPOpenTab(pages_->URL("/long.html"));
  ASSERT_TRUE(opened) << opened.error().message();
}

TEST(ControlledBrowserLaunchTest, LaunchesItsOwnChromeWhenNoneAnswersAndRefusesASecondOpen) {
  auto port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port);
  testing::TempDir dir;
  std::vector<platform::ChildProcess> launched;
  BrowserOptions o = testing::TestBrowserOptions(*port, "https://example.invalid/");
  o.profileDir = dir.path() / "data" / "cache" / "chrome";
  o.onLaunched = [&](platform::ChildProcess child) { launched.push_back(std::move(child)); };
  ControlledBrowser browser(std::move(o));

  EXPECT_EQ(browser.BrowserState(), std::make_pair(std::string("https://example.invalid/"), false));
  // Listing without launch finds nothing and starts nothing.
  auto none = browser.CDPListOpenTabs();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(browser.BrowserCapturePNG("viewport").error().message(), "请先打开浏览窗口并加载页面");

  auto tabs = browser.CDPListTabs();
  ASSERT_TRUE(tabs) << tabs.error().message();
  ASSERT_EQ(launched.size(), 1u);
  struct stat st{};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  ASSERT_EQ(::stat((dir.path() / "data" / "cache" / "chrome").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
  EXPECT_TRUE(browser.BrowserState().second);
  auto opened = browser.CDPOpenTab("");
  ASSERT_TRUE(opened) << opened.error().message();
  // Listings are in creation order whatever order Chrome's own has: the new tab is last.
  auto after = browser.CDPListTabs();
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_FALSE(after->empty());
  EXPECT_EQ(after->back().TargetID, *opened);

  EXPECT_EQ(browser.OpenBrowser().error().message(), "浏览器已在运行，请直接使用已打开的 Chrome 窗口");
  EXPECT_EQ(launched.size(), 1u);
}

// Sets an environment variable for the scope (unset when `value` is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// On a server (no display, or an empty one) the program's own Chrome starts headless,
// so the browser tools work there.
TEST(ControlledBrowserLaunchTest, WithoutADisplayItsChromeStartsHeadless) {
  auto pages = testing::StartPageServer();
  ASSERT_TRUE(pages) << pages.error().message();
  for (const char* display : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv x("DISPLAY", display);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    auto port = testing::FreeLoopbackPort();
    ASSERT_TRUE(port);
    testing::TempDir dir;
    std::vector<platform::ChildProcess> launched;
    BrowserOptions o = testing::TestBrowserOptions(*port);
    std::erase(o.extraLaunchArgs, std::string("--headless"));  // only the product's own choice
    o.profileDir = dir.path() / "profile";
    o.onLaunched = [&](platform::ChildProcess child) { launched.push_back(std::move(child)); };
    {
      ControlledBrowser browser(std::move(o));
      auto id = browser.CDPOpenTab((*pages)->URL("/form.html"));
      ASSERT_TRUE(id) << (display ? "DISPLAY empty: " : "no DISPLAY: ") << id.error().message();
      ASSERT_TRUE(browser.CDPWaitUntilVisible("#go"));
      auto markdown = browser.CDPGetPageMarkdown();
      ASSERT_TRUE(markdown) << markdown.error().message();
      EXPECT_TRUE(markdown->starts_with("# Form page")) << *markdown;
    }
    ASSERT_EQ(launched.size(), 1u);
  }
}

// The inodes of the TCP sockets that listen (IPv4 and IPv6).
std::set<std::string> listeningSocketInodes() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A") inodes.insert(inode);
    }
  }
  return inodes;
}

// The socket inodes a process holds ("socket:[N]" links under /proc/<pid>/fd).
std::set<std::string> socketInodesOf(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkEc;
    std::string target = std::filesystem::read_symlink(entry.path(), linkEc).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Runs a command as the unprivileged user 65534 (nobody), the way another local user
// would; its exit status.
int runAsNobody(const std::string& command) {
  return std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c '" + command + "'").c_str());
}

// The program's own Chrome listens on no port at all: another local user has nothing
// to connect to, and the browser tools still work over the private pipe.
TEST(ControlledBrowserLaunchTest, ItsOwnChromeHasNoDevToolsPortAnotherUserCouldReach) {
  ASSERT_EQ(platform::CurrentUserId(), 0u) << "the test switches to another user with setpriv";
  auto pages = testing::StartPageServer();
  ASSERT_TRUE(pages) << pages.error().message();
  auto port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port);
  testing::TempDir dir;
  std::vector<platform::ChildProcess> launched;
  BrowserOptions o = testing::TestBrowserOptions(*port);
  o.profileDir = dir.path() / "profile";
  o.onLaunched = [&](platform::ChildProcess child) { launched.push_back(std::move(child)); };
  ControlledBrowser browser(std::move(o));
  auto id = browser.CDPOpenTab((*pages)->URL("/form.html"));
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(browser.CDPWaitUntilVisible("#go"));
  EXPECT_TRUE(browser.BrowserState().second);
  ASSERT_EQ(launched.size(), 1u);

  const std::set<std::string> listening = listeningSocketInodes();
  std::vector<pid_t> tree = platform::Descendants(launched[0].pid());
  tree.push_back(launched[0].pid());
  for (pid_t pid : tree) {
    for (const std::string& inode : socketInodesOf(pid)) {
      EXPECT_FALSE(listening.contains(inode)) << "Chrome process " << pid << " listens on socket " << inode;
    }
  }
  EXPECT_NE(runAsNobody("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(*port)), 0);
  EXPECT_NE(runAsNobody("exec 3<>/dev/tcp/127.0.0.1/9222"), 0);
}

// Another user who binds the debug port first is not taken for the user's Chrome: it
// gets no request at all, and the program starts its own Chrome instead.
TEST(ControlledBrowserLaunchTest, AnotherUsersListenerOnThePortIsNotTrusted) {
  ASSERT_EQ(platform::CurrentUserId(), 0u) << "the test switches to another user with setpriv";
  auto port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port);
  testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::filesystem::path log = dir.path() / "requests.log";
  const std::string server =
      "import http.server\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "  def do_GET(self):\n"
      "    open('" + log.string() + "', 'a').write(self.path + '\\n')\n"
      "    body = b'{\"webSocketDebuggerUrl\": \"ws://127.0.0.1:" + std::to_string(*port) + "/devtools/browser/x\"}'\n"
      "    self.send_response(200); self.end_headers(); self.wfile.write(body)\n"
      "http.server.HTTPServer(('127.0.0.1', " + std::to_string(*port) + "), H).serve_forever()\n";
  std::ofstream(dir.path() / "server.py") << server;
  platform::SpawnOptions spawn;
  spawn.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                (dir.path() / "server.py").string()};
  auto foreign = platform::SpawnDetachedIO(spawn, /*quiet=*/true);
  ASSERT_TRUE(foreign) << foreign.error().message();
  const auto end = Clock::now() + 30s;
  while (platform::LoopbackListenerOwner(*port) != std::optional<unsigned>(65534u) && Clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(platform::LoopbackListenerOwner(*port), std::optional<unsigned>(65534u)) << "the foreign server did not start";

  auto probe = fetchDebugVersion(*port, 2s);
  ASSERT_FALSE(probe);
  EXPECT_NE(probe.error().message().find(kForeignListenerText), std::string::npos) << probe.error().message();

  std::vector<platform::ChildProcess> launched;
  BrowserOptions o = testing::TestBrowserOptions(*port);
  o.profileDir = dir.path() / "profile";
  o.onLaunched = [&](platform::ChildProcess child) { launched.push_back(std::move(child)); };
  ControlledBrowser browser(std::move(o));
  EXPECT_FALSE(browser.ChromeDebugReady());
  auto tabs = browser.CDPListTabs();
  ASSERT_TRUE(tabs) << tabs.error().message();
  EXPECT_EQ(launched.size(), 1u) << "the program's own Chrome serves instead";
  EXPECT_FALSE(std::filesystem::exists(log)) << "the foreign listener was sent a request";
}

TEST(ControlledBrowserLaunchTest, WithoutChromeNothingStartsAndListingIsEmpty) {
  auto port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port);
  ControlledBrowser browser(testing::TestBrowserOptions(*port, "", testing::ChromeFound::No));
  EXPECT_FALSE(browser.ChromeAvailable());
  EXPECT_EQ(browser.CDPListTabs().error().message(), "未找到 Google Chrome，请安装后重试");
  EXPECT_EQ(browser.OpenBrowser().error().message(), "未找到 Google Chrome，请安装后重试");
  EXPECT_EQ(browser.CDPOpenTab("https://example.com").error().message(), "未找到 Google Chrome，请安装后重试");
  auto listed = browser.CDPListOpenTabs();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// Connection loss is known by the kind of error where it is made, whatever its text.
TEST(ControlledBrowserLaunchTest, ConnectionLossIsRecognisedByItsCodeNotItsText) {
  auto port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port);
  auto probe = fetchDebugVersion(*port, std::chrono::seconds(5));  // nothing listens
  ASSERT_FALSE(probe);
  EXPECT_TRUE(isBrowserConnErr(probe.error())) << probe.error().message();
  auto connect = CdpClient::Connect("ws://127.0.0.1:" + std::to_string(*port) + "/devtools/browser/x", std::chrono::seconds(5));
  ASSERT_FALSE(connect);
  EXPECT_TRUE(isBrowserConnErr(connect.error())) << connect.error().message();
  // Texts that merely mention such words (a page's own text, a file called EOF) are not.
  for (const char* text : {"DevTools connection closed: End of file", "unexpected EOF", "status 404",
                           "connection refused", "DevTools call Page.navigate timed out"}) {
    EXPECT_FALSE(isBrowserConnErr(Error(text))) << text;
  }
}

}  // namespace
}  // namespace qmt::browser
