/*
 * Filters and sorts one folder level at a time; going into subfolders is left to the caller, who
 * can build each path with joinPath. The extension test expects what fileExtension returns, dot
 * included.
 */
#include "agent/tools/file_walk.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace qmt {

bool isIgnoredName(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kIgnored = {
      "bin", "out", "dist", "build", "target", "vendor", "__pycache__", "node_modules"};
  return name.starts_with('.') || std::ranges::find(kIgnored, name) != kIgnored.end();
}

std::string_view fileExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    // A dot in a folder name must not count: "v1.2/README" stops at the slash and gives an empty
    // view.
    if (c == '/' || c == '\\') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

bool isBinaryOrIgnoredExt(std::string_view ext) {
  static constexpr std::array<std::string_view, 35> kBinary = {
      ".a",   ".o",   ".7z",  ".gz",  ".so",  ".avi",  ".bmp",  ".dll",  ".doc",  ".exe",  ".gif",   ".ico",
      ".jar", ".jpg", ".mov", ".mp3", ".mp4", ".obj",  ".pdf",  ".png",  ".ppt",  ".pyc",  ".rar",   ".svg",
      ".tar", ".wav", ".xls", ".zip", ".docx", ".jpeg", ".pptx", ".webp", ".xlsx", ".class", ".dylib"};
  // The bounds match the shortest and longest entries, such as ".a" and ".dylib"; a longer entry
  // needs a higher limit to be found.
  if (ext.size() < 2 || ext.size() > 6) return false;
  std::string lower = ToLowerAscii(ext);
  return std::ranges::find(kBinary, lower) != kBinary.end();
}

Result<std::vector<platform::DirEntry>> visibleEntries(const std::string& dir) {
  auto entries = platform::ReadDirEntries(dir);
  if (!entries) return entries;
  std::erase_if(*entries, [](const platform::DirEntry& e) { return isIgnoredName(e.name); });
  std::ranges::sort(*entries, {}, &platform::DirEntry::name);
  return entries;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty `dir` gives the bare name, without a leading slash.
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  out += name;
  return out;
}

}  // namespace qmt
