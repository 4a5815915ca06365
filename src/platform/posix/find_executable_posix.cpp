// PATH lookup for POSIX systems.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/find_executable.h"
#include "platform/fd.h"

namespace qmt::platform {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // Directories usually carry execute permission too, so the regular-file test is what keeps them
  // out.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> Search(std::string_view name, std::string_view pathValue) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is used as a path and never looked up in the directories.
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (IsExecutableFile(p)) return p;
    return std::nullopt;
  }
  size_t start = 0;
  for (;;) {
    size_t end = pathValue.find(':', start);
    std::string_view dir = pathValue.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty entry means the current directory: for "/bin::/opt" and name "x", the candidates
    // are "/bin/x", "./x" and "/opt/x".
    std::string candidate = dir.empty() ? "./" : std::string(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

bool EndsWithExe(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view tail = name.substr(name.size() - 4);
  // Setting bit 0x20 lowers ASCII letters, so ".EXE" matches as well.
  return tail[0] == '.' && (tail[1] | 0x20) == 'e' && (tail[2] | 0x20) == 'x' && (tail[3] | 0x20) == 'e';
}

}  // namespace

Result<std::string> FindExecutableIn(std::string_view name, std::string_view pathValue) {
  if (auto found = Search(name, pathValue)) return *found;
  // The name as given wins; only then is "tool.exe" retried as "tool". A bare ".exe" becomes
  // empty, which Search rejects.
  if (EndsWithExe(name)) {
    if (auto found = Search(name.substr(0, name.size() - 4), pathValue)) return *found;
  }
  return std::unexpected(ErrnoError(name, ENOENT));
}

Result<std::string> FindExecutable(std::string_view name) {
  const char* path = std::getenv("PATH");
  // The fallback covers an unset PATH only; an empty one searches the current directory.
  return FindExecutableIn(name, path ? path : "/usr/local/bin:/usr/bin:/bin");
}

}  // namespace qmt::platform
