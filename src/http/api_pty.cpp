// The interactive terminal API: connecting, closing and listing a task's terminal
// (the terminal itself is served over the WebSocket route of terminal_ws.cpp), and
// opening the task's shell in the external terminal.
#include <climits>

#include "agent/bot.h"
#include "agent/bot_registry.h"
#include "core/config.h"
#include "core/console.h"
#include "core/database.h"
#include "core/records.h"
#include "core/text.h"
#include "http/router.h"
#include "http/routes.h"
#include "term/terminals.h"
#include "term/wezterm.h"

namespace qmt::http {
namespace {

// An index beyond the range of int is no index of the host list.
int sshIndexOf(int64_t requested) {
  return requested < INT_MIN || requested > INT_MAX ? -1 : static_cast<int>(requested);
}

// The listing record answered by pty/connect: the SSH index as asked for "ssh", -1
// for every other kind (omitted when 0).
json ptyShellMeta(const std::string& taskId, const std::string& type, int sshIndex) {
  std::string t = ToLowerAscii(TrimSpaceView(type));
  std::string name;
  int index = -1;
  if (t == "ssh") {
    name = "ssh";
    if (auto host = GetSSHHost(sshIndex); host && sshIndex >= 0) name = GetName(*host);
    index = sshIndex;
  } else {
    auto terminal = GetUserTerminal(t);
    name = terminal ? terminal->name : t;
  }
  json meta{{"task_id", taskId}, {"name", name}, {"type", t}};
  if (index != 0) meta["ssh_index"] = index;
  return meta;
}

// The directory is remembered for the kind (and host) whatever becomes of the connect.
void saveShellWorkDir(const std::string& type, int sshIndex, const std::string& dir) {
  std::string key = ToLowerAscii(TrimSpaceView(type));
  if (auto st = SetShellWorkDir(key, key == "ssh" ? sshIndex : -1, dir); !st) {
    ColorPrintf(Color::kRed, "保存 shell 工作目录失败: {}\n", st.error().message());
  }
}

Response apiShellPtyConnect(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes},
                             {"shell", FieldType::Object, Required::Yes},
                             {"work_dir", FieldType::String}});
  if (!body) return Response::Error(body.error());
  auto shellType = ShellTypeFromJson(nlohmann::ordered_json::parse((*body)["shell"].dump()));
  if (!shellType) return Response::Error("参数错误: " + shellType.error().message(), ErrorCode::kInvalid);
  std::string taskId = GetString(*body, "task_id");
  // A terminal is a shell process: only a task the user has gets one.
  auto db = CurrentDatabase();
  if (!db) return Response::Error("任务不存在", ErrorCode::kNotFound);
  if (auto task = db->GetTask(taskId); !task) {
    if (task.error().Is(ErrorCode::kNotFound)) return Response::Error("任务不存在", ErrorCode::kNotFound);
    return Response::Error(task.error());
  }
  int sshIndex = sshIndexOf(shellType->SSHIndex);
  std::string dir = TrimSpace(GetString(*body, "work_dir"));

  saveShellWorkDir(shellType->Type, sshIndex, dir);
  if (auto st = term::Terminals().Connect(taskId, shellType->Type, sshIndex, dir); !st) {
    std::string text = "PTY 连接失败: " + st.error().message();
    ColorPrintf(Color::kRed, "{}\n", text);
    return Response::Error(text);
  }
  return Response::Json({{"ok", true}, {"shell", ptyShellMeta(taskId, shellType->Type, sshIndex)}});
}

Response apiShellPtyClose(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes}});
  if (!body) return Response::Error(body.error());
  term::Terminals().Close(GetString(*body, "task_id"));
  return Response::Json({{"ok", true}});
}

Response apiShellPtyList(Request&) {
  json list = json::array();
  for (const auto& info : term::Terminals().ListSessions()) list.push_back(term::ToJson(info));
  return Response::Json({{"pty_list", list}});
}

// The remembered directory of the task's shell kind (and host), when it has a shell.
std::string resolveWezTermWorkDir(const AiBotPtr& bot) {
  if (!bot) return "";
  auto shell = bot->Shell();
  if (!shell) return "";
  return GetShellWorkDir(shell->GetType(), bot->SshIndex());
}

Response apiShellWezterm(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes}});
  if (!body) return Response::Error(body.error());
  AiBotPtr bot = GetBotByID(GetString(*body, "task_id"));
  std::shared_ptr<IShell> shell = bot ? bot->Shell() : nullptr;
  auto st = term::OpenWezTerm(shell.get(), bot ? bot->SshIndex() : 0, resolveWezTermWorkDir(bot));
  if (!st) {
    if (st.error().Is(ErrorCode::kWezTermNotInstalled)) {
      return Response::Json({{"code", std::string(ErrorCodeName(ErrorCode::kWezTermNotInstalled))}, {"wezterm_installed", false}});
    }
    return Response::Error(st.error());
  }
  return Response::Json({{"ok", true}});
}

}  // namespace

void RegisterPtyRoutes(Router& r) {
  r.Handle("POST", "/api/shell/pty/connect", apiShellPtyConnect);
  r.Handle("POST", "/api/shell/pty/close", apiShellPtyClose);
  r.Handle("GET", "/api/shell/pty/list", apiShellPtyList);
  r.Handle("POST", "/api/shell/wezterm", apiShellWezterm);
  RegisterTerminalWebSocket(r);
}

}  // namespace qmt::http
