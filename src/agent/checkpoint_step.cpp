/*
 * Takes a checkpoint ahead of a tool's step and works out how far it covers that step. A file step
 * captures the one path named in its arguments; a command step captures the whole git work tree
 * around the shell's folder. The command line is then split into words and searched for system
 * programs and for paths that lead out of the tree. That search reads text only and runs nothing,
 * so its answer is an estimate that labels the step and never blocks it.
 */
#include "agent/checkpoint_step.h"

#include <set>

#include <nlohmann/json.hpp>

#include "agent/checkpoint.h"
#include "core/console.h"
#include "shell/shell.h"
#include "shell/tool_path.h"

namespace qmt {

namespace fs = std::filesystem;

namespace {

// Programs whose work lies outside the folder they run in.
const std::set<std::string, std::less<>>& systemPrograms() {
  // Built once, at the first call. The transparent std::less<> lets a string_view be looked up
  // without making a string.
  static const std::set<std::string, std::less<>> programs = {
      "sudo",    "su",       "doas",     "pkexec",  "apt",      "apt-get", "aptitude", "dpkg",     "snap",
      "flatpak", "yum",      "dnf",      "rpm",     "pacman",   "zypper",  "brew",     "pip",      "pip3",
      "pipx",    "gem",      "systemctl", "service", "launchctl", "kill",   "pkill",    "killall",  "reboot",
      "shutdown", "poweroff", "halt",    "docker",  "podman",   "kubectl", "helm",     "ssh",      "scp",
      "sftp",    "rsync",    "curl",     "wget",    "crontab",  "useradd", "userdel",  "usermod",  "groupadd",
      "passwd",  "mount",    "umount",   "mkfs",    "dd",       "iptables", "ufw",     "nft",      "ip",
      "chsh",    "update-alternatives"};
  return programs;
}

// The words of a command line, split at blanks and shell operators, quotes dropped;
// `starts` marks the words that begin a simple command.
struct Words {
  std::vector<std::string> words;
  std::vector<bool> starts;
};

// For `make && rm 'a b'` this gives make, rm and `a b`, with make and rm marked as starts. An
// operator sets `start` for the next word, and flush clears it once a word is stored.
Words splitWords(std::string_view command) {
  Words out;
  std::string word;
  bool start = true, quoted = false;
  char quote = 0;
  auto flush = [&] {
    // `quoted` keeps an empty quoted argument as a word of its own, where a run of blanks adds
    // none.
    if (!word.empty() || quoted) {
      out.words.push_back(word);
      out.starts.push_back(start);
      start = false;
    }
    word.clear();
    quoted = false;
  };
  for (char c : command) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      quoted = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      flush();
    } else if (c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '`') {
      flush();
      start = true;
    } else if (c == '<' || c == '>') {
      // A redirection ends the word but starts no command, so its target is checked as a path and
      // not as a program name.
      flush();
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

// Looks at the value of NAME=value and --option=value, so `FOO=/etc/x` is judged as /etc/x.
bool leavesFolder(const std::string& word, const fs::path& cwd, const fs::path& folder) {
  std::string_view w = word;
  if (auto eq = w.find('='); eq != std::string_view::npos && !w.starts_with("-")) w.remove_prefix(eq + 1);
  if (w.starts_with("--") && w.find('=') != std::string_view::npos) w.remove_prefix(w.find('=') + 1);
  if (w.starts_with("~") || w.find("$HOME") != std::string_view::npos || w.find("${HOME}") != std::string_view::npos) {
    return true;
  }
  // The null device and the standard streams lie outside the folder but hold no files, so
  // `2>/dev/null` does not count.
  if (w == "/dev/null" || w.starts_with("/dev/std") || w.starts_with("/dev/fd/")) return false;
  fs::path p(w);
  if (!w.starts_with("/") && w.find("..") == std::string_view::npos) return false;
  // The comparison is purely lexical. With folder /home/u/proj and cwd /home/u/proj/src,
  // `../a.txt` becomes /home/u/proj/a.txt and stays inside, while `../../a.txt` becomes
  // /home/u/a.txt, whose relative form begins with "..".
  fs::path full = (p.is_absolute() ? p : cwd / p).lexically_normal();
  auto rel = full.lexically_relative(folder.lexically_normal());
  return rel.empty() || *rel.begin() == "..";
}

}  // namespace

bool CommandMayReachOutside(std::string_view command, const fs::path& cwd, const fs::path& folder) {
  Words w = splitWords(command);
  for (size_t i = 0; i < w.words.size(); ++i) {
    const std::string& word = w.words[i];
    if (w.starts[i]) {
      std::string_view name = word;
      // The folder part is dropped, so /usr/bin/sudo is matched as sudo.
      if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
      if (systemPrograms().contains(name)) return true;
      // A package manager counts only with a global flag: `npm install lodash` writes into the
      // project, `npm install -g typescript` does not.
      const bool global = i + 1 < w.words.size() && (name == "npm" || name == "yarn" || name == "pnpm") &&
                          std::any_of(w.words.begin() + i, w.words.end(),
                                      [](const std::string& a) { return a == "-g" || a == "--global" || a == "global"; });
      if (global) return true;
      if (name == "git" && std::any_of(w.words.begin() + i, w.words.end(),
                                       [](const std::string& a) { return a == "push" || a == "--git-dir"; })) {
        return true;
      }
    }
    if (leavesFolder(word, cwd, folder)) return true;
  }
  return false;
}

StepCoverage CheckpointFileStep(const ToolContext& ctx, std::string_view tool, std::string_view arguments) {
  StepCoverage coverage;
  if (!ctx.checkpoints) return coverage;
  auto args = nlohmann::json::parse(arguments, nullptr, false);
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) return coverage;
  std::string path = args["path"].get<std::string>();
  if (path.empty()) return coverage;
  // The path is made absolute and free of dots before the capture, so the checkpoint names the
  // file independently of the current folder.
  path = fs::absolute(path).lexically_normal().string();
  auto cp = ctx.checkpoints->CaptureFiles(ctx.taskId, ctx.callId, std::string(tool), {path},
                                          CurrentCheckpointLimits(), ctx.token);
  if (!cp) {
    ColorPrintf(Color::kRed, "检查点失败 [{}]: {}\n", path, cp.error().message());
    coverage.notCovered = std::string(NotCovered::kFailed);
    return coverage;
  }
  coverage.checkpointId = cp->id;
  if (!cp->skipped.empty()) coverage.notCovered = std::string(NotCovered::kTooLarge);
  return coverage;
}

StepCoverage CheckpointCommandStep(const ToolContext& ctx, IShell& shell, const std::string& command) {
  StepCoverage coverage;
  // Tested before the store, so an SSH step is marked even when checkpoints are off.
  if (shell.GetType() == kShellSSH) {
    coverage.notCovered = std::string(NotCovered::kSsh);
    return coverage;
  }
  if (!ctx.checkpoints) return coverage;
  // The shell's folder as the file tools see it.
  auto where = nlohmann::json::parse(ValidPathInArgs(R"({"path":"."})", shell), nullptr, false);
  std::string dir = where.is_object() ? where.value("path", "") : "";
  // A path that is missing or still "." gives no folder to search from, and is treated like a
  // folder outside git.
  std::optional<GitWorkTree> tree = dir.empty() || dir == "." ? std::nullopt : FindGitWorkTree(dir);
  if (!tree) {
    coverage.notCovered = std::string(NotCovered::kOutsideGit);
    return coverage;
  }
  auto cp = ctx.checkpoints->CaptureTree(ctx.taskId, ctx.callId, "run_command", *tree, CurrentCheckpointLimits(),
                                         ctx.token);
  if (!cp) {
    ColorPrintf(Color::kRed, "检查点失败 [{}]: {}\n", tree->top.string(), cp.error().message());
    coverage.notCovered = std::string(NotCovered::kFailed);
    return coverage;
  }
  coverage.checkpointId = cp->id;
  std::error_code ec;
  // Links in the shell's folder are resolved so that the lexical comparison with the tree's top
  // holds. Reaching outside takes precedence over skipped files, since only one reason is
  // recorded.
  if (CommandMayReachOutside(command, fs::weakly_canonical(dir, ec), tree->top)) {
    coverage.notCovered = std::string(NotCovered::kOutsideFolder);
  } else if (!cp->skipped.empty()) {
    coverage.notCovered = std::string(NotCovered::kTooLarge);
  }
  return coverage;
}

}  // namespace qmt
