#pragma once
// System prompts of a task's model calls and the description of the run_command tool.
//
// Every text exists in English and Chinese; the language is read from the live
// configuration when the text is built (English when it begins with "en", Chinese
// otherwise). The *For variants take the language explicitly (tests, and callers
// that already read it).
#include <string>
#include <string_view>

namespace qmt {

// True for a configured language that selects the English texts.
bool IsEnglishLang(std::string_view lang);

// The task-mode / ask-mode system prompt for a project: the base text, then, when the
// project id is non-empty, the working-directory section and the project's
// requirements.
std::string BuildSystemPrompt(const std::string& projectId, const std::string& workDir);
std::string BuildAskSystemPrompt(const std::string& projectId, const std::string& workDir);

// The same with the language and the requirements given (no configuration or
// database read); `hasProject` stands for a non-empty project id.
std::string BuildSystemPromptFor(bool english, bool askMode, bool hasProject, const std::string& requirements,
                                 const std::string& workDir);

// The project's requirements ("" when the project is missing; other database errors
// are printed in red and give "").
std::string getProjectConfig(const std::string& projectId);

// Appends two line feeds, the working-directory header and the section text.
void appendWorkDirSection(std::string& text, const std::string& workDir, bool english);

// The shell execution rules for a kind name in a language.
std::string getShellRules(const std::string& kindName, bool english);

// The run_command description for a shell kind name (exact key); "" when unknown.
std::string BuildShellToolDescription(const std::string& kindName);
std::string BuildShellToolDescriptionFor(const std::string& kindName, bool english);

// The parameter description of run_command's "command".
std::string_view RunCommandParamDescription(bool english);

// The note appended to the ask-mode system text when web search is on.
inline constexpr std::string_view kWebSearchNote =
    "\n\n【联网】已开启平台联网搜索，可回答需要实时公开信息的问题（如新闻、天气）。若无法直接打开用户提供的网页链接，请说明并请用户粘贴正文。";

// The controlled browser's section of the system text: the open tabs given as their
// lines (formatBrowserTabs), or the no-tab wording when `tabLines` is empty.
std::string BrowserSystemSection(bool english, const std::string& tabLines);

}  // namespace qmt
