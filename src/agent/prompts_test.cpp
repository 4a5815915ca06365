/*
 * Pins the wording and rules behind what the model is told and what a task records. The prompt and
 * shell description cases pass the language explicitly, so they depend on no live configuration,
 * and they check starts, ends and section headers rather than whole texts. The remaining cases
 * cover the tool list and its order, the transcript noise filter, the texts built after a refusal
 * or an approval, and the step limit. A deliberate change of wording in those texts has to be made
 * here as well.
 */
#include "agent/prompts.h"

#include <gtest/gtest.h>

#include "agent/agent_run.h"
#include "agent/approval.h"
#include "agent/record_path.h"
#include "agent/tools/run_command.h"
#include "agent/tools.h"
#include "agent/tools/browser_tools.h"

namespace qmt {
namespace {

bool endsWith(const std::string& s, std::string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }

// The start of the code decides, so "en-US" counts as English, while an empty code and an unlisted
// one such as "fr" both fall to Chinese.
TEST(Prompts, LanguageSwitch) {
  EXPECT_TRUE(IsEnglishLang("en"));
  EXPECT_TRUE(IsEnglishLang("en-US"));
  EXPECT_FALSE(IsEnglishLang(""));
  EXPECT_FALSE(IsEnglishLang("zh"));
  EXPECT_FALSE(IsEnglishLang("fr"));
}

// Covers the three shapes of the prompt: no project, a project with a folder and requirements, and
// a project with neither.
TEST(Prompts, ComposedSections) {
  // No project: the base text alone.
  std::string bare = BuildSystemPromptFor(true, false, false, "reqs", "/w");
  // Start and end are both checked, so the "reqs" and "/w" passed in without a project must not be
  // appended after the base text.
  EXPECT_TRUE(bare.starts_with("You are an advanced automation engineer"));
  EXPECT_TRUE(endsWith(bare, "output the final conclusion without further tool calls."));

  std::string full = BuildSystemPromptFor(true, false, true, "Use tabs.", "/srv/app");
  EXPECT_NE(full.find("\n\n[WORKING DIRECTORY]\nThe working directory for the current project is: /srv/app\n"),
            std::string::npos);
  EXPECT_TRUE(endsWith(full, "\n\n[PROJECT REQUIREMENTS]\nUse tabs."));

  // Three spaces count as no folder, and empty requirements add no header: the text has to end
  // with the working-directory section.
  std::string blankDir = BuildSystemPromptFor(false, true, true, "", "   ");
  EXPECT_TRUE(blankDir.starts_with("你是一个运行在本地桌面应用中的 AI 助手。当前为【提问模式】。"));
  EXPECT_TRUE(endsWith(blankDir, "【工作目录】\n未配置项目工作目录，你的工作目录为终端当前目录。\n"
                                 "不要访问当前目录以外的路径，也不要在当前目录外执行命令或文件操作，除非用户明确允许或要求。"));
}

// Kinds may share an ending, as pwsh and powershell do, so the loop also looks for the line that
// carries the kind's own name.
TEST(Prompts, ShellDescriptionsByKind) {
  struct Case {
    std::string kind;
    std::string_view endsWithText;
  } cases[] = {
      {"cmd", "\n- To write files, use echo combined with redirection operators (> or >>)."},
      {"pwsh", "\n- Commands must use -Force or -Confirm:$false flags to skip confirmation prompts."},
      {"powershell", "\n- Commands must use -Force or -Confirm:$false flags to skip confirmation prompts."},
      {"wsl", "use echo, cat <<EOF, sed, awk, etc."},
      {"bash", "use echo, cat <<EOF, sed, awk, etc."},
      {"ssh", "ALL file operations MUST use shell commands (cat, echo, sed, awk, grep, ls, find, etc.)."},
  };
  for (const auto& c : cases) {
    std::string d = BuildShellToolDescriptionFor(c.kind, true);
    EXPECT_TRUE(endsWith(d, c.endsWithText)) << c.kind << ": " << d;
    EXPECT_NE(d.find("\n\n[SHELL EXECUTION RULES]\nCurrent execution environment: " + c.kind + "\n"),
              std::string::npos)
        << c.kind;
  }
  // An unknown kind gives an empty description instead of a default one.
  EXPECT_EQ(BuildShellToolDescriptionFor("zsh", true), "");
  EXPECT_EQ(BuildShellToolDescriptionFor("SSH", true), "");  // exact key
}

// Holds for both languages, and only outside Windows; there the body is compiled out and the case
// passes empty.
TEST(Prompts, LinuxBashIsTheLocalLinuxShell) {
#ifndef _WIN32
  for (bool english : {true, false}) {
    std::string d = BuildShellToolDescriptionFor("bash", english);
    EXPECT_EQ(d.find("MSYS2"), std::string::npos) << d;
    EXPECT_NE(d.find("Linux"), std::string::npos) << d;
  }
#endif
}

// The order is part of the contract: run_command first, then the other built-in tools, then the
// browser tools.
TEST(ToolCatalog, RunCommandFirstNoFileToolsOverSshBrowserToolsLastEmptyForUnknownKinds) {
  auto names = [](const std::vector<nlohmann::json>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t["function"]["name"]);
    return out;
  };
  // The browser tools follow when Chrome is found (the set-up script installs chromium).
  const auto browserTools = BrowserToolEntries(true);
  auto tools = BuildToolCatalog("bash", true);
  // An assertion, not an expectation: the slices below use begin() + 8 and would run past the end
  // of a shorter list.
  ASSERT_EQ(tools.size(), 8u + browserTools.size());
  EXPECT_EQ(names(std::vector<nlohmann::json>(tools.begin(), tools.begin() + 8)),
            (std::vector<std::string>{"run_command", "calculate", "read_file", "write_file", "summarize_file",
                                      "search_files", "edit_file_by_replace", "list_dir"}));
  // Compares the whole JSON entries, not just the names; both sides are built in English.
  EXPECT_EQ(std::vector<nlohmann::json>(tools.begin() + 8, tools.end()), browserTools);
  auto ssh = BuildToolCatalog("ssh", false);
  // Over ssh two built-in tools remain. Only the count of browser tools is compared, because this
  // catalog is Chinese and browserTools is English.
  ASSERT_EQ(ssh.size(), 2u + browserTools.size());
  EXPECT_EQ(names(std::vector<nlohmann::json>(ssh.begin(), ssh.begin() + 2)),
            (std::vector<std::string>{"run_command", "calculate"}));
  EXPECT_EQ(BuildToolCatalog("cmd", false).size(), 8u + browserTools.size());
  const auto& f = tools[0]["function"];
  EXPECT_EQ(tools[0]["type"], "function");
  EXPECT_EQ(f["name"], "run_command");
  EXPECT_EQ(f["parameters"]["required"], nlohmann::json::array({"command"}));
  EXPECT_EQ(f["parameters"]["properties"]["command"]["description"], "The command to execute");
  EXPECT_EQ(BuildToolCatalog("bash", false)[0]["function"]["parameters"]["properties"]["command"]["description"],
            "要执行的命令");
  EXPECT_TRUE(BuildToolCatalog("fish", true).empty());
}

// Only the command line of a transcript decides: a marker in the output below it, a different
// prefix or an empty command leaves the record in place.
TEST(RecordPath, NoiseFilter) {
  struct Case {
    const char* content;
    bool noise;
  } cases[] = {
      {"", true},
      {"  \n ", true},
      {"【命令】export PAGER=cat GIT_PAGER=cat\n\n【结束】退出码: 0", true},
      {"  【命令】export COLUMNS=220 LINES=50", true},
      {"【命令】ls\n\nPAGER=cat appears only in the output", false},
      {"[Command]: export PAGER=cat", false},
      {"【命令】", false},
      {"hello", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNoiseCommandTranscript(c.content), c.noise) << c.content;
  // value_or turns a missing command into a readable mismatch instead of reading an empty
  // optional.
  EXPECT_EQ(extractTranscriptCommand("【命令】 git log \nrest").value_or("<none>"), "git log");
  EXPECT_FALSE(isShellSetupCommand("   "));
}

// The user's words are trimmed before they are inserted, and a blank note drops its line
// altogether, as the terminate and reject cases show.
TEST(ToolTexts, DeniedTerminateAndApprovalNote) {
  EXPECT_EQ(buildDeniedToolContent("rm -rf x", "  use trash  "),
            "[USER_DENIED]\n用户拒绝执行以下命令，命令未运行。\n命令: rm -rf x\n用户说明: use trash\n"
            "请根据用户说明调整方案，勿重复执行相同命令。");
  EXPECT_EQ(buildSoftTerminateToolContent("make", ""),
            "[USER_SOFT_TERMINATE]\n用户已终止当前任务执行（软性终止），以下命令未运行。\n命令: make\n"
            "请勿再调用 run_command；请根据已有信息做简短总结并结束。");
  EXPECT_EQ(formatApprovalUserNote(ApprovalAction::kApprove, "ls", " ok "), "【命令确认-批准】\n命令: ls\n补充说明: ok");
  EXPECT_EQ(formatApprovalUserNote(ApprovalAction::kTerminate, "ls", " "), "【命令确认-终止】\n命令: ls");
  EXPECT_EQ(formatApprovalUserNote(ApprovalAction::kReject, "ls", ""), "【命令确认-拒绝】\n命令: ls");
  // Only the three actions reach the gate; any other text is refused by name.
  EXPECT_EQ(ParseApprovalAction("approved").error().message(), "未知的审批操作: approved");
  EXPECT_EQ(*ParseApprovalAction("terminate"), ApprovalAction::kTerminate);
}

// A positive first value wins (37 over 5), zero falls back to the second value, zero for both
// gives 100, and -1 gives 10000.
TEST(StepLimit, Values) {
  EXPECT_EQ(effectiveStepLimit(-1, 0), 10000);
  EXPECT_EQ(effectiveStepLimit(1, 0), 1);
  EXPECT_EQ(effectiveStepLimit(37, 5), 37);
  EXPECT_EQ(effectiveStepLimit(0, 5), 5);
  EXPECT_EQ(effectiveStepLimit(0, 0), 100);
}

}  // namespace
}  // namespace qmt
