/*
 * Describes the browser tools in one table and runs the model's calls to them. Catalogue entries,
 * names, name lookup and argument checks are all read from browserToolDefs, so they agree on
 * names, order and types. A call enters through a table row, reaches handleBrowserTool, has its
 * JSON checked by parseArguments and then drives the ControlledBrowser; an error of the action
 * itself becomes the outcome's error. Opening, closing, switching, navigating and clicking end
 * with a fresh tab list from browserTabsFooter.
 */
#include "agent/tools/browser_tools.h"

#include <fmt/format.h>

#include "agent/prompts.h"
#include "browser/value_text.h"
#include "core/config.h"
#include "core/json_parse.h"
#include "core/text.h"

namespace qmt {

using json = nlohmann::json;
using browser::BrowserTabInfo;
using browser::ControlledBrowser;
using browser::quoteText;

namespace {

constexpr std::string_view kNoChromeText = "浏览器控制需要本机已安装 Google Chrome 或 Chromium";
constexpr std::string_view kParseFailedPrefix = "解析参数失败: ";
constexpr std::string_view kEmptyURLText = "url 不能为空";
constexpr std::string_view kNoTabsText = "当前没有可控制的标签页";
// Begins with a line feed because it is appended straight to the click result; the tab list it
// points to follows as the footer.
constexpr std::string_view kClickNoNavigationNote =
    "\n（当前标签 URL 未变化：可能未点到目标、仅为页内交互，或链接在新标签打开；可查看下方标签列表或 browser_get_page_markdown 确认）";

// One parameter of a tool. The type goes into the schema as written and also selects the check in
// parseArguments, which tells string and integer apart and takes whatever else as a number.
// Another type name, such as boolean, needs a branch there first.
struct Param {
  const char* name;
  const char* type;
  const char* en;
  const char* zh;
};

struct BrowserToolDef {
  const char* name;
  const char* en;
  const char* zh;
  std::vector<Param> params;
  // Only advertised to the model in the schema. parseArguments does not enforce it, so a missing
  // required value arrives as an empty string or 0 and is dealt with by the handler or the browser
  // call.
  std::vector<const char*> required;
};

// Built on the first call and kept for the life of the process, so pointers from findTool stay
// valid. Row order is the order of the names and of the catalogue. A new row also needs its own
// branch in handleBrowserTool.
const std::vector<BrowserToolDef>& browserToolDefs() {
  static const std::vector<BrowserToolDef> kDefs = {
      {"browser_navigate_to",
       "Navigate current tab to URL. Prefer browser_switch_tab if the site is already listed in context.",
       "在当前标签打开 URL。目标站点若已在 system prompt 标签列表中，应 browser_switch_tab 而非本工具。",
       {{"url", "string", "Full http(s) URL to open", "要打开的完整 http(s) 链接"}},
       {"url"}},
      {"browser_open_tab", "Open a new tab. Use only when the target site is not already in the tab list.",
       "新开标签并打开 URL。仅当标签列表中不存在目标站点时使用。",
       {{"url", "string", "http(s) URL for the new tab", "新标签页要打开的 http(s) 链接"}},
       {"url"}},
      {"browser_close_tab", "Close the AI working tab.", "关闭指定操作的标签页。", {}, {}},
      {"browser_list_tabs", "List all tabs (also shown in system prompt and after tab-changing tools).",
       "返回当前所有标签（system prompt 已含列表；标签变更后工具结果也会附带最新列表）。",
       {},
       {}},
      {"browser_switch_tab", "Switch tab by index (1-based, same as list_tabs), target_id, or url_contains substring.",
       "切换到已有标签。用户说「第 N 个标签」时传 index（与 list_tabs 序号一致）；或传 target_id；或传 url_contains 匹配 URL/标题片段。",
       {{"index", "integer", "Tab index from 1, same order as list_tabs", "标签序号，从 1 开始（与 list_tabs 一致）"},
        {"target_id", "string", "target_id from list_tabs", "list_tabs 返回的 target_id"},
        {"url_contains", "string", "Substring of URL or title", "URL 或标题包含的片段（如 bilibili）"}},
       {}},
      {"browser_take_screenshot",
       "Capture viewport PNG. Only vision models receive the image; text models get a text note only.",
       "截取当前浏览器视口 PNG。仅视觉模型会收到图片；纯文本模型只收到文字说明，请优先 browser_get_page_markdown。",
       {},
       {}},
      {"browser_get_page_markdown", "Extract title, URL, and visible text from the current page.",
       "提取当前页面的标题、URL 与正文纯文本（非 HTML 源码）。",
       {},
       {}},
      {"browser_click_element", "Click an element. Returns URL/title after click; unchanged URL suggests no navigation.",
       "点击页面元素。优先 selector；否则传可见文字。返回点击后当前标签的 URL/标题；若 URL 未变说明可能未跳转。",
       {{"selector", "string", "CSS selector (preferred)", "CSS 选择器（优先）"},
        {"text", "string", "Visible label when selector is empty", "按钮/链接上的可见文字（selector 为空时使用）"}},
       {}},
      {"browser_input_text", "Type into an input field.", "在输入框中填入文本。",
       {{"selector", "string", "CSS selector of the input", "输入框 CSS 选择器"},
        {"text", "string", "Text to type", "要输入的文本"}},
       {"selector", "text"}},
      {"browser_scroll_page", "Scroll the page.", "滚动页面。",
       {{"direction", "string", "up or down", "up 或 down"},
        {"amount", "integer", "Pixels to scroll, default 500", "滚动像素，默认 500"}},
       {"direction"}},
      {"browser_wait_seconds", "Wait N seconds (e.g. after navigation).", "等待若干秒（如 SPA 加载后再读取页面）。",
       {{"seconds", "number", "Seconds to wait (max 60)", "等待秒数（最大 60）"}},
       {"seconds"}},
      {"browser_wait_until_visible", "Wait until element matching selector is visible.", "等待 CSS 选择器对应元素可见。",
       {{"selector", "string", "CSS selector", "CSS 选择器"}},
       {"selector"}},
      {"browser_execute_javascript", "Run JavaScript in page context.", "在页面执行 JavaScript 并返回结果。",
       {{"code", "string", "JavaScript to run in page context", "在页面 Console 执行的 JavaScript"}},
       {"code"}},
  };
  return kDefs;
}

json entryFor(const BrowserToolDef& tool, bool english) {
  // Starts as an object because a default json value is null: a tool without parameters must still
  // give empty braces here. The required list below is made an explicit array for the same reason.
  json properties = json::object();
  for (const Param& p : tool.params) properties[p.name] = {{"type", p.type}, {"description", english ? p.en : p.zh}};
  json required = json::array();
  for (const char* r : tool.required) required.push_back(r);
  return {{"type", "function"},
          {"function",
           {{"name", tool.name},
            {"description", english ? tool.en : tool.zh},
            {"parameters", {{"type", "object"}, {"properties", properties}, {"required", required}}}}}};
}

// ---- Arguments ----

// The JSON type names used in decoding errors.
std::string_view jsonKind(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

// The call's arguments as an object of the tool's parameters: unknown keys are
// ignored, null and missing keys keep their zero values, and a value of another type
// fails the call.
Result<json> parseArguments(std::string_view arguments, const BrowserToolDef& tool) {
  auto parsed = ParseJson(arguments);
  if (!parsed) return Fail(std::string(kParseFailedPrefix) + parsed.error().message());
  json value = std::move(*parsed);
  // A bare null counts as no arguments at all; the handler then sees missing keys, for example an
  // empty url.
  if (value.is_null()) return json::object();
  if (!value.is_object()) {
    return Fail(fmt::format("{}json: cannot unmarshal {} into the arguments object", kParseFailedPrefix, jsonKind(value)));
  }
  for (const Param& p : tool.params) {
    auto it = value.find(p.name);
    if (it == value.end() || it->is_null()) continue;
    const std::string_view type = p.type;
    // An integer parameter takes 500 but neither 2.5 nor 500.0, which nlohmann::json stores as
    // floating point. A number parameter takes both forms, so seconds may be 3 or 0.2.
    const bool ok = type == "string"    ? it->is_string()
                    : type == "integer" ? it->is_number_integer()
                                        : it->is_number();
    if (!ok) {
      // For {"url": 5} the text after the prefix reads "json: cannot unmarshal number 5 into field
      // url of type string".
      return Fail(fmt::format("{}json: cannot unmarshal {} {} into field {} of type {}", kParseFailedPrefix,
                              jsonKind(*it), it->dump(), p.name, type == "number" ? "float64" : type == "integer" ? "int" : "string"));
    }
  }
  return value;
}

// Gives an empty string for a missing or null key. parseArguments has already refused other types,
// so the type test here matters for null, on which get would throw.
std::string stringArg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t intArg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
double numberArg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_number() ? it->get<double>() : 0;
}

const BrowserToolDef* findTool(std::string_view name) {
  for (const BrowserToolDef& tool : browserToolDefs()) {
    if (name == tool.name) return &tool;
  }
  return nullptr;
}

// ---- Results ----

class ResultBuilder {
 public:
  ResultBuilder(ControlledBrowser& browser, bool english, CancelToken* token)
      : browser_(browser), english_(english), token_(token) {}
  // The text followed by the tab list as it is after the action.
  ToolOutcome WithFooter(std::string text) {
    // Fetched only now, after the action has run, so that the list shows its effect on the tabs.
    // An empty footer adds nothing, not even the blank line.
    std::string footer = browserTabsFooter(browser_, english_, token_);
    if (!footer.empty()) text += "\n\n" + footer;
    return ToolOutcome::Text(std::move(text));
  }

 private:
  ControlledBrowser& browser_;
  bool english_;
  CancelToken* token_;
};

ToolOutcome failed(const Error& error) { return ToolOutcome::Failure(error); }

browser::PageSummary summaryOrEmpty(ControlledBrowser& browser, CancelToken* token) {
  // By now the action has succeeded, so failing to read the page must not turn the result into an
  // error; a default summary is used instead.
  return browser.CDPPageSummary(token).value_or(browser::PageSummary{});
}

}  // namespace

const std::vector<std::string>& BrowserToolNames() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (const BrowserToolDef& tool : browserToolDefs()) names.push_back(tool.name);
    return names;
  }();
  return kNames;
}

bool IsBrowserTool(std::string_view name) { return findTool(name) != nullptr; }

std::vector<json> BrowserToolEntries(ControlledBrowser& browser, bool english) {
  std::vector<json> entries;
  if (!browser.ChromeAvailable()) return entries;
  for (const BrowserToolDef& tool : browserToolDefs()) entries.push_back(entryFor(tool, english));
  return entries;
}

std::vector<json> BrowserToolEntries(bool english) { return BrowserToolEntries(browser::TheBrowser(), english); }

std::vector<json> appendBrowserTools(std::vector<json> catalog, bool english) {
  for (json& entry : BrowserToolEntries(english)) catalog.push_back(std::move(entry));
  return catalog;
}

std::string formatBrowserTabs(const std::vector<BrowserTabInfo>& tabs) {
  std::string out;
  for (size_t i = 0; i < tabs.size(); ++i) {
    if (i) out += '\n';
    // Counts from 1 because the model sends this number back as index, which
    // resolveSwitchTabTarget lowers by 1.
    out += fmt::format("{}. {} — {} (target_id={})", i + 1, tabs[i].URL, tabs[i].Title, tabs[i].TargetID);
  }
  return out;
}

std::string browserTabsFooter(ControlledBrowser& browser, bool english, CancelToken* token) {
  auto tabs = browser.CDPListOpenTabs(token);
  // A failed listing is treated like an empty one: the footer is an extra and must not spoil the
  // result of an action already carried out.
  if (!tabs || tabs->empty()) return "";
  return std::string(english ? "[Open tabs]\n" : "【当前标签页】\n") + formatBrowserTabs(*tabs);
}

std::string BuildBrowserSystemContext(ControlledBrowser& browser, bool english) {
  if (!browser.ChromeAvailable()) return "";
  // From the browser's events: a task's input never waits for another task's browser work.
  return BrowserSystemSection(english, formatBrowserTabs(browser.CDPKnownTabs()));
}

std::string BuildBrowserSystemContext(bool english) { return BuildBrowserSystemContext(browser::TheBrowser(), english); }

Result<SwitchTarget> resolveSwitchTabTarget(ControlledBrowser& browser, std::string_view targetId, int64_t index,
                                            std::string_view urlContains, CancelToken* token) {
  // Trimmed before they are counted, so a value made only of blanks counts as not given.
  const std::string id = TrimSpace(targetId);
  const std::string part = TrimSpace(urlContains);
  const bool byIndex = index > 0;
  // Each bool adds 0 or 1. Index 2 together with url_contains "x" gives 2 and is refused; index 0
  // alone gives 0 and is refused as well.
  const int given = !id.empty() + !part.empty() + byIndex;
  if (given == 0) return Fail("请提供 index、target_id 或 url_contains 之一");
  if (given > 1) return Fail("index、target_id、url_contains 只能填一项");
  // An id is passed on without listing the tabs; whether such a tab exists is left to
  // CDPSwitchTab.
  if (!id.empty()) return SwitchTarget{id, ""};

  auto tabs = browser.CDPListTabs(token);
  if (!tabs) return std::unexpected(tabs.error());
  if (tabs->empty()) return Fail(std::string(kNoTabsText));
  if (!part.empty()) {
    // Both sides are lowered the same way, so "FORM PAGE" finds the title "Form page". The first
    // match in list order wins, even when later tabs match too.
    const std::string wanted = ToLowerAscii(part);
    for (const BrowserTabInfo& tab : *tabs) {
      if (ContainsText(ToLowerAscii(tab.URL), wanted) || ContainsText(ToLowerAscii(tab.Title), wanted)) {
        return SwitchTarget{tab.TargetID, fmt::format("按 URL/标题匹配 {}: {}", quoteText(part), tab.URL)};
      }
    }
    return Fail(fmt::format("未找到 URL 或标题包含 {} 的标签页", quoteText(part)));
  }
  // Here index is above 0, because exactly one choice was given and the other two are empty. With
  // three tabs, 3 passes and picks element 2, while 5 is refused.
  if (index > static_cast<int64_t>(tabs->size())) {
    return Fail(fmt::format("标签序号 {} 超出范围（当前共 {} 个）", index, tabs->size()));
  }
  const BrowserTabInfo& tab = (*tabs)[static_cast<size_t>(index - 1)];
  return SwitchTarget{tab.TargetID, fmt::format("按序号 {} 选择: {}", index, tab.URL)};
}

ToolOutcome handleBrowserTool(ControlledBrowser& browser, std::string_view name, std::string_view arguments, bool english,
                              CancelToken* token) {
  // Comes before the name and the arguments are looked at, so without Chrome even an unknown name
  // gets this error.
  if (!browser.ChromeAvailable()) return failed(Error(std::string(kNoChromeText)));
  const BrowserToolDef* tool = findTool(name);
  if (!tool) return failed(Error(fmt::format("未知浏览器工具: {}", name)));
  json args = json::object();
  // Tools without parameters skip parsing altogether, so empty or malformed argument text cannot
  // fail browser_list_tabs, for example.
  if (!tool->params.empty()) {
    auto parsed = parseArguments(arguments, *tool);
    if (!parsed) return failed(parsed.error());
    args = std::move(*parsed);
  }
  ResultBuilder result(browser, english, token);

  if (name == "browser_open_tab") {
    const std::string url = TrimSpace(stringArg(args, "url"));
    // Catches a missing, null or blank url before the browser is asked to do anything.
    if (url.empty()) return failed(Error(std::string(kEmptyURLText)));
    auto id = browser.CDPOpenTab(url, token);
    if (!id) return failed(id.error());
    auto page = summaryOrEmpty(browser, token);
    return result.WithFooter(fmt::format("已新开标签页\nTarget: {}\nURL: {}\n标题: {}", *id, page.URL, page.Title));
  }
  if (name == "browser_close_tab") {
    if (auto st = browser.CDPCloseTab(token); !st) return failed(st.error());
    return result.WithFooter("已关闭当前操作的标签页");
  }
  if (name == "browser_list_tabs") {
    auto tabs = browser.CDPListTabs(token);
    if (!tabs) return failed(tabs.error());
    // No footer here, since the result already is the tab list.
    return ToolOutcome::Text(tabs->empty() ? std::string(kNoTabsText) : formatBrowserTabs(*tabs));
  }
  if (name == "browser_switch_tab") {
    auto target = resolveSwitchTabTarget(browser, stringArg(args, "target_id"), intArg(args, "index"),
                                         stringArg(args, "url_contains"), token);
    if (!target) return failed(target.error());
    auto page = browser.CDPSwitchTab(target->targetId, token);
    if (!page) return failed(page.error());
    // The note tells the model which tab its text or number picked. With a target_id there is
    // none, and the result starts with the confirmation.
    std::string text = target->note.empty() ? "" : target->note + "\n";
    text += fmt::format("已切换到标签页\nTarget: {}\nURL: {}\n标题: {}", target->targetId, page->URL, page->Title);
    return result.WithFooter(std::move(text));
  }
  if (name == "browser_navigate_to") {
    const std::string url = TrimSpace(stringArg(args, "url"));
    if (url.empty()) return failed(Error(std::string(kEmptyURLText)));
    if (auto st = browser.CDPNavigateTo(url, token); !st) return failed(st.error());
    // The reported address and title are read back from the page and not taken from the arguments,
    // since a redirect can lead elsewhere.
    auto page = summaryOrEmpty(browser, token);
    return result.WithFooter(fmt::format("已导航至: {}\n标题: {}", page.URL, page.Title));
  }
  if (name == "browser_scroll_page") {
    const std::string direction = stringArg(args, "direction");
    const int64_t amount = intArg(args, "amount");
    // A missing, zero or negative amount becomes 500. Larger values are cut to INT32_MAX first,
    // because the cast to int could not hold them.
    const int pixels = amount > 0 ? static_cast<int>(std::min<int64_t>(amount, INT32_MAX)) : 500;
    if (auto st = browser.CDPScrollPage(direction, pixels, token); !st) return failed(st.error());
    return ToolOutcome::Text(fmt::format("已滚动 {} {} 像素", direction, pixels));
  }
  if (name == "browser_wait_seconds") {
    const double seconds = numberArg(args, "seconds");
    if (auto st = browser.CDPWaitSeconds(seconds, token); !st) return failed(st.error());
    // The reported figure is cut at 60, the limit named in the tool's description: a request for
    // 90 is reported as 60.0.
    return ToolOutcome::Text(fmt::format("已等待 {:.1f} 秒", std::min(seconds, 60.0)));
  }
  if (name == "browser_click_element") {
    auto click = browser.CDPClickElement(stringArg(args, "selector"), stringArg(args, "text"), token);
    if (!click) return failed(click.error());
    std::string text = fmt::format("点击完成\nURL: {}\n标题: {}", click->URL, click->Title);
    if (!click->URLChanged) text += kClickNoNavigationNote;
    return result.WithFooter(std::move(text));
  }
  if (name == "browser_input_text") {
    if (auto st = browser.CDPInputText(stringArg(args, "selector"), stringArg(args, "text"), token); !st) return failed(st.error());
    return ToolOutcome::Text("输入成功");
  }
  if (name == "browser_take_screenshot") {
    auto png = browser.CDPTakeScreenshotBase64(token);
    if (!png) return failed(png.error());
    auto page = summaryOrEmpty(browser, token);
    ToolOutcome out = ToolOutcome::Text(
        fmt::format("已截取当前视口截图。\nURL: {}\n标题: {}\n（PNG 已附加，供视觉模型查看）", page.URL, page.Title));
    // The two lists run in parallel: an image and its type must stand at the same position.
    out.images.push_back(std::move(*png));
    out.imageMimes.push_back("image/png");
    return out;
  }
  if (name == "browser_get_page_markdown") {
    auto markdown = browser.CDPGetPageMarkdown(token);
    if (!markdown) return failed(markdown.error());
    return ToolOutcome::Text(std::move(*markdown));
  }
  if (name == "browser_execute_javascript") {
    auto value = browser.CDPExecuteJavaScript(stringArg(args, "code"), token);
    if (!value) return failed(value.error());
    // An empty string is a valid script result and comes back as empty content, not as an error.
    return ToolOutcome::Text(std::move(*value));
  }
  // browser_wait_until_visible
  const std::string selector = stringArg(args, "selector");
  // The last tool has no name test: a name that has a table row but no branch above ends up here
  // and would run as a wait for visibility. The branch of a new tool therefore has to stand above
  // this point.
  if (auto st = browser.CDPWaitUntilVisible(selector, token); !st) return failed(st.error());
  return ToolOutcome::Text("元素已可见: " + selector);
}

void AddBrowserTools(ToolTable& table, ControlledBrowser& browser) {
  for (const std::string& name : BrowserToolNames()) {
    // The lambda copies the name but holds the browser by reference, so the browser must outlive
    // the table. The language is read at each call, not when the table is filled.
    table.Add(name, ToolArgs::Raw, [&browser, name](const ToolContext& ctx, std::string_view arguments) {
      return handleBrowserTool(browser, name, arguments, IsEnglishLang(GetLang()), ctx.token);
    });
  }
}

void AddBrowserTools(ToolTable& table) { AddBrowserTools(table, browser::TheBrowser()); }

}  // namespace qmt
