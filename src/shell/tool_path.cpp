/*
 * Rewrites the "path" value in a tool call's JSON arguments into a path of the program's own file
 * system. ValidPathInArgs describes the shell as a PathSession, rewriteToolPathArgs decodes and
 * encodes the JSON, and RewritePath picks the joining rules, running "cd" or "pwd" in the shell
 * only when its directory is needed. An empty optional along the way means "leave it alone", and
 * the caller then gets its original text back byte for byte.
 */
#include "shell/tool_path.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "core/console.h"
#include "core/json_parse.h"
#include "shell/kinds.h"
#include "shell/path_join.h"

namespace qmt {
namespace {

using nlohmann::json;

// The shell's current directory by running `command` ("cd" or "pwd"); none when the
// run fails (logged) or prints nothing.
std::optional<std::string> CurrentDirectory(const PathSession& session, const std::string& command) {
  // A PathSession filled by hand may lack `run`, and calling an empty std::function would throw.
  if (!session.run) return std::nullopt;
  RunResult result = session.run(command);
  if (result.error) {
    ColorPrintf(Color::kRed, "获取当前目录失败: {}\n", result.error->message());
    return std::nullopt;
  }
  std::string dir = parsePwdOut(result.transcript);
  // A run that printed nothing leaves its "[Command]: " line as the second-to-last
  // line; that is no directory.
  if (dir.empty() || dir.starts_with("[Command]: ")) return std::nullopt;
  return dir;
}

// The path rewritten for this session; none when it stays as it is.
std::optional<std::string> RewritePath(const std::string& path, const PathSession& session) {
  if (IsWindowsKind(session.kind)) {
    if (!isRelativePath(path)) return std::nullopt;
    // In cmd a bare "cd" prints the directory. PowerShell may put a "Path" and "----" header above
    // its answer, which parsePwdOut passes over by counting lines from the end.
    auto dir = CurrentDirectory(session, session.kind == "cmd" ? "cd" : "pwd");
    if (!dir) return std::nullopt;
    return JoinWindowsPath({*dir, path});
  }

  // Unix-like sessions. A path that is absolute in Windows form already names a file
  // of the program's own file system.
  const bool posixAbsolute = path.starts_with("/");
  // isRelativePath is false for "/etc/hosts" as well as for "C:\x", so the POSIX form needs its
  // own flag to get past this return.
  if (!isRelativePath(path) && !posixAbsolute) return std::nullopt;

  if (session.kind == "wsl") {
    if (!session.isWslSession) {
      ColorPrintf(Color::kRed, "不是一个wsl shell\n");
      return std::nullopt;
    }
    const std::string base = "\\\\wsl.localhost\\" + session.distroName;
    if (posixAbsolute) return JoinWindowsPath({base, path});
    auto dir = CurrentDirectory(session, "pwd");
    if (!dir) return std::nullopt;
    return JoinWindowsPath({base, *dir, path});
  }

  if (!session.isUserTerminal) return std::nullopt;
  const std::string& root = session.rootPath;
  // The form of the root picks the separator, not the platform the program runs on: C:\msys64
  // joins with backslashes, /srv/root with slashes.
  const bool windowsRoot = LooksLikeWindowsPath(root);
  const auto join = [&](std::initializer_list<std::string_view> parts) {
    return windowsRoot ? JoinWindowsPath(parts) : JoinPosixPath(parts);
  };
  // An absolute path of the shell's own file system lives under the root, not under
  // the current directory.
  if (posixAbsolute) return join({root, path});
  auto dir = CurrentDirectory(session, "pwd");
  if (!dir) return std::nullopt;
  return join({root, *dir, path});
}

}  // namespace

bool isRelativePath(std::string_view path) {
  if (path.starts_with("/")) return false;
  // The length check keeps path[2] in range. "C:" is therefore relative, and so is "C:foo", whose
  // third character is no separator.
  if (path.size() > 2) {
    const char c = path[0];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return false;
  }
  if (path.starts_with("\\\\")) return false;
  return true;
}

std::string parsePwdOut(std::string_view transcript) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // `<=` admits start == size(), as after a trailing "\n": substr is still valid there and gives
  // an empty line, which is not kept.
  while (start <= transcript.size()) {
    size_t end = transcript.find('\n', start);
    std::string_view line = transcript.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines.empty()) return {};
  if (lines.size() == 1) return std::string(lines[0]);
  // "[Command]: pwd", "/home/u", "[Finished] Exit Code: 0" gives index 1, the directory. Without
  // any output only two lines remain and this returns the command line, which CurrentDirectory
  // rejects.
  return std::string(lines[lines.size() - 2]);
}

std::string rewriteToolPathArgs(std::string_view args, const PathSession& session) {
  const std::string original(args);
  if (session.kind == "ssh") {
    ColorPrintf(Color::kRed, "ssh 不应该使用本地文件操作函数\n");
    return original;
  }
  auto parsed = ParseJson(args);
  if (!parsed) {
    ColorPrintf(Color::kRed, "解析参数失败: {}\n", parsed.error().message());
    return original;
  }
  json object = std::move(*parsed);
  if (!object.is_object()) {
    ColorPrintf(Color::kRed, "解析参数失败: {}\n",
                fmt::format("cannot read a JSON {} as an object of tool arguments", object.type_name()));
    return original;
  }
  auto it = object.find("path");
  // Arguments without a usable path are ordinary here, so nothing is logged. Otherwise `it` points
  // into `object`, and assigning through it below changes the value in place.
  if (it == object.end() || !it->is_string()) return original;

  std::optional<std::string> rewritten = RewritePath(it->get<std::string>(), session);
  if (!rewritten) return original;
  *it = *rewritten;
  // dump() throws on text that is not valid UTF-8, which a directory name printed by the shell can
  // bring in.
  try {
    return object.dump();
  } catch (const json::exception& e) {
    ColorPrintf(Color::kRed, "编码参数失败: {}\n", e.what());
    return original;
  }
}

std::string ValidPathInArgs(std::string_view args, IShell& session) {
  PathSession info;
  info.kind = session.GetType();
  // The flags come from the object's real type, not from its kind string, because the distribution
  // and the root can only be asked of these classes.
  if (auto* wsl = dynamic_cast<WSLShell*>(&session)) {
    info.isWslSession = true;
    info.distroName = wsl->GetDistroName();
  }
  if (auto* user = dynamic_cast<UserShell*>(&session)) {
    info.isUserTerminal = true;
    info.rootPath = user->GetRootPath();
  }
  // The lambda holds `session` by reference, which is enough because `info` does not outlive this
  // call.
  info.run = [&session](const std::string& command) { return session.Run(command, nullptr); };
  return rewriteToolPathArgs(args, info);
}

}  // namespace qmt
