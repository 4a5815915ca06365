#include "shell/command_prep.h"

#include <re2/re2.h>

#include <array>

#include "core/text.h"
#include "shell/shell.h"

namespace qmt {
namespace {

constexpr std::string_view kGitPrefixCmd = "set GIT_PAGER=cat&& set PAGER=cat&& set GIT_TERMINAL_PROMPT=0&& ";
constexpr std::string_view kGitPrefixPowerShell =
    "$env:GIT_PAGER='cat'; $env:PAGER='cat'; $env:GIT_TERMINAL_PROMPT='0'; ";
constexpr std::string_view kGitPrefixPosix = "GIT_PAGER=cat PAGER=cat GIT_TERMINAL_PROMPT=0 ";
// In front of a compound command a variable assignment is a syntax error; export the
// variables in a statement of their own instead.
constexpr std::string_view kGitPrefixPosixExport = "export GIT_PAGER=cat PAGER=cat GIT_TERMINAL_PROMPT=0; ";

constexpr std::array<std::string_view, 6> kPagerProne = {"git log",    "git show",  "git diff",
                                                         "git branch", "git tag -", "git reflog"};

const RE2& SudoWord() {
  static const RE2 pattern(R"((?i)\bsudo\b)");
  return pattern;
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The first blank-separated word and the rest after it (trimmed).
std::pair<std::string_view, std::string_view> SplitFirstWord(std::string_view text) {
  size_t blank = text.find_first_of(" \t");
  if (blank == std::string_view::npos) return {text, {}};
  return {text.substr(0, blank), TrimSpaceView(text.substr(blank))};
}

// sudo options whose value is the next word.
bool TakesValue(std::string_view word) {
  // Not -h: alone it asks for help, so the word after it may well be the command.
  static constexpr std::array<std::string_view, 12> kOptions = {
      "-C", "-D", "-g", "-p", "-R", "-r", "-T", "-t", "-U", "-u", "--group", "--user"};
  for (auto o : kOptions) {
    if (word == o) return true;
  }
  for (auto o : {"--chdir", "--close-from", "--prompt", "--role", "--type", "--command-timeout", "--other-user",
                 "--chroot"}) {
    if (word == o) return true;
  }
  return false;
}

// Options that make sudo run the command as another user or group.
bool ChangesIdentity(std::string_view word) {
  return word == "-u" || word == "-g" || word == "--user" || word == "--group" || word.starts_with("--user=") ||
         word.starts_with("--group=") || (word.size() > 2 && (word.starts_with("-u") || word.starts_with("-g")));
}

// "sudo -n " + rest, or "sudo " + rest when rest already asks for -n.
std::string KeepSudoNonInteractive(std::string_view rest) {
  const std::string lower = ToLowerAscii(rest);
  if (lower.find(" -n ") != std::string::npos || lower.starts_with("-n ")) return "sudo " + std::string(rest);
  return "sudo -n " + std::string(rest);
}

std::string_view ReplaceAllSimple(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

std::string PrepareCommand(std::string_view command, std::string_view kind, bool isRoot) {
  std::string cmd(TrimSpaceView(command));
  if (cmd.empty()) return cmd;
  ReplaceAllSimple(cmd, "\r\n", "\n");
  for (char& c : cmd) {
    if (c == '\n') c = ' ';
  }
  cmd = TrimSpace(cmd);
  // Collapse runs of blanks (one pass gives the same result as repeated pair merging).
  std::string merged;
  merged.reserve(cmd.size());
  for (char c : cmd) {
    if (c == ' ' && !merged.empty() && merged.back() == ' ') continue;
    merged.push_back(c);
  }
  if (merged.empty()) return merged;
  return wrapGitNonInteractive(adjustSudo(merged, isRoot, kind), kind);
}

std::string adjustSudo(std::string_view command, bool isRoot, std::string_view kind) {
  if (IsWindowsKind(kind)) return std::string(command);
  if (!RE2::PartialMatch(command, SudoWord())) return std::string(command);
  return isRoot ? stripSudoForRoot(command) : sudoNonInteractive(command);
}

std::string sudoNonInteractive(std::string_view command) {
  // Compiled at each use, as the check is rare.
  const RE2 alreadyNonInteractive(R"((?i)\bsudo\s+-n\b)");
  std::string out(command);
  if (RE2::PartialMatch(out, alreadyNonInteractive)) return out;
  RE2::GlobalReplace(&out, SudoWord(), "sudo -n");
  return out;
}

std::string stripSudoForRoot(std::string_view command) {
  const std::string_view t = TrimSpaceView(command);
  const std::string l = ToLowerAscii(t);
  if (l == "sudo") return "true";
  if (!l.starts_with("sudo ")) return std::string(command);
  const std::string_view r = TrimSpaceView(t.substr(4));
  const std::string rl = ToLowerAscii(r);
  if (rl.starts_with("-u ") || rl.starts_with("--user ") || rl.starts_with("-u\t") || rl.starts_with("--user=")) {
    return KeepSudoNonInteractive(r);
  }
  if (rl.starts_with("-l ") || rl == "-l") return "true";
  if (rl.starts_with("-i") || rl.starts_with("-s") || rl.starts_with("--login")) {
    // A login shell or a shell: the session already is root's shell, so the command
    // that follows runs as it is; nothing following means nothing to run.
    auto [option, rest] = SplitFirstWord(r);
    (void)option;
    if (rest.empty()) return "true";
    return stripSudoForRoot("sudo " + std::string(rest));
  }
  // An option changing the user or group among the leading options: keep sudo.
  for (std::string_view rest = r; !rest.empty() && rest.front() == '-' && !rest.starts_with("-- ");) {
    auto [word, after] = SplitFirstWord(rest);
    if (ChangesIdentity(word)) return KeepSudoNonInteractive(r);
    rest = after;
    if (TakesValue(word)) rest = SplitFirstWord(rest).second;
  }
  std::string remainder = skipSudoGlobalFlags(r);
  return remainder.empty() ? "true" : remainder;
}

std::string skipSudoGlobalFlags(std::string_view text) {
  while (true) {
    text = TrimSpaceView(text);
    if (text.empty()) return {};
    if (text.starts_with("-- ")) return std::string(TrimSpaceView(text.substr(2)));
    if (!text.starts_with("-")) return std::string(text);
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return {};
    const std::string_view word = text.substr(0, blank);
    text = text.substr(blank + 1);
    if (TakesValue(word)) {
      // Skip the option's value as well; it is not the command.
      text = TrimSpaceView(text);
      size_t valueEnd = text.find(' ');
      if (valueEnd == std::string_view::npos) return {};
      text = text.substr(valueEnd + 1);
    }
  }
}

bool startsWithCompoundCommand(std::string_view command) {
  command = TrimSpaceView(command);
  if (command.empty()) return false;
  if (command.front() == '(' || command.front() == '{' || command.front() == '!') return true;
  static constexpr std::array<std::string_view, 22> kReserved = {
      "if",    "then", "else",  "elif",   "fi",       "case", "esac", "for", "select", "while", "until",
      "do",    "done", "in",    "function", "time",   "coproc", "[[", "]]", "}",     "!",      "{"};
  size_t end = command.find_first_of(" \t;&|()<>");
  const std::string_view word = command.substr(0, end);
  for (auto w : kReserved) {
    if (word == w) return true;
  }
  return false;
}

std::string injectGitNoPager(std::string_view command) {
  const std::string lower = ToLowerAscii(command);
  bool pagerProne = false;
  for (auto sub : kPagerProne) {
    if (lower.find(sub) != std::string::npos) pagerProne = true;
  }
  if (!pagerProne || lower.find("--no-pager") != std::string::npos ||
      lower.find("-c core.pager") != std::string::npos) {
    return std::string(command);
  }
  // The first "git " that starts a word: "digit " or "legit " is not git. ASCII
  // lower-casing keeps byte offsets, so offsets in `lower` are valid in the command.
  size_t at = lower.find("git ");
  while (at != std::string::npos && at > 0 && IsWordChar(lower[at - 1])) at = lower.find("git ", at + 1);
  if (at == std::string::npos) return std::string(command);
  std::string out(command);
  out.insert(at + 4, "--no-pager ");
  return out;
}

std::string wrapGitNonInteractive(std::string_view command, std::string_view kind) {
  const std::string lower = ToLowerAscii(command);
  if (lower.find("git ") == std::string::npos && !lower.starts_with("git")) return std::string(command);
  const std::string withOption = injectGitNoPager(command);
  if (kind == "cmd") return std::string(kGitPrefixCmd) + withOption;
  if (IsPowerShellKind(kind)) return std::string(kGitPrefixPowerShell) + withOption;
  if (startsWithCompoundCommand(command)) return std::string(kGitPrefixPosixExport) + withOption;
  return std::string(kGitPrefixPosix) + withOption;
}

std::string shellQuoteCmd(std::string_view text) {
  if (text.find_first_of(" \t\"&|<>^()") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string shellQuotePowerShell(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  return out + "'";
}

std::string shellQuotePosix(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

std::string CdCommand(std::string_view directory, std::string_view kind) {
  const std::string dir(TrimSpaceView(directory));
  if (dir.empty()) return {};
  const std::string k = ToLowerAscii(kind);
  if (k == "cmd") return "cd /d " + shellQuoteCmd(dir);
  if (IsPowerShellKind(k)) return "Set-Location -LiteralPath " + shellQuotePowerShell(dir);
  if (k == "wsl") {
    const bool windowsPath = (dir.size() >= 2 && dir[1] == ':') || dir.starts_with("\\\\");
    if (windowsPath) return "cd \"$(wslpath " + shellQuotePosix(dir) + ")\"";
  }
  return "cd " + shellQuotePosix(dir);
}

}  // namespace qmt
