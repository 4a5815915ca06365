#pragma once
// The process-wide bot registry: task id -> bot, safe from any thread. Look-up-and-
// create runs under the registry lock, so two first requests for one task never both
// create a bot, and a shell offered to a task that already has one is handed back to
// its caller.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/bot.h"

namespace qmt {

// Descriptor of a task's shell for the HTTP API.
struct ShellDescriptor {
  std::string ProjectId;  // "project_id"
  std::string TaskId;     // "task_id"
  std::string Name;       // "name"
  std::string Type;       // "type"
  int SshIndex = 0;       // "ssh_index", omitted when zero
};
nlohmann::json ToJson(const ShellDescriptor& d);

// Creates, starts and registers a bot, replacing (and closing) an entry of that id.
AiBotPtr startBot(const std::string& projectId, const std::string& taskId, std::shared_ptr<IShell> shell,
                  int sshIndex, MessageHandler handler, BotPeers peers = {});
// The registered bot, or a new chat-only bot (atomic per task).
AiBotPtr EnsureChatBot(const std::string& projectId, const std::string& taskId, MessageHandler handler);

struct StartShellResult {
  AiBotPtr bot;
  // False when the task's bot already had a shell: the given shell was not taken and
  // the caller closes it.
  bool attached = false;
};
// Attaches the shell to the registered chat-only bot, or creates a bot with it; both
// under the registry lock, so two connects for one task never both keep a shell.
StartShellResult StartShellBot(const std::string& projectId, const std::string& taskId,
                                 std::shared_ptr<IShell> shell, int sshIndex, MessageHandler handler);

AiBotPtr GetBotByID(const std::string& taskId);
// The task's shell, or none when it has no bot or the bot no shell.
std::optional<ShellDescriptor> GetShellDescriptor(const std::string& taskId);
std::vector<ShellDescriptor> GetShellList();
// Cancels the task's running input; false when there is no bot or it is idle.
bool CancelTaskOf(const std::string& taskId);
bool SetAskBeforeRunOf(const std::string& taskId, bool enabled);
// "会话不存在" without a bot; "未知的审批操作: %s" for an action outside the three.
Status SubmitApprovalOf(const std::string& taskId, const std::string& approvalId,
                                   const std::string& action, const std::string& note);
Status SubmitShellStdinOf(const std::string& taskId, const std::string& interactiveId, const std::string& line,
                              bool isPassword);
// Closes every registered bot and waits for their threads (orderly shutdown, tests).
void CloseAllBots(std::chrono::milliseconds wait = std::chrono::seconds(10));

// Removes the entry of the task when it still is this bot (the bot's Close).
void unregisterBot(const std::string& taskId, const AiBot* bot);

}  // namespace qmt
