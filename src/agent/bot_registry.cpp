/*
 * Keeps the process-wide map from task id to bot behind one mutex and forwards per-task requests
 * to the bot found there. Lookups copy the shared pointer under the lock and use the bot after
 * releasing it, so a bot stays alive for its caller even if its entry goes meanwhile. An entry
 * whose bot has closed counts as absent. Closing a bot comes back here to remove its entry, so
 * Close has to be called with the lock released.
 */
#include "agent/bot_registry.h"

#include <map>
#include <mutex>

namespace qmt {

namespace {

// Not recursive: code holding it must not call GetBotByID, unregisterBot or a bot's Close, which
// would lock it again.
std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}
// guarded by registryMu()
std::map<std::string, AiBotPtr>& registry() {
  static std::map<std::string, AiBotPtr> bots;
  return bots;
}

// Creates and starts a bot; the caller registers it.
AiBotPtr newBot(const std::string& projectId, const std::string& taskId, std::shared_ptr<IShell> shell,
                int sshIndex, MessageHandler handler, BotPeers peers = {}) {
  auto bot = std::make_shared<AiBot>(projectId, taskId, std::move(shell), sshIndex, peers);
  bot->startThreads(std::move(handler));
  return bot;
}

// The caller holds registryMu(). A closed bot can still be in the map until it is unregistered;
// answering null lets the caller put a new one in its place.
AiBotPtr liveEntry(const std::string& taskId) {
  auto it = registry().find(taskId);
  if (it == registry().end() || it->second->IsClosed()) return nullptr;
  return it->second;
}

}  // namespace

nlohmann::json ToJson(const ShellDescriptor& d) {
  nlohmann::json j{{"project_id", d.ProjectId}, {"task_id", d.TaskId}, {"name", d.Name}, {"type", d.Type}};
  // Only zero is left out; a negative index such as -1 is still written.
  if (d.SshIndex != 0) j["ssh_index"] = d.SshIndex;
  return j;
}

void unregisterBot(const std::string& taskId, const AiBot* bot) {
  std::lock_guard lock(registryMu());
  auto it = registry().find(taskId);
  // The pointer comparison protects a successor: when bot B has replaced A under the same id, A's
  // Close finds B here and leaves it registered.
  if (it != registry().end() && it->second.get() == bot) registry().erase(it);
}

AiBotPtr startBot(const std::string& projectId, const std::string& taskId, std::shared_ptr<IShell> shell,
                  int sshIndex, MessageHandler handler, BotPeers peers) {
  auto bot = newBot(projectId, taskId, std::move(shell), sshIndex, std::move(handler), peers);
  // Swapped out under the lock but closed after it, because Close unregisters through the same
  // mutex. It stays null when the id had no entry.
  AiBotPtr replaced;
  {
    std::lock_guard lock(registryMu());
    auto& slot = registry()[taskId];
    replaced = std::move(slot);
    slot = bot;
  }
  // A replaced bot would otherwise keep its threads and shell running unseen.
  if (replaced) replaced->Close();
  return bot;
}

AiBotPtr EnsureChatBot(const std::string& projectId, const std::string& taskId, MessageHandler handler) {
  std::lock_guard lock(registryMu());
  // An existing bot keeps the handler it was started with; the one passed here is then unused.
  if (auto bot = liveEntry(taskId)) return bot;
  auto bot = newBot(projectId, taskId, nullptr, -1, std::move(handler));
  registry()[taskId] = bot;
  return bot;
}

StartShellResult StartShellBot(const std::string& projectId, const std::string& taskId,
                                 std::shared_ptr<IShell> shell, int sshIndex, MessageHandler handler) {
  std::lock_guard lock(registryMu());
  if (auto bot = liveEntry(taskId)) {
    // The shell is moved in either way, so a caller that must close it on refusal needs its own
    // reference.
    bool attached = bot->AttachShell(std::move(shell), sshIndex);
    return {bot, attached};
  }
  auto bot = newBot(projectId, taskId, std::move(shell), sshIndex, std::move(handler));
  registry()[taskId] = bot;
  return {bot, true};
}

AiBotPtr GetBotByID(const std::string& taskId) {
  std::lock_guard lock(registryMu());
  return liveEntry(taskId);
}

std::optional<ShellDescriptor> GetShellDescriptor(const std::string& taskId) {
  auto bot = GetBotByID(taskId);
  if (!bot) return std::nullopt;
  // One copy serves the null check and the reads below, so both see the same shell.
  auto shell = bot->Shell();
  if (!shell) return std::nullopt;
  return ShellDescriptor{bot->ProjectID, bot->TaskID, shell->GetName(), shell->GetType(), bot->SshIndex()};
}

std::vector<ShellDescriptor> GetShellList() {
  // Copied first so that the shells are queried without holding up the registry. The result
  // follows the map's order, by task id.
  std::vector<std::pair<std::string, AiBotPtr>> bots;
  {
    std::lock_guard lock(registryMu());
    for (const auto& [id, bot] : registry()) bots.emplace_back(id, bot);
  }
  std::vector<ShellDescriptor> out;
  for (const auto& [id, bot] : bots) {
    if (bot->IsClosed()) continue;
    auto shell = bot->Shell();
    if (!shell) continue;
    out.push_back(ShellDescriptor{bot->ProjectID, id, shell->GetName(), shell->GetType(), bot->SshIndex()});
  }
  return out;
}

bool CancelTaskOf(const std::string& taskId) {
  auto bot = GetBotByID(taskId);
  return bot && bot->CancelTask();
}

bool SetAskBeforeRunOf(const std::string& taskId, bool enabled) {
  auto bot = GetBotByID(taskId);
  if (!bot) return false;
  bot->SetAskBeforeRun(enabled);
  return true;
}

Status SubmitApprovalOf(const std::string& taskId, const std::string& approvalId,
                                   const std::string& action, const std::string& note) {
  auto bot = GetBotByID(taskId);
  if (!bot) return Fail(Error(std::string(kNoSessionText), ErrorCode::kNoSession));
  // Parsed before the gate is reached, so an unknown action leaves the pending approval as it was.
  auto parsed = ParseApprovalAction(action);
  if (!parsed) return Fail(parsed.error());
  return bot->SubmitCommandApproval(CommandApprovalResponse{approvalId, *parsed, note});
}

Status SubmitShellStdinOf(const std::string& taskId, const std::string& interactiveId, const std::string& line,
                              bool isPassword) {
  auto bot = GetBotByID(taskId);
  if (!bot) return Fail(Error(std::string(kNoSessionText), ErrorCode::kNoSession));
  return bot->SubmitShellStdin(interactiveId, line, isPassword);
}

void CloseAllBots(std::chrono::milliseconds wait) {
  // A copy is needed because each Close erases its entry from the map.
  std::vector<AiBotPtr> bots;
  {
    std::lock_guard lock(registryMu());
    for (auto& [id, bot] : registry()) bots.push_back(bot);
  }
  // All bots are told to close before the first wait, so they wind down side by side. The limit
  // applies per bot: three that hang with 10 s each take up to 30 s, and a time-out does not stop
  // the loop.
  for (auto& bot : bots) bot->Close();
  for (auto& bot : bots) bot->WaitStopped(wait);
}

}  // namespace qmt
