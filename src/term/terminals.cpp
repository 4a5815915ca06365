/*
 * Turns a request for a shell into a launch description, starts it through the factory and keeps
 * the resulting session under its task id, where browsers attach and resize. One mutex, mu_,
 * guards the maps but is released around slow work such as starting and closing; the per-task turn
 * recorded in busy_ keeps Connect and Close of one task apart during those gaps. A session leaves
 * the map before it is closed, so a late end notice finds nothing, or a newer session that it
 * leaves alone.
 */
#include "term/terminals.h"

#include <utility>

#include <fmt/format.h>

#include "core/config.h"
#include "core/text.h"
#include "platform/pty.h"
#include "shell/command_prep.h"
#include "shell/kinds.h"
#include "shell/shell.h"

namespace qmt::term {
namespace {

constexpr int kStartColumns = 120;
constexpr int kStartRows = 32;
// A shell that takes its first input as a change of directory gets it this long after
// its start, once it reads its terminal.
constexpr std::chrono::milliseconds kCdDelay{150};

// The kinds whose start directory is reached by a typed change of directory.
bool cdTyped(std::string_view kind) { return kind == kShellWSL || kind == kShellSSH; }

}  // namespace

nlohmann::json ToJson(const SessionInfo& info) {
  nlohmann::json j{{"task_id", info.TaskID}, {"name", info.Name}, {"type", info.Type}};
  // Index 0 is left out although it is a valid SSH host, while the -1 of a local terminal is
  // written; a reader has to take a missing field as 0.
  if (info.SSHIndex != 0) j["ssh_index"] = info.SSHIndex;
  return j;
}

// The fixed kinds are tested before the user terminals, so a user terminal named "cmd" is not
// reached by that name.
Result<TerminalLaunch> ResolveTerminalLaunch(const std::string& kindText, int sshIndex, const std::string& workDir) {
  const std::string kind = ToLowerAscii(TrimSpaceView(kindText));
  if (kind.empty()) return Fail("shell 类型不能为空");
  TerminalLaunch launch;
  launch.kind = kind;
  launch.columns = kStartColumns;
  launch.rows = kStartRows;
  if (kind == kShellSSH) {
    auto host = GetSSHHost(sshIndex);
    if (sshIndex < 0 || !host) return Fail("ssh 索引越界");
    launch.ssh = std::move(*host);
    // An SSH launch carries no argv, environment or workDir; Connect types the change of directory
    // instead.
    return launch;
  }
  std::vector<std::string> extraEnv;
  if (kind == kShellCmd) launch.argv = {"cmd.exe"};
  else if (kind == kShellPowerShell) launch.argv = {"powershell.exe"};
  else if (kind == kShellPwsh) launch.argv = {"pwsh.exe"};
  else if (kind == kShellWSL) launch.argv = {"wsl.exe"};
  else if (auto terminal = ResolveUserTerminal(kind)) {
    // Arguments stay separate elements, so one such as "two words" reaches the program whole, with
    // no quoting.
    launch.argv = {terminal->executable};
    launch.argv.insert(launch.argv.end(), terminal->args.begin(), terminal->args.end());
    extraEnv = terminal->extraEnv;
  } else {
    return Fail("不支持的 shell 类型: " + kind);
  }
  // The terminal's own entries come last, so a configured TERM wins.
  extraEnv.insert(extraEnv.begin(), "TERM=xterm-256color");
  launch.env = ChildEnvironment(extraEnv);
  std::string dir = TrimSpace(workDir);
  if (!cdTyped(kind)) launch.workDir = dir;
  return launch;
}

// An SSH index outside the list falls through to the later lookups: "ssh" with index 5 and one
// host gives "ssh" unless a user terminal has that name.
std::string ptyShellName(const std::string& kind, int sshIndex) {
  if (kind == kShellSSH) {
    if (auto host = GetSSHHost(sshIndex); host && sshIndex >= 0) return GetName(*host);
  }
  if (auto terminal = ResolveUserTerminal(kind)) return terminal->name;
  return kind;
}

// ---- TerminalRegistry ----

class TerminalRegistry::Turn {
 public:
  // Waiting releases mu_, so a task queued for its turn does not hold up other tasks.
  Turn(TerminalRegistry& r, const std::string& taskId) : r_(r), taskId_(taskId), lock_(r.mu_) {
    r_.turnFree_.wait(lock_, [&] { return !r_.busy_.contains(taskId_); });
    r_.busy_.insert(taskId_);
  }
  ~Turn() {
    // Connect can return with the lock released, and busy_ may only change under it.
    if (!lock_.owns_lock()) lock_.lock();
    r_.busy_.erase(taskId_);
    lock_.unlock();
    // Waiters for different tasks share this condition variable; waking just one could pick a task
    // that is still busy and leave the right one asleep.
    r_.turnFree_.notify_all();
  }
  // The registry's lock, held by the turn except while it is released on purpose.
  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  TerminalRegistry& r_;
  // A reference: the caller's string must outlive the turn.
  const std::string& taskId_;
  std::unique_lock<std::mutex> lock_;
};

TerminalRegistry::TerminalRegistry(BackendFactory factory) : factory_(std::move(factory)) {}

TerminalRegistry::~TerminalRegistry() { CloseAll(); }

// Entered and left with the lock held, but it is released in between, so iterators and counts
// taken before the call are stale after it.
void TerminalRegistry::closeLocked(const std::string& taskId, std::unique_lock<std::mutex>& lock) {
  auto it = sessions_.find(taskId);
  if (it == sessions_.end()) return;
  std::shared_ptr<TerminalSession> session = std::move(it->second.session);
  sessions_.erase(it);
  sizes_.erase(taskId);
  // Closing ends the far end, which a program that ignores the hang-up holds up for a
  // second: not under mu_.
  lock.unlock();
  session->Close();
  lock.lock();
}

Status TerminalRegistry::Connect(const std::string& taskId, const std::string& kindText, int sshIndex,
                                 const std::string& workDir) {
  if (taskId.empty()) return Fail("task_id 不能为空");
  const auto full = [] {
    return Fail(Error::Busy(fmt::format("终端数量已达上限（{}），请先关闭不用的终端", kMaxTerminals)));
  };
  Turn turn(*this, taskId);
  closeLocked(taskId, turn.lock());
  // Checked after the task's own terminal is gone: at 32 of 32, replacing one leaves 31 and
  // passes.
  if (sessions_.size() >= kMaxTerminals) return full();
  // Only mu_ is given up; the task stays in busy_, so its other connects and closes keep waiting
  // while this one starts.
  turn.lock().unlock();

  auto launch = ResolveTerminalLaunch(kindText, sshIndex, workDir);
  if (!launch) return std::unexpected(launch.error());
  if (!launch->ssh && !platform::IsConPtyAvailable()) return Fail("当前系统不支持 ConPTY");
  auto backend = factory_(*launch);
  if (!backend) return std::unexpected(backend.error());

  // The end callback outlives this call, so it captures a copy of the id.
  std::string id = taskId;
  auto session = TerminalSession::Start(loop_.executor(), std::move(*backend),
                                        [this, id](TerminalSession& s) { endSession(id, &s); });
  std::string dir = TrimSpace(workDir);
  if (!dir.empty() && cdTyped(launch->kind)) session->TypeAfter(kCdDelay, CdCommand(dir, launch->kind) + "\r\n");

  SessionInfo info{taskId, ptyShellName(launch->kind, sshIndex), launch->kind, sshIndex};
  turn.lock().lock();
  // Other tasks may have connected meanwhile: the bound holds at registration too.
  if (sessions_.size() >= kMaxTerminals) {
    // With 31 registered, two tasks can both pass the first check; the second to get here finds 32
    // and closes its own new terminal.
    turn.lock().unlock();
    session->Close();
    return full();
  }
  sessions_[taskId] = Entry{session, std::move(info)};
  // A terminal that ended before it was registered found nothing to remove; it goes
  // now, as its exit notice would have done.
  if (session->ended()) {
    // mu_ is held from registration until the entry is erased, so an end notice arriving now finds
    // no entry and the exit callback runs once. Connect still reports success.
    closeLocked(taskId, turn.lock());
    auto onExit = onExit_;
    turn.lock().unlock();
    if (onExit) onExit(taskId);
  }
  return {};
}

std::shared_ptr<TerminalSession> TerminalRegistry::Get(const std::string& taskId) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(taskId);
  return it == sessions_.end() ? nullptr : it->second.session;
}

void TerminalRegistry::Close(const std::string& taskId) {
  Turn turn(*this, taskId);
  closeLocked(taskId, turn.lock());
}

void TerminalRegistry::CloseAll() {
  std::vector<std::string> ids;
  {
    // The ids are copied first because Close locks mu_ itself and erases from the map.
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : sessions_) ids.push_back(id);
  }
  for (const auto& id : ids) Close(id);
}

std::vector<SessionInfo> TerminalRegistry::ListSessions() const {
  std::lock_guard lock(mu_);
  std::vector<SessionInfo> out;
  for (const auto& [id, e] : sessions_) out.push_back(e.info);
  return out;
}

void TerminalRegistry::SetProcessExitCallback(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(mu_);
  onExit_ = std::move(callback);
}

void TerminalRegistry::endSession(const std::string& taskId, const TerminalSession* session) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(taskId);
  // Compares the session, not just the id: a notice from a replaced terminal must not remove its
  // successor.
  if (it == sessions_.end() || it->second.session.get() != session) return;
  closeLocked(taskId, lock);
  auto onExit = onExit_;
  lock.unlock();
  if (onExit) onExit(taskId);
}

std::shared_ptr<TerminalSession> TerminalRegistry::Attach(const std::string& taskId,
                                                         std::shared_ptr<OutputSink> sink) {
  auto session = Get(taskId);
  if (!session) return nullptr;
  session->Attach(std::move(sink));
  // After the sink is attached, so that the redraw the resize provokes reaches the new browser.
  resyncSessionSize(taskId, *session);
  return session;
}

void TerminalRegistry::ResizeFromBrowser(const std::string& taskId, TerminalSession& session, int cols, int rows) {
  setSessionSize(taskId, cols, rows);
  (void)session.Resize(cols, rows);
}

void TerminalRegistry::setSessionSize(const std::string& taskId, int cols, int rows) {
  // A size such as 1x1 leaves the remembered one as it was, though ResizeFromBrowser still passes
  // it to the session.
  if (cols < 2 || rows < 2) return;
  std::lock_guard lock(mu_);
  // Only a task that still has its terminal keeps a size.
  if (sessions_.contains(taskId)) sizes_[taskId] = TermSize{cols, rows};
}

void TerminalRegistry::resyncSessionSize(const std::string& taskId, TerminalSession& session) {
  TermSize size;
  {
    std::lock_guard lock(mu_);
    auto it = sizes_.find(taskId);
    if (it == sizes_.end()) return;
    size = it->second;
  }
  (void)session.Resize(size.cols, size.rows);
  // A pseudo-terminal set to the size it already has may signal nothing to its program, hence the
  // detour: 100x30 goes 30, 29, 30 rows. At four rows or fewer the size is just applied twice.
  if (size.rows > 4) (void)session.Resize(size.cols, size.rows - 1);
  (void)session.Resize(size.cols, size.rows);
}

TerminalRegistry& Terminals() {
  // Built on first use; its destruction at program exit closes the terminals still registered.
  static TerminalRegistry registry;
  return registry;
}

}  // namespace qmt::term
