// Local shell kinds: child processes with piped streams in their own process group.
#include <unistd.h>

#include <csignal>

#include "core/console.h"
#include "core/text.h"
#include "platform/environment.h"
#include "shell/kinds.h"

namespace qmt {
namespace {

// This limit covers only the wait for the mark in hardResetLocal; killing the old process and
// starting the new one are not counted in it.
constexpr std::chrono::milliseconds kResetReady{8000};

}  // namespace

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env = platform::CurrentEnvironment();
  // Merged before the locale check below, so that a locale given in `extra` counts as set and is
  // not overridden.
  if (!extra.empty()) env = platform::MergeEnvironment(env, extra, platform::EnvNamesIgnoreCase());
  platform::EnsureUtf8Locale(env);
  return env;
}

template <class T>
Result<StartedShell> StartLocal(std::unique_ptr<T> shell, std::string name, std::string typeName) {
  LocalShell* local = shell.get();
  auto streams = local->spawn();
  if (!streams) return std::unexpected(streams.error());
  if (auto s = local->Init(std::move(name), std::move(typeName), std::move(*streams)); !s) {
    (void)local->Close();
    return std::unexpected(s.error());
  }
  // The callback keeps a plain pointer. It stays valid when `shell` is moved into `started`,
  // because only the owning pointer moves, not the object. It is installed before the first Run,
  // so a start-up command that hangs can already be recovered.
  local->setHardReset([local] { return local->hardResetLocal(); });
  StartedShell started;
  RunResult r = local->Run("", nullptr);  // start-up errors are ignored
  started.transcript = std::move(r.transcript);
  started.shell = std::move(shell);
  return started;
}

// In a destructor the call resolves to LocalShell::Close whatever the derived class is. After an
// explicit Close, closed_ makes it do nothing.
LocalShell::~LocalShell() { (void)Close(); }

// The id changes after a hard reset, so callers should ask again rather than keep it.
int LocalShell::Pid() const {
  std::lock_guard lock(procMu_);
  return process_.running() ? process_.pid() : 0;
}

// launch_ is copied, not moved, because a hard reset launches from it again. The lock is taken
// only to store the new process, so Pid and the interrupt do not wait for the launch.
Result<ShellStreams> LocalShell::spawn() {
  platform::SpawnOptions options;
  options.argv = launch_.argv;
  options.env = launch_.env;
  auto child = platform::SpawnPiped(options);
  if (!child) return std::unexpected(child.error());
  std::lock_guard lock(procMu_);
  process_ = std::move(child->process);
  return ShellStreams{std::move(child->stdinWrite), std::move(child->stdoutRead)};
}

Status LocalShell::forceCloseCmd() {
  std::lock_guard lock(procMu_);
  if (!process_.running()) return {};
  // Read before the kill, so that the error text can name the process whatever KillGroup leaves in
  // process_.
  int pid = process_.pid();
  auto killed = process_.KillGroup();
  if (!killed) {
    ColorPrintf(Color::kRed, "{}\n", killed.error().message());
    return Fail(fmt::format("强杀进程树失败 (PID: {}): {}", pid, killed.error().message()));
  }
  return {};
}

void LocalShell::interruptRunningCommand() {
  // Held through the signal, so that a hard reset cannot replace process_ between the check and
  // the use of its id.
  std::lock_guard lock(procMu_);
  if (!process_.running()) return;
  if (auto s = platform::SignalDescendants(process_.pid(), SIGINT); !s) {
    ColorPrintf(Color::kRed, "{}\n", s.error().message());
  }
}

Status LocalShell::Close() {
  {
    // The lock ends with this block because forceCloseCmd takes the same mutex, which is not
    // recursive.
    std::lock_guard lock(procMu_);
    if (closed_) return {};
    closed_ = true;
  }
  auto killed = forceCloseCmd();
  // Runs even when the kill failed; the caller still gets the kill's error.
  stopIO();
  return killed;
}

Status LocalShell::hardResetLocal() {
  {
    std::lock_guard lock(procMu_);
    if (closed_) return Fail("终端已关闭");
  }
  // The old process must be gone before spawn overwrites process_, the only handle to it. If the
  // kill fails, the reset stops here and no second shell is started.
  if (auto s = forceCloseCmd(); !s) return s;
  auto streams = spawn();
  if (!streams) return std::unexpected(streams.error());
  if (auto s = replaceIO(std::move(*streams)); !s) return s;
  // Needs the new streams, and comes before the readiness test so that the settings are written
  // ahead of the mark.
  afterReplaceIO();
  if (!tryEmitMarkSync(kResetReady)) return Fail(notReadyText_);
  return {};
}

// ---- cmd, PowerShell, WSL ----

CmdShell::CmdShell() : LocalShell({{"cmd.exe", "/K", "chcp 65001>nul"}, ChildEnvironment({})}, "cmd 重置后未就绪") {}

// -NoExit keeps the shell reading its input once the -Command text has run. The encodings are part
// of the launch arguments, so a hard reset sets them again too.
PowerShell::PowerShell(bool useCore)
    : LocalShell({{useCore ? "pwsh.exe" : "powershell.exe", "-NoProfile", "-NonInteractive", "-NoExit", "-Command",
                   "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; [Console]::InputEncoding = "
                   "[System.Text.Encoding]::UTF8;"},
                  ChildEnvironment({})},
                 std::string(useCore ? "pwsh" : "powershell") + " 重置后未就绪") {}

// wsl.exe's own messages (no distribution installed, WSL switched off) come in
// UTF-16LE; what the Linux shell prints, in UTF-8.
WSLShell::WSLShell() : LocalShell({{"wsl.exe", "--cd", "~"}, ChildEnvironment({})}, "wsl 重置后未就绪") {
  decodeUtf16Chunks();
}

std::string WSLShell::GetDistroName() const {
  std::lock_guard lock(distroMu_);
  return distroName_;
}

// The restarted shell has lost the exports made at the first start, so they are written again.
void WSLShell::afterReplaceIO() { (void)writeInput("export COLUMNS=220 LINES=50\n"); }

Result<StartedShell> StartCmdShell() { return StartLocal(std::make_unique<CmdShell>(), "cmd", "cmd"); }

Result<StartedShell> startPsShell(bool useCore) {
  std::string kind = useCore ? "pwsh" : "powershell";
  return StartLocal(std::make_unique<PowerShell>(useCore), kind, kind);
}

std::string extractWSLDistroName(const std::string& transcript) {
  constexpr std::string_view kPrefix = "__QUILL_WSL_DISTRO_NAME=";
  for (const auto& line : SplitText(transcript, "\n")) {
    std::string_view t = TrimSpaceView(line);
    // The line must begin with the prefix, so an echoed "printf '__QUILL_WSL_DISTRO_NAME=%s..." is
    // passed over, while "__QUILL_WSL_DISTRO_NAME=Ubuntu " gives "Ubuntu".
    if (t.substr(0, kPrefix.size()) == kPrefix) return TrimSpace(t.substr(kPrefix.size()));
  }
  return "";
}

// Follows the steps of StartLocal, but writes the terminal size before the first Run and asks for
// the distribution name after it. A failed name query leaves the name empty and the start still
// succeeds.
Result<StartedShell> StartWSLShell() {
  auto shell = std::make_unique<WSLShell>();
  auto streams = shell->spawn();
  if (!streams) return std::unexpected(streams.error());
  if (auto s = shell->Init("wsl", "wsl", std::move(*streams)); !s) {
    (void)shell->Close();
    return std::unexpected(s.error());
  }
  WSLShell* wsl = shell.get();
  shell->setHardReset([wsl] { return wsl->hardResetLocal(); });
  (void)shell->writeInput("export COLUMNS=220 LINES=50\n");
  StartedShell started;
  started.transcript = shell->Run("", nullptr).transcript;
  RunResult probe = shell->Run("printf '__QUILL_WSL_DISTRO_NAME=%s\\n' \"$WSL_DISTRO_NAME\"", nullptr);
  if (probe.ok()) {
    std::string text;
    text.reserve(probe.transcript.size());
    for (size_t i = 0; i < probe.transcript.size(); ++i) {
      // Drops a carriage return only directly before a line feed: "a\r\nb" becomes "a\nb", while
      // "a\rb" stays as it is.
      if (probe.transcript[i] == '\r' && i + 1 < probe.transcript.size() && probe.transcript[i + 1] == '\n') continue;
      text += probe.transcript[i];
    }
    std::lock_guard lock(shell->distroMu_);
    shell->distroName_ = extractWSLDistroName(text);
  }
  started.shell = std::move(shell);
  return started;
}

// ---- user terminals ----

UserShell::UserShell(const TerminalConfig& terminal)
    : LocalShell({[&] {
                    // Built from `terminal` and not from exe_ and args_, since the base class is
                    // constructed before those members.
                    std::vector<std::string> argv{terminal.executable};
                    argv.insert(argv.end(), terminal.args.begin(), terminal.args.end());
                    return argv;
                  }(),
                  ChildEnvironment(terminal.extraEnv)},
                 "用户终端重置后未就绪"),
      rootPath_(terminal.rootPath),
      exe_(terminal.executable),
      args_(terminal.args) {}

Result<StartedShell> StartUserShell(const TerminalConfig& terminal) {
  // Trimming serves only this test; the path is launched exactly as configured.
  if (TrimSpace(terminal.executable).empty()) return Fail("用户终端未配置可执行文件");
  return StartLocal(std::make_unique<UserShell>(terminal), terminal.name, terminal.typeName);
}

TerminalConfig BuiltinBashTerminal() {
  static const std::string kBash = "bash", kBinBash = "/bin/bash", kBinSh = "/bin/sh", kRoot = "/";
  TerminalConfig t;
  t.name = kBash;
  t.typeName = kBash;
  // The name stays "bash" even when /bin/sh is chosen. /bin/sh itself is not checked here, so its
  // absence shows only when the shell is started.
  t.executable = ::access(kBinBash.c_str(), X_OK) == 0 ? kBinBash : kBinSh;
  t.rootPath = kRoot;
  return t;
}

std::optional<TerminalConfig> ResolveUserTerminal(std::string_view lowerName) {
  // Asked first, so a configured terminal named "bash" replaces the built-in one.
  if (auto configured = GetUserTerminal(lowerName)) return configured;
#ifndef _WIN32
  if (lowerName == "bash") return BuiltinBashTerminal();
#endif
  return std::nullopt;
}

}  // namespace qmt
