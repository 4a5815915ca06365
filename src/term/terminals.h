#pragma once
// The interactive terminals of the tasks: at most one per task, started by kind,
// listed, closed, and attached to browsers (the WebSocket bridge, websocket.h). All of
// a registry's terminals run on its own event loop (terminal_loop.h).
//
// Connect for a task is serialised with every other Connect and Close of that task,
// so two requests at once never leave an orphaned terminal: the later one closes the
// earlier one's. A terminal that ends by itself (its program or remote shell exited) is
// removed and closed; its late notice never touches a newer terminal of the same task.
//
// The registry remembers, per task, the last size a browser asked for and re-applies it
// on every attach, also one row smaller in between, so full-screen programs redraw for
// the newly attached browser.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "term/terminal_backend.h"
#include "term/terminal_loop.h"
#include "term/terminal_session.h"

namespace qmt::term {

// The listing record of a terminal.
struct SessionInfo {
  std::string TaskID;  // "task_id"
  std::string Name;    // "name": display name
  std::string Type;    // "type": the lower-cased kind asked for
  int SSHIndex = 0;    // "ssh_index", omitted when 0
};
nlohmann::json ToJson(const SessionInfo& info);

// The terminal size a browser asked for.
struct TermSize {
  int cols = 0;
  int rows = 0;
};

// What to start for `kind` (trimmed and lower-cased), per the kind rules:
//   "cmd", "powershell", "pwsh", "wsl": the local program cmd.exe, powershell.exe,
//     pwsh.exe, wsl.exe (on Linux found on PATH like any other, or the system's "not
//     found" at start);
//   "ssh": the host at `sshIndex` of the SSH list ("ssh 索引越界" outside it);
//   any other: the first user terminal of that name (the built-in "bash" on Linux):
//     its executable and arguments as an argument vector, its extra environment;
//   else "不支持的 shell 类型: <kind>". An empty kind: "shell 类型不能为空".
// Local programs get 120 x 32, TERM=xterm-256color, the locale rule of the shell
// sessions, and `workDir` as their starting directory unless the kind is "wsl" (which
// gets a typed change of directory instead, as SSH does).
Result<TerminalLaunch> ResolveTerminalLaunch(const std::string& kind, int sshIndex, const std::string& workDir);

// The display name: for "ssh" with a valid index the host's display name; else the
// name of the user terminal of that kind; else the kind itself.
std::string ptyShellName(const std::string& kind, int sshIndex);

// How many terminals may run at once: each is a shell process and a pseudo-terminal,
// so an unbounded number would let requests exhaust the machine.
inline constexpr std::size_t kMaxTerminals = 32;

class TerminalRegistry {
 public:
  using BackendFactory = std::function<Result<std::unique_ptr<TerminalBackend>>(const TerminalLaunch&)>;
  // Tests pass a factory of their own; the program's registry starts real terminals.
  explicit TerminalRegistry(BackendFactory factory = StartTerminalBackend);
  ~TerminalRegistry();  // closes every terminal
  TerminalRegistry(const TerminalRegistry&) = delete;
  TerminalRegistry& operator=(const TerminalRegistry&) = delete;

  // Errors: "task_id 不能为空", the kind errors of ResolveTerminalLaunch, "当前系统不支持
  // ConPTY", "终端数量已达上限（<n>），请先关闭不用的终端" (kBusy: kMaxTerminals run
  // already) and start errors unchanged (nothing registered then). The task's previous
  // terminal is closed first in every case but an empty task id.
  Status Connect(const std::string& taskId, const std::string& kind, int sshIndex, const std::string& workDir);
  std::shared_ptr<TerminalSession> Get(const std::string& taskId) const;
  // Removes and closes the task's terminal; nothing for an unknown task.
  void Close(const std::string& taskId);
  void CloseAll();
  std::vector<SessionInfo> ListSessions() const;
  // The loop the terminals run on (their browsers are served there too).
  LoopExecutor executor() { return loop_.executor(); }
  // Called with the task id after a terminal ended by itself and was removed.
  void SetProcessExitCallback(std::function<void(const std::string&)> callback);

  // Attaches `sink` to the task's terminal (scrollback, then live output) and then
  // re-applies the remembered size. None when the task has no terminal.
  std::shared_ptr<TerminalSession> Attach(const std::string& taskId, std::shared_ptr<OutputSink> sink);
  // A resize asked for by a browser: remembered when both values are at least 2, then
  // applied to `session`.
  void ResizeFromBrowser(const std::string& taskId, TerminalSession& session, int cols, int rows);

 private:
  // The task's turn for Connect and Close, held for the object's life.
  class Turn;
  void setSessionSize(const std::string& taskId, int cols, int rows);
  void resyncSessionSize(const std::string& taskId, TerminalSession& session);
  void endSession(const std::string& taskId, const TerminalSession* session);
  void closeLocked(const std::string& taskId, std::unique_lock<std::mutex>& lock);

  TerminalLoop loop_;  // first: outlives every terminal it runs
  BackendFactory factory_;
  mutable std::mutex mu_;
  std::condition_variable turnFree_;
  struct Entry {
    std::shared_ptr<TerminalSession> session;
    SessionInfo info;
  };
  std::map<std::string, Entry> sessions_;                // guarded by mu_
  std::map<std::string, TermSize> sizes_;                // guarded by mu_
  std::set<std::string> busy_;                           // guarded by mu_: tasks whose turn is taken
  std::function<void(const std::string&)> onExit_;       // guarded by mu_
};

// The program's terminals (the HTTP API and the WebSocket route use it).
TerminalRegistry& Terminals();

}  // namespace qmt::term
