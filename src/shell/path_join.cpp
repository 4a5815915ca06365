#include "shell/path_join.h"

#include "core/text.h"

namespace qmt {
namespace {

bool IsWinSlash(char c) { return c == '\\' || c == '/'; }


// Length of the "\\host\share" volume starting with a prefix of `prefixLen` bytes: up
// to (not including) the second separator after the prefix, or the whole path.
size_t UncLength(std::string_view path, size_t prefixLen) {
  int count = 0;
  for (size_t i = prefixLen; i < path.size(); ++i) {
    if (IsWinSlash(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

// The shared cleaning loop of both families: `rest` is the path after its volume name,
// `isSep` tells separators, `sep` is written between elements.
template <class IsSep>
std::string CleanElements(std::string_view rest, IsSep isSep, char sep) {
  std::string out;
  out.reserve(rest.size() + 1);
  const size_t n = rest.size();
  const bool rooted = n > 0 && isSep(rest[0]);
  size_t r = 0;
  size_t dotdot = 0;  // out[0, dotdot) is a prefix ".." may not remove
  if (rooted) {
    out.push_back(sep);
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (isSep(rest[r])) {
      ++r;
    } else if (rest[r] == '.' && (r + 1 == n || isSep(rest[r + 1]))) {
      ++r;
    } else if (rest[r] == '.' && rest[r + 1] == '.' && (r + 2 == n || isSep(rest[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Remove the last element and the separator before it.
        size_t w = out.size() - 1;
        while (w > dotdot && !isSep(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !isSep(rest[r]); ++r) out.push_back(rest[r]);
    }
  }
  return out;
}

}  // namespace

std::string CleanPosixPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = CleanElements(path, [](char c) { return c == '/'; }, '/');
  return out.empty() ? "." : out;
}

std::string JoinPosixPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += e;
  }
  if (joined.empty()) return "";
  return CleanPosixPath(joined);
}

size_t WindowsVolumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.size() < 2 || !IsWinSlash(path[0]) || !IsWinSlash(path[1])) return 0;
  // Device paths \\.\X and \\?\X: the prefix and one element.
  if (path.size() >= 3 && (path[2] == '.' || path[2] == '?') && (path.size() == 3 || IsWinSlash(path[3]))) {
    if (path.size() <= 4) return path.size();
    for (size_t i = 4; i < path.size(); ++i) {
      if (IsWinSlash(path[i])) return i;
    }
    return path.size();
  }
  return UncLength(path, 2);
}

std::string CleanWindowsPath(std::string_view path) {
  const size_t volLen = WindowsVolumeNameLength(path);
  std::string volume(path.substr(0, volLen));
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(volLen);
  if (rest.empty()) {
    // A bare UNC volume stays as it is; "" and "C:" get a "." of their own.
    if (volLen > 1 && IsWinSlash(path[0]) && IsWinSlash(path[1])) return volume;
    return volume + ".";
  }
  std::string out = CleanElements(rest, IsWinSlash, '\\');
  if (out.empty()) out = ".";
  // A relative path whose first element holds ":" would read as a drive: keep it
  // relative with ".\" in front.
  if (volLen == 0 && !out.empty() && out[0] != '\\') {
    size_t firstEnd = out.find('\\');
    if (out.substr(0, firstEnd).find(':') != std::string::npos) out = ".\\" + out;
  }
  return volume + out;
}

std::string JoinWindowsPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  char lastChar = 0;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (joined.empty()) {
      // The first element goes in unchanged.
    } else if (IsWinSlash(lastChar)) {
      // Two non-UNC elements must never form a "\\" prefix.
      while (!e.empty() && IsWinSlash(e.front())) e.remove_prefix(1);
    } else if (lastChar == ':') {
      // "C:" + "f" is "C:f", relative to the drive's current directory.
    } else {
      joined.push_back('\\');
      lastChar = '\\';
    }
    if (!e.empty()) {
      joined += e;
      lastChar = e.back();
    }
  }
  if (joined.empty()) return "";
  return CleanWindowsPath(joined);
}

bool LooksLikeWindowsPath(std::string_view path) {
  if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':') return true;
  return path.starts_with("\\\\");
}

}  // namespace qmt
