/*
 * Checks the browser tools at two levels. The plain tests use a ControlledBrowser on a free port
 * and cover the catalogue, refused arguments, missing Chrome and the tab lines. The
 * BrowserToolsChromiumTest fixture sets up a headless Chromium and test pages for each test, runs
 * calls through handleBrowserTool or the table rows, and compares the results with what the
 * browser object itself reports. Many texts are compared as exact strings or prefixes, so a change
 * of wording in the tools has to be made here too.
 */
#include "agent/tools/browser_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "agent/prompts.h"
#include "core/base64.h"
#include "support/free_port.h"
#include "support/headless_chromium.h"
#include "support/test_browser.h"

namespace qmt {
namespace {

using json = nlohmann::json;
using browser::BrowserOptions;
using browser::BrowserTabInfo;
using browser::ControlledBrowser;
using testing::HeadlessChromium;

// A port with no browser behind it. EXPECT is used because ASSERT cannot return from a function
// with a result; after a failure, port 1 lets the test run on.
int unusedPort() {
  auto port = testing::FreeLoopbackPort();
  EXPECT_TRUE(port);
  return port.value_or(1);
}

// Text for comparisons: a call that wrongly succeeds shows up as "<no error>" instead of an empty
// optional being read.
std::string errorOf(const ToolOutcome& out) { return out.error ? out.error->message() : "<no error>"; }

TEST(BrowserToolsTest, CatalogueHasTheThirteenToolsInOrderInBothLanguages) {
  ControlledBrowser browser(testing::TestBrowserOptions(unusedPort()));
  const std::vector<std::string> want = {
      "browser_navigate_to",       "browser_open_tab",      "browser_close_tab",       "browser_list_tabs",
      "browser_switch_tab",        "browser_take_screenshot", "browser_get_page_markdown", "browser_click_element",
      "browser_input_text",        "browser_scroll_page",   "browser_wait_seconds",    "browser_wait_until_visible",
      "browser_execute_javascript"};
  EXPECT_EQ(BrowserToolNames(), want);
  for (bool english : {true, false}) {
    auto entries = BrowserToolEntries(browser, english);
    ASSERT_EQ(entries.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(entries[i]["function"]["name"], want[i]);
  }

  auto en = BrowserToolEntries(browser, true);
  // Compared as parsed JSON, so key order and spacing do not count. The required list is empty
  // because any one of the three parameters will do.
  EXPECT_EQ(en[4], json::parse(R"({"type":"function","function":{"name":"browser_switch_tab",
    "description":"Switch tab by index (1-based, same as list_tabs), target_id, or url_contains substring.",
    "parameters":{"type":"object","required":[],"properties":{
      "index":{"type":"integer","description":"Tab index from 1, same order as list_tabs"},
      "target_id":{"type":"string","description":"target_id from list_tabs"},
      "url_contains":{"type":"string","description":"Substring of URL or title"}}}}})"));
  EXPECT_EQ(en[2]["function"]["parameters"], json::parse(R"({"type":"object","properties":{},"required":[]})"));
  EXPECT_EQ(en[9]["function"]["parameters"]["required"], json::array({"direction"}));
  EXPECT_EQ(en[8]["function"]["parameters"]["required"], json::array({"selector", "text"}));

  auto zh = BrowserToolEntries(browser, false);
  EXPECT_EQ(zh[12]["function"]["description"], "在页面执行 JavaScript 并返回结果。");
  EXPECT_EQ(zh[10]["function"]["parameters"]["properties"]["seconds"],
            json::parse(R"({"type":"number","description":"等待秒数（最大 60）"})"));
}

TEST(BrowserToolsTest, WithoutChromeThereIsNoToolNoSectionAndEveryCallFails) {
  ControlledBrowser browser(testing::TestBrowserOptions(unusedPort(), "", testing::ChromeFound::No));
  EXPECT_TRUE(BrowserToolEntries(browser, true).empty());
  EXPECT_EQ(BuildBrowserSystemContext(browser, true), "");
  // One name from the table and one that does not exist: both get the Chrome error, which shows
  // that Chrome is looked for before the name is.
  for (const std::string& name : {std::string("browser_list_tabs"), std::string("browser_fly")}) {
    auto out = handleBrowserTool(browser, name, "{}", true);
    EXPECT_EQ(errorOf(out), "浏览器控制需要本机已安装 Google Chrome 或 Chromium");
    EXPECT_EQ(out.content, "");
  }
}

TEST(BrowserToolsTest, ChromeNotRunningGivesTheNoTabSectionAndNoFooter) {
  ControlledBrowser browser(testing::TestBrowserOptions(unusedPort()));
  // Chrome counts as found but is not running: the section is there and says that no tab is open,
  // unlike the empty text without Chrome.
  EXPECT_EQ(BuildBrowserSystemContext(browser, true),
            "[Browser] Dedicated AI Chrome. No tabs open; use browser_navigate_to when needed.");
  EXPECT_EQ(BuildBrowserSystemContext(browser, false),
            "【浏览器】AI 专用 Chrome。当前无已打开标签；需要时用 browser_navigate_to 打开页面。");
  EXPECT_EQ(browserTabsFooter(browser, true), "");
  EXPECT_FALSE(browser.ChromeDebugReady());  // nothing was launched
}

TEST(BrowserToolsTest, BadArgumentsAndNamesAreRefusedBeforeTheBrowserIsUsed) {
  ControlledBrowser browser(testing::TestBrowserOptions(unusedPort()));
  // The rows cover several stages. Bad JSON and wrong types stop in parseArguments, blank urls and
  // an unclear tab choice in the tool code, and a click without a target, 0 seconds or empty code
  // in the browser's own methods. A null argument text passes parsing as an empty object and fails
  // only for its missing url.
  struct Case {
    const char* name;
    const char* args;
    const char* error;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {"browser_open_tab", "not json", "解析参数失败: "},
      {"browser_open_tab", R"({"url": 5})", "解析参数失败: "},
      {"browser_scroll_page", R"({"direction": "down", "amount": 2.5})", "解析参数失败: "},
      {"browser_switch_tab", R"(["index", 1])", "解析参数失败: "},
      {"browser_open_tab", R"({"url": "  "})", "url 不能为空"},
      {"browser_navigate_to", R"({"other": "x"})", "url 不能为空"},
      {"browser_navigate_to", "null", "url 不能为空"},
      {"browser_switch_tab", R"({"index": 2, "url_contains": "x"})", "index、target_id、url_contains 只能填一项"},
      {"browser_switch_tab", R"({"index": 0})", "请提供 index、target_id 或 url_contains 之一"},
      {"browser_switch_tab", R"({"target_id": " ", "url_contains": ""})", "请提供 index、target_id 或 url_contains 之一"},
      {"browser_click_element", "{}", "selector 与 text 至少填一项"},
      {"browser_wait_seconds", R"({"seconds": 0})", "seconds 须大于 0"},
      {"browser_execute_javascript", R"({"code": ""})", "code 不能为空"},
      {"browser_fly", "{}", "未知浏览器工具: browser_fly"},
  };
  for (const auto& c : cases) {
    auto out = handleBrowserTool(browser, c.name, c.args, false);
    std::string want = c.error;
    // A parse error ends in details from the JSON parser or the type check, so only its prefix is
    // compared; the other texts must match whole.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(errorOf(out).starts_with(want)) << c.name << " " << c.args << ": " << errorOf(out);
    } else {
      EXPECT_EQ(errorOf(out), want) << c.name << " " << c.args;
    }
    EXPECT_EQ(out.content, "");
  }
  // A tool without parameters ignores whatever arguments it is sent.
  EXPECT_FALSE(browser.ChromeDebugReady());
}

TEST(BrowserToolsTest, TabLinesNumberFromOne) {
  std::vector<BrowserTabInfo> tabs = {{"A1", "http://x/a", "Alpha", true}, {"B2", "about:blank", "", false}};
  // The empty title of the second tab leaves two spaces between the dash and the bracket, and no
  // line feed follows the last line.
  EXPECT_EQ(formatBrowserTabs(tabs), "1. http://x/a — Alpha (target_id=A1)\n2. about:blank —  (target_id=B2)");
  EXPECT_EQ(formatBrowserTabs({}), "");
}

// The tools against a real headless Chromium and the test pages.
class BrowserToolsChromiumTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests do not run with
  // null pointers.
  void SetUp() override {
    auto peers = testing::StartBrowserPeers();
    ASSERT_TRUE(peers) << peers.error().message();
    chromium_ = std::move(peers->chromium);
    pages_ = std::move(peers->pages);
    browser_ = std::make_unique<ControlledBrowser>(testing::TestBrowserOptions(chromium_->Port()));
  }

  // Sends the arguments as JSON text, the form in which a model's call arrives, so parsing is part
  // of what is tested.
  ToolOutcome call(const std::string& name, const json& args = json::object(), bool english = false) {
    return handleBrowserTool(*browser_, name, args.dump(), english);
  }
  // For steps that must succeed. EXPECT records a failure and still returns the outcome, so the
  // caller's own checks run as well.
  ToolOutcome ok(const std::string& name, const json& args = json::object(), bool english = false) {
    auto out = call(name, args, english);
    EXPECT_FALSE(out.error) << name << " " << args.dump() << ": " << errorOf(out);
    return out;
  }
  std::string footer(bool english = false) { return browserTabsFooter(*browser_, english); }

  // Members are destroyed from last to first, so browser_ goes before the pages and the Chromium
  // it is connected to. Keep it declared last.
  std::unique_ptr<HeadlessChromium> chromium_;
  std::unique_ptr<testing::FakeProvider> pages_;
  std::unique_ptr<ControlledBrowser> browser_;
};

TEST_F(BrowserToolsChromiumTest, TabChangingResultsEndWithTheTabList) {
  auto opened = ok("browser_open_tab", {{"url", pages_->URL("/long.html")}});
  const std::string id = browser_->FocusedTab();
  ASSERT_TRUE(opened.content.starts_with("已新开标签页\nTarget: " + id + "\nURL: ")) << opened.content;
  EXPECT_NE(opened.content.find("\n\n【当前标签页】\n1. "), std::string::npos) << opened.content;
  EXPECT_NE(opened.content.find("(target_id=" + id + ")"), std::string::npos) << opened.content;

  ok("browser_wait_until_visible", {{"selector", "#bottom"}});
  // English is asked for here: the result text stays Chinese and only the header of the tab list
  // changes.
  auto nav = ok("browser_navigate_to", {{"url", pages_->URL("/form.html")}}, true);
  EXPECT_TRUE(nav.content.starts_with("已导航至: " + pages_->URL("/form.html") + "\n标题: ")) << nav.content;
  EXPECT_NE(nav.content.find("\n\n[Open tabs]\n1. "), std::string::npos) << nav.content;
  EXPECT_EQ(ok("browser_wait_until_visible", {{"selector", "#newtab"}}).content, "元素已可见: #newtab");

  // With every tab loaded, the footer and the system section list the same tabs.
  const std::string lines = formatBrowserTabs(*browser_->CDPListOpenTabs());
  // The expected lines come from the browser object, so footer and section are checked against one
  // list without spelling out ids.
  EXPECT_EQ(browserTabsFooter(*browser_, false), "【当前标签页】\n" + lines);
  EXPECT_EQ(BuildBrowserSystemContext(*browser_, true),
            "[Browser] Dedicated AI Chrome. Open tabs below (1-based index). User may say \"tab N\" — use "
            "browser_switch_tab with index=N.\n\n" + lines);

  // A link into a new tab: the URL did not change, and the list shows the new tab.
  auto click = ok("browser_click_element", {{"selector", "#newtab"}});
  EXPECT_TRUE(click.content.starts_with("点击完成\nURL: " + pages_->URL("/form.html") + "\n标题: Form page\n（当前标签 URL 未变化："))
      << click.content;
  EXPECT_NE(click.content.find("\n\n【当前标签页】\n"), std::string::npos) << click.content;
  // The click itself reports the form page, so this address followed by a dash can only come from
  // the tab list.
  EXPECT_NE(click.content.find(pages_->URL("/long.html") + " — "), std::string::npos) << click.content;

  auto closed = ok("browser_close_tab");
  EXPECT_TRUE(closed.content.starts_with("已关闭当前操作的标签页\n\n【当前标签页】\n")) << closed.content;
  // The id of the closed tab must be gone, while the check above shows that other tabs are still
  // listed.
  EXPECT_EQ(closed.content.find(id), std::string::npos) << closed.content;
}

TEST_F(BrowserToolsChromiumTest, SwitchingByIndexTextOrIdAndItsErrors) {
  ok("browser_open_tab", {{"url", pages_->URL("/form.html")}});
  ok("browser_open_tab", {{"url", pages_->URL("/long.html")}});
  ok("browser_wait_until_visible", {{"selector", "#bottom"}});
  auto tabs = *browser_->CDPListTabs();
  // The tab Chromium starts with and the two opened above.
  ASSERT_EQ(tabs.size(), 3u);

  // Blanks and capitals differ from the title on purpose: the text is trimmed, keeps its capitals
  // in the message and is lowered only for the search. The address contains form.html, so the
  // match has to come from the title.
  auto byText = ok("browser_switch_tab", {{"url_contains", " FORM PAGE "}});
  size_t form = 0;
  while (form < tabs.size() && tabs[form].Title != "Form page") ++form;
  ASSERT_LT(form, tabs.size());
  EXPECT_TRUE(byText.content.starts_with("按 URL/标题匹配 \"FORM PAGE\": " + pages_->URL("/form.html") +
                                         "\n已切换到标签页\nTarget: " + tabs[form].TargetID + "\nURL: " +
                                         pages_->URL("/form.html") + "\n标题: Form page\n\n【当前标签页】\n"))
      << byText.content;
  EXPECT_EQ(browser_->FocusedTab(), tabs[form].TargetID);

  auto byIndex = ok("browser_switch_tab", {{"index", 1}});
  EXPECT_TRUE(byIndex.content.starts_with("按序号 1 选择: " + tabs[0].URL + "\n已切换到标签页\nTarget: " + tabs[0].TargetID))
      << byIndex.content;
  // Choosing by id gives no note, so the text starts directly with the confirmation.
  auto byId = ok("browser_switch_tab", {{"target_id", tabs[2].TargetID}});
  EXPECT_TRUE(byId.content.starts_with("已切换到标签页\nTarget: " + tabs[2].TargetID)) << byId.content;

  EXPECT_EQ(errorOf(call("browser_switch_tab", {{"index", 5}})), "标签序号 5 超出范围（当前共 3 个）");
  EXPECT_EQ(errorOf(call("browser_switch_tab", {{"url_contains", "bilibili"}})), "未找到 URL 或标题包含 \"bilibili\" 的标签页");
  // The resolver passes an id on unchecked, so this error comes from the browser's switch.
  EXPECT_EQ(errorOf(call("browser_switch_tab", {{"target_id", "NOPE"}})), "未找到标签页: NOPE");

  auto listed = ok("browser_list_tabs");
  EXPECT_EQ(listed.content, formatBrowserTabs(*browser_->CDPListTabs()));
}

TEST_F(BrowserToolsChromiumTest, PageToolsReportWhatTheyDid) {
  ok("browser_open_tab", {{"url", pages_->URL("/form.html")}});
  EXPECT_EQ(ok("browser_input_text", {{"selector", "#name"}, {"text", "Kim"}}).content, "输入成功");
  ok("browser_click_element", {{"text", "Say hello"}});
  auto markdown = ok("browser_get_page_markdown");
  EXPECT_TRUE(markdown.content.starts_with("# Form page\n\nURL: " + pages_->URL("/form.html") + "\n\n")) << markdown.content;
  // Depends on both steps above: the name typed into the field and the button found by its visible
  // text.
  EXPECT_NE(markdown.content.find("Hello, Kim!"), std::string::npos) << markdown.content;

  EXPECT_EQ(ok("browser_execute_javascript", {{"code", "''"}}).content, "");
  EXPECT_EQ(ok("browser_execute_javascript", {{"code", "document.title"}}).content, "Form page");
  // No amount is given, hence 500; the capitals show that the direction is repeated as it was
  // sent.
  EXPECT_EQ(ok("browser_scroll_page", {{"direction", "UP"}}).content, "已滚动 UP 500 像素");
  EXPECT_EQ(ok("browser_scroll_page", {{"direction", "down"}, {"amount", 120}}).content, "已滚动 down 120 像素");
  EXPECT_EQ(ok("browser_wait_seconds", {{"seconds", 0.2}}).content, "已等待 0.2 秒");

  auto shot = ok("browser_take_screenshot");
  // Equality and not a prefix: a screenshot changes no tab, so no tab list may follow.
  EXPECT_EQ(shot.content, "已截取当前视口截图。\nURL: " + pages_->URL("/form.html") +
                              "\n标题: Form page\n（PNG 已附加，供视觉模型查看）");
  ASSERT_EQ(shot.images.size(), 1u);
  EXPECT_EQ(shot.imageMimes, std::vector<std::string>{"image/png"});
  auto png = Base64Decode(shot.images[0]);
  ASSERT_TRUE(png) << png.error().message();
  // The first eight bytes of a PNG file are its fixed signature, so this shows that the Base64
  // text holds a real PNG.
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");

  // Errors of the browser come back as they are, with no content.
  auto missing = call("browser_click_element", {{"text", "No such button"}});
  EXPECT_EQ(errorOf(missing), "未找到包含文字 \"No such button\" 的可点击元素");
  EXPECT_EQ(missing.content, "");
}

// One task's script never settles; another task's input builds its system text
// meanwhile and gets the tab list at once (it shows the address the blocked script
// set), and Stop ends the first task's wait.
TEST_F(BrowserToolsChromiumTest, ABlockedScriptInOneTaskHoldsNoOtherTasksSystemText) {
  ok("browser_open_tab", {{"url", pages_->URL("/form.html")}});
  ok("browser_wait_until_visible", {{"selector", "#go"}});
  const std::string mark = "?held-" + std::to_string(::getpid());
  auto stop = CancelToken::Create();
  // Read by this thread while the other may be writing it, hence atomic. The outcome needs no
  // lock, since it is read only after join.
  std::atomic<bool> finished{false};
  std::optional<ToolOutcome> blocked;
  std::thread first([&] {
    // replaceState changes the address without loading a page, which gives the main thread
    // something to see. The promise is never resolved, so the call cannot end by itself.
    const json code = {{"code", "() => { history.replaceState(null, '', '" + mark + "'); return new Promise(() => {}); }"}};
    blocked = handleBrowserTool(*browser_, "browser_execute_javascript", code.dump(), false, stop.get());
    finished = true;
  });
  std::string section;
  // Polls, because nothing signals that the script has started. After 30 seconds the loop gives up
  // and the check below fails.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       section.find(mark) == std::string::npos && std::chrono::steady_clock::now() < end;) {
    section = BuildBrowserSystemContext(*browser_, true);
  }
  // EXPECT and not ASSERT until the thread is joined: an early return would destroy a joinable
  // std::thread, which terminates the process.
  EXPECT_NE(section.find(pages_->URL("/form.html") + mark), std::string::npos) << section;
  EXPECT_FALSE(finished) << "the script never settles: only Stop ends its wait";
  // Must come before join, which would otherwise wait for a script that never ends.
  stop->Cancel();
  first.join();
  ASSERT_TRUE(blocked && blocked->error);
  EXPECT_TRUE(blocked->error->Is(ErrorCode::kCancelled)) << errorOf(*blocked);
}

TEST_F(BrowserToolsChromiumTest, TableRowsRunTheToolsWithTheRunsToken) {
  ToolTable table;
  AddBrowserTools(table, *browser_);
  for (const std::string& name : BrowserToolNames()) {
    const ToolRow* row = table.Find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->args, ToolArgs::Raw);
  }
  auto token = CancelToken::Create();
  // Cancelled before use, so the 30-second wait has to return at once with the cancellation text.
  token->Cancel();
  ToolContext ctx;
  ctx.token = token.get();
  auto waited = table.Find("browser_wait_seconds")->handler(ctx, R"({"seconds": 30})");
  EXPECT_EQ(errorOf(waited), kCancelledText);
  // A stopped run ends every browser wait, the tab operations' included.
  for (const char* name : {"browser_list_tabs", "browser_get_page_markdown"}) {
    // Empty argument text causes no error of its own, as both tools have no parameters and skip
    // parsing.
    auto stopped = table.Find(name)->handler(ctx, "");
    ASSERT_TRUE(stopped.error) << name;
    EXPECT_TRUE(stopped.error->Is(ErrorCode::kCancelled)) << name << ": " << errorOf(stopped);
  }
  auto live = CancelToken::Create();
  // The same context with a live token works again, so the failures above came from the token and
  // not from the browser.
  ctx.token = live.get();
  auto listed = table.Find("browser_list_tabs")->handler(ctx, "");
  EXPECT_FALSE(listed.error) << errorOf(listed);
  // The start-up tab; its title is "" or "about:blank" depending on how far it loaded.
  EXPECT_TRUE(listed.content.starts_with("1. about:blank — ")) << listed.content;
  // Starting with number 1 and ending with the id of the first tab means that the list has a
  // single line.
  EXPECT_TRUE(listed.content.ends_with(" (target_id=" + browser_->CDPListTabs()->front().TargetID + ")")) << listed.content;
}

}  // namespace
}  // namespace qmt
