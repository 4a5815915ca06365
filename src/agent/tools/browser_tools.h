#pragma once
// The thirteen browser tools: the model drives the controlled browser (open, close,
// list and switch tabs, navigate, read the page, screenshot, click, type, scroll,
// wait, run JavaScript). Their catalogue entries in both languages, the handler, the
// browser section of the system text and the tab list that tab-changing results end
// with.
//
// Availability: everything here depends on Chrome being found. Without it the
// catalogue gets no browser tool, the system text no browser section, and a call
// fails with "浏览器控制需要本机已安装 Google Chrome 或 Chromium".
//
// Result texts are Chinese in both languages; descriptions, the system section and
// the tab-list header follow the configured language.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool.h"
#include "browser/controlled_browser.h"

namespace qmt {

// The tool names, in catalogue order.
const std::vector<std::string>& BrowserToolNames();
bool IsBrowserTool(std::string_view name);

// The thirteen catalogue entries, or none when Chrome cannot be found.
std::vector<nlohmann::json> BrowserToolEntries(browser::ControlledBrowser& browser, bool english);
std::vector<nlohmann::json> BrowserToolEntries(bool english);  // the process-wide browser
// The catalogue built so far with the browser entries appended.
std::vector<nlohmann::json> appendBrowserTools(std::vector<nlohmann::json> catalog, bool english);

// Runs one browser tool call (raw JSON arguments). A fired `token` ends every wait of
// the call at once (for the browser's operation lock, a page, a script, a delay). On
// error the outcome carries only the error.
ToolOutcome handleBrowserTool(browser::ControlledBrowser& browser, std::string_view name, std::string_view arguments,
                              bool english, CancelToken* token = nullptr);

// Rows for the thirteen names (ToolArgs::Raw), each running handleBrowserTool with the
// configured language and the run's token.
void AddBrowserTools(ToolTable& table, browser::ControlledBrowser& browser);
void AddBrowserTools(ToolTable& table);  // the process-wide browser

// The browser section of the system text, or "" when Chrome cannot be found. The tabs
// come from CDPKnownTabs: building it never waits for another task's browser work.
std::string BuildBrowserSystemContext(browser::ControlledBrowser& browser, bool english);
std::string BuildBrowserSystemContext(bool english);  // the process-wide browser

// "N. URL — title (target_id=ID)" per tab, joined by line feeds.
std::string formatBrowserTabs(const std::vector<browser::BrowserTabInfo>& tabs);
// "[Open tabs]\n" / "【当前标签页】\n" and the tab lines; "" when no tab is open, Chrome
// does not answer, or listing fails (nothing is launched).
std::string browserTabsFooter(browser::ControlledBrowser& browser, bool english, CancelToken* token = nullptr);

struct SwitchTarget {
  std::string targetId;
  std::string note;  // how the tab was chosen, "" for a target id
};
// Exactly one of target_id, index (counted from 1; 0 or less is not given) and
// url_contains (case-insensitive substring of URL or title) picks the tab.
Result<SwitchTarget> resolveSwitchTabTarget(browser::ControlledBrowser& browser, std::string_view targetId, int64_t index,
                                            std::string_view urlContains, CancelToken* token = nullptr);

}  // namespace qmt
