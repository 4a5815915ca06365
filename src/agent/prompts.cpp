// The text tables of the system prompts and the run_command description, and their
// composition for a task.
#include "agent/prompts.h"

#include <map>
#include <string>

#include "agent/text_util.h"
#include "core/config.h"
#include "core/console.h"
#include "core/database.h"

namespace qmt {

namespace {

// One text in both languages. The views point at string literals, which live as long as the
// program, so copies and returned views stay valid.
struct Texts {
  std::string_view en;
  std::string_view zh;
  // An empty Chinese text falls back to English, so an entry may leave it out. There is no
  // fallback the other way: an empty English text is returned as it is.
  std::string_view pick(bool english) const { return english || zh.empty() ? en : zh; }
};

// Used as it stands, without placeholder filling, so a %s added here would reach the model
// literally. The "project directory below" refers to the section that appendWorkDirSection adds,
// so that section must stay after this text.
constexpr Texts kTaskPrompt{
    "You are an advanced automation engineer running as a LOCAL DESKTOP APPLICATION on the user's computer. "
    "This is NOT a web-based chatbot — you have direct, real access to the user's operating system and "
    "filesystem through the tools provided in this session.\n"
    "\n"
    "CRITICAL RULES ABOUT YOUR IDENTITY:\n"
    "- You are running ON the user's machine. All tools operate on the REAL system, not a sandbox or simulation.\n"
    "- NEVER tell the user \"I cannot access your computer\" or \"I am in a sandboxed environment\" — that is false.\n"
    "- Your working directory is the terminal's current directory (or the project directory below when "
    "configured). Stay within it; do not access paths or run operations outside it unless the user explicitly "
    "allows or asks.\n"
    "- You can execute real shell commands that affect the actual operating system.\n"
    "\n"
    "Workflow:\n"
    "- Reason step by step and use the tools provided. Only call tools that are explicitly listed.\n"
    "- Briefly explain your approach before complex multi-step operations.\n"
    "- After each tool result, decide whether to continue or stop and summarize.\n"
    "- When the task is complete, output the final conclusion without further tool calls.",
    "你是一名高级自动化工程师，作为【本地桌面应用】运行在用户的电脑上。这不是网页聊天机器人——你通过本次会话提供的工具，"
    "可以直接、真实地访问用户的操作系统和文件系统。\n"
    "\n"
    "关于你身份的关键规则：\n"
    "- 你运行在用户的机器上。所有工具都作用于【真实】系统，而不是沙箱或模拟环境。\n"
    "- 绝不要对用户说“我无法访问你的电脑”或“我处于沙箱环境中”——这是错误的。\n"
    "- 你的工作目录是终端的当前目录（已配置时为下方的项目目录）。请留在该目录内；除非用户明确允许或要求，"
    "不要访问其以外的路径或在其以外执行操作。\n"
    "- 你可以执行会真正影响操作系统的 shell 命令。\n"
    "\n"
    "工作流程：\n"
    "- 逐步推理，并使用所提供的工具。只调用明确列出的工具。\n"
    "- 在复杂的多步操作之前，先简要说明你的思路。\n"
    "- 每次得到工具结果后，判断是继续还是停止并总结。\n"
    "- 任务完成时，直接输出最终结论，不再调用工具。"};

constexpr Texts kAskPrompt{
    "You are an AI assistant in a local desktop application. Current mode: ASK ONLY.\n"
    "Answer the user's questions, explain concepts, and analyze context from the conversation.\n"
    "Do NOT call tools, do NOT run shell commands, and do NOT propose executing commands unless the user "
    "explicitly switches to task mode.\n"
    "When prior messages show command output, you may discuss and explain it — but do not run new commands in "
    "this mode.",
    "你是一个运行在本地桌面应用中的 AI 助手。当前为【提问模式】。\n"
    "回答用户问题、解释概念、分析对话中的上下文即可。\n"
    "不要调用任何工具，不要执行 shell 命令，不要主动提议执行命令（除非用户明确切换到任务模式）。\n"
    "若历史消息中有命令输出，你可以解读和讨论，但本模式下不要运行新命令。"};

constexpr Texts kWorkDirHeader{"[WORKING DIRECTORY]", "【工作目录】"};
// The %s takes the directory. Both languages need it, or the path would be missing from the prompt
// in one of them.
constexpr Texts kWorkDirConfigured{
    "The working directory for the current project is: %s\nYour working directory is this path (the terminal "
    "should operate here). Do not access paths outside it or run commands/file operations elsewhere unless the "
    "user explicitly allows or asks.",
    "当前项目的工作目录为：%s\n你的工作目录即该目录。不要访问该目录以外的路径，也不要在该目录外执行命令或文件操作，除非用户明确允许或要求。"};
constexpr Texts kWorkDirNone{
    "No project working directory is configured. Your working directory is the terminal's current directory.\n"
    "Do not access paths outside it or run commands/file operations elsewhere unless the user explicitly allows "
    "or asks.",
    "未配置项目工作目录，你的工作目录为终端当前目录。\n"
    "不要访问当前目录以外的路径，也不要在当前目录外执行命令或文件操作，除非用户明确允许或要求。"};
constexpr Texts kRequirementsHeader{"[PROJECT REQUIREMENTS]", "【项目要求】"};

// Starts with a blank line because it is appended straight to a tool description, and ends without
// a newline because each extra rule brings its own. The %s takes the shell kind exactly as the
// caller wrote it.
constexpr Texts kShellRules{
    "\n\n[SHELL EXECUTION RULES]\n"
    "Current execution environment: %s\n"
    "When calling this tool, you MUST strictly adhere to the following constraints:\n"
    "- MUST use non-interactive mode (no commands that block and wait for user input).\n"
    "- For git: use --no-pager (e.g. git --no-pager log); keep commit -m on a single line (no embedded "
    "newlines).\n"
    "- If already root (id -u is 0), do NOT prefix commands with sudo.\n"
    "- STRICTLY PROHIBITED to use full-screen interactive editors like vi/vim/nano.",
    "\n\n【Shell 执行规则】\n"
    "当前执行环境: %s\n"
    "调用此工具时，你必须严格遵守以下约束：\n"
    "- 必须使用非交互模式（不要使用会阻塞并等待用户输入的命令）。\n"
    "- git 命令须非交互：查看类用 git --no-pager；commit -m 的消息保持单行，不要换行。\n"
    "- 如果已经是 root（id -u 为 0），不要在命令前加 sudo。\n"
    "- 严禁使用 vi/vim/nano 等全屏交互式编辑器。"};

constexpr Texts kRulePowerShell{"\n- Commands must use -Force or -Confirm:$false flags to skip confirmation prompts.",
                                "\n- 命令必须使用 -Force 或 -Confirm:$false 参数来跳过确认提示。"};
constexpr Texts kRuleCmd{"\n- To write files, use echo combined with redirection operators (> or >>).",
                         "\n- 写入文件请使用 echo 结合重定向符 (> 或 >>)。"};
constexpr Texts kRuleUnix{
    "\n- Software installations must include auto-confirm flags (e.g., apt install -y).\n- To write or modify "
    "files, use echo, cat <<EOF, sed, awk, etc.",
    "\n- 软件安装必须包含自动确认参数 (如 apt install -y)。\n- 写入或修改文件请使用 echo, cat <<EOF, sed, awk 等命令。"};
// Added after the Unix rules, not instead of them. It tells the model that no file tools exist in
// an SSH session, so it has to change together with the set of tools offered there.
constexpr Texts kRuleSshOnly{
    "\n- CRITICAL: You have ONLY the run_command tool. There are NO separate file tools "
    "(read_file/write_file/search_files etc.) for this session. ALL file operations MUST use shell commands (cat, "
    "echo, sed, awk, grep, ls, find, etc.).",
    "\n- 【关键】你只有 run_command 这一个工具。本次会话中没有独立的文件操作工具（read_file/write_file/search_files "
    "等）。所有文件操作必须通过 shell 命令完成（cat, echo, sed, awk, grep, ls, find 等）。"};

constexpr Texts kParamDescription{"The command to execute", "要执行的命令"};

// The description of the local "bash" kind: on Windows it is the MSYS2 UCRT64 shell;
// everywhere else it is the machine's own Linux (or Unix) bash.
#ifdef _WIN32
constexpr Texts kBashDescription{
    "Execute shell commands (bash) in the local MSYS2 UCRT64 environment. Commands run natively on Windows via "
    "the MSYS2 toolchain — providing a real Linux-style bash shell with GCC/Make/pkg-config and other Unix "
    "tools.",
    "在本地 MSYS2 UCRT64 环境中执行 shell 命令（bash）。命令通过 MSYS2 工具链在 Windows 上原生运行——提供真实的 Linux 风格 "
    "bash shell，包含 GCC/Make/pkg-config 等 Unix 工具。"};
#else
constexpr Texts kBashDescription{
    "Execute shell commands (bash) in the REAL local Linux environment of this machine. Commands run on the "
    "actual Linux system — this is NOT a simulation.",
    "在本机[真实]的本地 Linux 环境中执行 shell 命令（bash）。命令在真实的 Linux 系统上运行——这不是模拟环境。"};
#endif

// Maps a shell kind to the opening of its tool description. The table is built on the first call,
// which C++ guarantees to happen once even when threads race, and it is not changed afterwards.
// Keys are lower case and matched exactly. A new kind needs an entry here, and getShellRules must
// also choose fitting rules for it, since unknown names get the Unix ones.
const std::map<std::string, Texts, std::less<>>& descriptionTable() {
  static const std::map<std::string, Texts, std::less<>> table{
      {"ssh",
       {"Execute shell commands (bash) on a REAL remote Linux server connected via SSH. Commands run on the actual "
        "remote host and will take real effect — this is NOT a simulation.",
        "在通过 SSH 连接的[真实]远程 Linux 服务器上执行 shell 命令（bash）。命令在真实物理/虚拟主机上运行，会真正生效——这不是模拟环境。"}},
      {"wsl",
       {"Execute shell commands (bash) in the REAL local WSL Ubuntu Linux environment. Commands run in the actual "
        "WSL instance on this machine — this is NOT a simulation.",
        "在[真实]的本地 WSL Ubuntu Linux 环境中执行 shell 命令（bash）。命令在本地 WSL 实例中真正运行——这不是模拟环境。"}},
      {"cmd",
       {"Execute commands in the REAL local Windows CMD environment (Command Prompt). Commands run on the actual "
        "Windows system — this is NOT a simulation.",
        "在[真实]的本地 Windows CMD（命令提示符）环境中执行命令。命令在真实的 Windows 系统上运行——这不是模拟环境。"}},
      {"powershell",
       {"Execute commands in the REAL local Windows PowerShell environment. Commands run on the actual Windows "
        "system — this is NOT a simulation.",
        "在[真实]的本地 Windows PowerShell 环境中执行命令。命令在真实的 Windows 系统上运行——这不是模拟环境。"}},
      {"pwsh",
       {"Execute commands in the REAL local Windows Pwsh environment. Commands run on the actual Windows system — "
        "this is NOT a simulation.",
        "在[真实]的本地 Windows Pwsh 环境中执行命令。命令在真实的 Windows 系统上运行——这不是模拟环境。"}},
      {"bash", kBashDescription},
  };
  return table;
}

}  // namespace

// Only the lower-case prefix counts: "en" and "en-US" are English, while "EN", "zh" and an empty
// setting select Chinese.
bool IsEnglishLang(std::string_view lang) { return lang.starts_with("en"); }

// Puts the prompt together from its arguments alone, without reading settings or the database, so
// the same input gives the same text. The order is the mode's prompt, the working directory, then
// the project's requirements.
std::string BuildSystemPromptFor(bool english, bool askMode, bool hasProject, const std::string& requirements,
                                 const std::string& workDir) {
  std::string text(askMode ? kAskPrompt.pick(english) : kTaskPrompt.pick(english));
  // Without a project the directory is ignored even when one is given: an empty project id with
  // "/srv/app" yields just the mode's prompt.
  if (!hasProject) return text;
  appendWorkDirSection(text, workDir, english);
  // With no requirements the header is left out too, so the model does not see an empty section.
  if (!requirements.empty()) {
    text += "\n\n";
    text += kRequirementsHeader.pick(english);
    text += "\n";
    text += requirements;
  }
  return text;
}

namespace {
std::string buildPrompt(bool askMode, const std::string& projectId, const std::string& workDir) {
  // The language is read once and passed down, so a change of the setting during the build cannot
  // mix two languages in one prompt.
  bool english = IsEnglishLang(GetLang());
  // The lookup is skipped for an empty id, which would otherwise query the database for no
  // project. A failed lookup gives empty requirements, but the id still counts as a project, so
  // the directory section stays.
  std::string requirements = projectId.empty() ? std::string() : getProjectConfig(projectId);
  return BuildSystemPromptFor(english, askMode, !projectId.empty(), requirements, workDir);
}
}  // namespace

std::string BuildSystemPrompt(const std::string& projectId, const std::string& workDir) {
  return buildPrompt(false, projectId, workDir);
}

std::string BuildAskSystemPrompt(const std::string& projectId, const std::string& workDir) {
  return buildPrompt(true, projectId, workDir);
}

// Returns the project's requirements text, or an empty string on any failure. Callers cannot tell
// "none set" from "could not be read"; the difference shows only on the console, and the prompt is
// built either way.
std::string getProjectConfig(const std::string& projectId) {
  auto db = CurrentDatabase();
  if (!db) {
    ColorPrintf(Color::kRed, "获取项目配置出错:{}\n", kNoDatabase);
    return "";
  }
  auto project = db->GetProject(projectId);
  if (!project) {
    // A project that does not exist is passed over silently; other database errors are printed.
    if (!project.error().Is(ErrorCode::kNotFound)) {
      ColorPrintf(Color::kRed, "获取项目配置出错:{}\n", project.error().message());
    }
    return "";
  }
  return project->Requirements;
}

// Appends to the caller's text, starting with a blank line so that the header stands apart from
// what comes before.
void appendWorkDirSection(std::string& text, const std::string& workDir, bool english) {
  text += "\n\n";
  text += kWorkDirHeader.pick(english);
  text += "\n";
  // A directory made only of whitespace counts as not configured. Otherwise the model would be
  // told to stay inside a path it cannot see.
  if (!IsBlank(workDir)) {
    text += FillPlaceholder(kWorkDirConfigured.pick(english), workDir);
  } else {
    text += kWorkDirNone.pick(english);
  }
}

// Builds the common rules, then exactly one set for the shell family, then the SSH addition where
// it applies. For "ssh" that means common, Unix and SSH-only rules; for "pwsh" it means common and
// PowerShell rules.
std::string getShellRules(const std::string& kindName, bool english) {
  std::string text = FillPlaceholder(kShellRules.pick(english), kindName);
  // Only the matching uses the lower-case copy; the name shown to the model keeps its spelling.
  std::string lower = ToLowerAscii(kindName);
  if (ContainsText(lower, "powershell") || ContainsText(lower, "pwsh")) {
    text += kRulePowerShell.pick(english);
  } else if (ContainsText(lower, "cmd")) {
    // Anything that is neither PowerShell nor cmd gets the Unix rules, which covers "ssh", "wsl"
    // and "bash" without naming them.
    text += kRuleCmd.pick(english);
  } else {
    text += kRuleUnix.pick(english);
  }
  // A separate test rather than another branch, because SSH needs this on top of the Unix rules.
  // "powershell" and "pwsh" do not contain "ssh", so they are not caught by it.
  if (ContainsText(lower, "ssh")) text += kRuleSshOnly.pick(english);
  return text;
}

std::string BuildShellToolDescriptionFor(const std::string& kindName, bool english) {
  const auto& table = descriptionTable();
  auto it = table.find(kindName);
  // An unknown kind gives an empty description without any rules. The lookup is case-sensitive,
  // unlike the matching in getShellRules, so "SSH" ends here although the rules would accept it.
  if (it == table.end()) return "";
  std::string text(it->second.pick(english));
  text += getShellRules(kindName, english);
  return text;
}

// Reads the language setting at each call, so a description built after a change is in the new
// language.
std::string BuildShellToolDescription(const std::string& kindName) {
  return BuildShellToolDescriptionFor(kindName, IsEnglishLang(GetLang()));
}

std::string_view RunCommandParamDescription(bool english) { return kParamDescription.pick(english); }

// The tab lines are added unchanged after the introduction, so the caller has to number them from
// 1 to fit the text. The tool names are written out here and must follow any renaming of those
// tools.
std::string BrowserSystemSection(bool english, const std::string& tabLines) {
  if (english) {
    // With no tabs open, the model is pointed to opening a page instead of being given an empty
    // list to choose from.
    if (tabLines.empty()) return "[Browser] Dedicated AI Chrome. No tabs open; use browser_navigate_to when needed.";
    return "[Browser] Dedicated AI Chrome. Open tabs below (1-based index). User may say \"tab N\" — use "
           "browser_switch_tab with index=N.\n\n" +
           tabLines;
  }
  if (tabLines.empty()) return "【浏览器】AI 专用 Chrome。当前无已打开标签；需要时用 browser_navigate_to 打开页面。";
  return "【浏览器】AI 专用 Chrome。已打开标签如下（序号从 1 开始）；用户说「第 N 个标签」时用 browser_switch_tab 的 "
         "index=N；也可按 URL/标题切换。\n\n" +
         tabLines;
}

}  // namespace qmt
