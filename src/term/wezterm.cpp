/*
 * Opens a terminal window by building a WezTerm argument list and starting the program found for
 * it. A request with a shell session is mapped by the shell's kind to "start" or "ssh" arguments,
 * and one without a session runs the default local program. Both paths end in launchWezTerm, which
 * lets planWezTermLaunch pick the executable and then spawns it. No state is kept between calls,
 * so the executable is looked up afresh on each launch. A failure in building the arguments or
 * finding the program is returned before any process is started.
 */
#include "term/wezterm.h"

#include <filesystem>

#include "core/config.h"
#include "core/text.h"
#include "platform/environment.h"
#include "platform/find_executable.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "shell/kinds.h"

namespace qmt::term {
namespace {

Error notInstalled() { return Error(std::string(kWezTermNotInstalled), ErrorCode::kWezTermNotInstalled); }

// An unset variable and an empty one both come back as "", which is what lets wezTermCandidates
// skip them with one test.
std::string envValue(const std::vector<std::string>& env, std::string_view name) {
  return std::string(platform::FindEnv(env, name, platform::EnvNamesIgnoreCase()).value_or(""));
}

// The error_code overload keeps a missing or unreadable path from throwing: it counts as no file,
// as a directory does.
bool isFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(platform::PathFromUtf8(path), ec);
}

}  // namespace

// The order is the search priority, since ResolveWezTerm takes the first that exists. With only
// programFiles set, to "C:\Program Files", the list is the single entry "C:\Program
// Files\WezTerm\wezterm.exe".
std::vector<std::string> wezTermCandidates(std::string_view localAppData, std::string_view programFiles,
                                           std::string_view programFilesX86) {
  std::vector<std::string> out;
  if (!localAppData.empty()) out.push_back(std::string(localAppData) + "\\Programs\\WezTerm\\wezterm.exe");
  if (!programFiles.empty()) out.push_back(std::string(programFiles) + "\\WezTerm\\wezterm.exe");
  if (!programFilesX86.empty()) out.push_back(std::string(programFilesX86) + "\\WezTerm\\wezterm.exe");
  return out;
}

Result<std::string> ResolveWezTerm() {
  if (auto found = platform::FindExecutable("wezterm")) return *found;
  auto env = platform::CurrentEnvironment();
  for (const auto& candidate : wezTermCandidates(envValue(env, "LOCALAPPDATA"), envValue(env, "ProgramFiles"),
                                                 envValue(env, "ProgramFiles(x86)"))) {
    if (isFile(candidate)) return candidate;
  }
  return std::unexpected(notInstalled());
}

Result<std::string> resolveWezTermGui() {
  if (auto found = platform::FindExecutable("wezterm-gui")) return *found;
  auto cli = ResolveWezTerm();
  if (!cli) return std::unexpected(notInstalled());
  // Beside the command-line program (without ".exe" where programs have no suffix).
  std::string beside = platform::Utf8FromPath(platform::PathFromUtf8(*cli).parent_path() / "wezterm-gui.exe");
  if (auto found = platform::FindExecutable(beside)) return *found;
  return std::unexpected(notInstalled());
}

// Only the first argument decides which program is looked for, and it must be exactly "start".
Result<WezTermLaunch> planWezTermLaunch(std::vector<std::string> args) {
  const bool start = !args.empty() && args.front() == "start";
  auto exe = start ? resolveWezTermGui() : ResolveWezTerm();
  if (!exe) return std::unexpected(exe.error());
  WezTermLaunch launch;
  // Reads *exe, so it has to come before the move below. For "ssh" arguments and a file named
  // "WezTerm.exe", the lowered name lacks "wezterm-gui" and hidden becomes true.
  launch.hidden =
      !start && !ContainsText(ToLowerAscii(platform::Utf8FromPath(platform::PathFromUtf8(*exe).filename())), "wezterm-gui");
  launch.executable = std::move(*exe);
  launch.args = std::move(args);
  return launch;
}

// Success means the process was started; how it ends later is not reported. Each argument stays an
// argv element of its own, so spaces in a directory need no quoting here.
Status launchWezTerm(std::vector<std::string> args) {
  auto launch = planWezTermLaunch(std::move(args));
  if (!launch) return std::unexpected(launch.error());
  platform::SpawnOptions o;
  o.argv = {launch->executable};
  o.argv.insert(o.argv.end(), launch->args.begin(), launch->args.end());
  // Its own session, /dev/null for its standard streams, nothing else inherited; a
  // reaper collects it whenever it ends.
  auto child = platform::SpawnDetachedIO(o, /*quiet=*/true);
  if (!child) return std::unexpected(child.error());
  child->Detach();
  return {};
}

std::vector<std::string> wezTermLocalArgs(const std::string& program, const std::string& dir,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> args{"start"};
  if (!dir.empty()) {
    args.push_back("--cwd");
    args.push_back(dir);
  }
  // Ends WezTerm's own options, so that what follows, such as "-d" for wsl.exe, goes to the
  // program.
  args.push_back("--");
  args.push_back(program);
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

Result<std::vector<std::string>> buildWezTermSSHArgs(const std::string& host, const std::string& user,
                                                     const std::string& privateKeyPath,
                                                     const std::string& fingerprint) {
  std::string h = TrimSpace(host), u = TrimSpace(user);
  if (h.empty() || u.empty()) return Fail("SSH 配置缺少 user 或 host");
  std::vector<std::string> args{"ssh"};
  // A path of only blanks counts as absent, but any other is passed on untrimmed.
  if (!TrimSpaceView(privateKeyPath).empty()) args.push_back("-oIdentityFile=" + privateKeyPath);
  // In OpenSSH's terms, "accept-new" records a host not seen before and refuses a changed key,
  // while "yes" also refuses unknown hosts.
  args.push_back(TrimSpaceView(fingerprint).empty() ? "-oStrictHostKeyChecking=accept-new"
                                                    : "-oStrictHostKeyChecking=yes");
  args.push_back(u + "@" + h);
  return args;
}

Result<std::vector<std::string>> wezTermArgsForShell(const IShell& shell, int sshIndex, const std::string& dir) {
  const std::string kind = shell.GetType();
  if (kind == kShellCmd) return wezTermLocalArgs("cmd.exe", dir, {});
  if (kind == kShellSSH) {
    auto host = GetSSHHost(sshIndex);
    // The index is tested before host is dereferenced below. dir plays no part for SSH.
    if (sshIndex < 0 || !host) return Fail("SSH 索引无效，无法打开 WezTerm");
    return buildWezTermSSHArgs(host->host, host->user, host->privateKeyPath, host->fingerprint);
  }
  if (kind == kShellWSL) {
    std::vector<std::string> extra;
    // If the cast fails or the name is blank, extra stays empty and wsl.exe picks its default
    // distribution. " Ubuntu " with no dir gives: start -- wsl.exe -d Ubuntu.
    if (const auto* wsl = dynamic_cast<const WSLShell*>(&shell)) {
      if (std::string distro = TrimSpace(wsl->GetDistroName()); !distro.empty()) extra = {"-d", distro};
    }
    return wezTermLocalArgs("wsl.exe", dir, extra);
  }
  if (kind == kShellPwsh) return wezTermLocalArgs("pwsh.exe", dir, {});
  if (kind == kShellPowerShell) return wezTermLocalArgs("powershell.exe", dir, {});
  // Reached only when no built-in kind matched, so the object's type decides here, not its kind
  // string.
  if (const auto* user = dynamic_cast<const UserShell*>(&shell)) {
    auto [exe, args] = user->LaunchCommand();
    if (TrimSpaceView(exe).empty()) return Fail("用户终端缺少可执行路径");
    return wezTermLocalArgs(exe, dir, args);
  }
  return Fail("暂不支持为该 shell 类型打开 WezTerm: " + kind);
}

Status LaunchLocal(const std::string& program, const std::string& dir, const std::vector<std::string>& extra) {
  return launchWezTerm(wezTermLocalArgs(program, dir, extra));
}

Status LaunchSSH(const std::string& /*name*/, const std::string& host, const std::string& user,
                 const std::string& /*password*/, const std::string& privateKeyPath, const std::string& fingerprint) {
  auto args = buildWezTermSSHArgs(host, user, privateKeyPath, fingerprint);
  if (!args) return std::unexpected(args.error());
  return launchWezTerm(std::move(*args));
}

Status LaunchForShell(const IShell* shell, int sshIndex, const std::string& dir) {
  if (!shell) return Fail("shell 未连接");
  auto args = wezTermArgsForShell(*shell, sshIndex, dir);
  if (!args) return std::unexpected(args.error());
  return launchWezTerm(std::move(*args));
}

std::string DefaultLocalProgram() {
#ifdef _WIN32
  return "cmd.exe";
#else
  // A value of only blanks trims to empty and so falls back like an unset one.
  std::string shell = TrimSpace(envValue(platform::CurrentEnvironment(), "SHELL"));
  return shell.empty() ? "/bin/bash" : shell;
#endif
}

Status OpenWezTerm(const IShell* shell, int sshIndex, const std::string& dir) {
  if (shell) return LaunchForShell(shell, sshIndex, dir);
  return LaunchLocal(DefaultLocalProgram(), dir, {});
}

}  // namespace qmt::term
