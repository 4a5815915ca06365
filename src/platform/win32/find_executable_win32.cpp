// PATH look-up by the Windows rules: ";" between folders, and a name without one of the
// executable extensions is tried with each extension of PATHEXT in turn.
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/find_executable.h"
#include "platform/win32/win32_support.h"

namespace qmt::platform {
namespace {

std::string Variable(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return win32::Narrow(value);
}

std::vector<std::string> Split(std::string_view list) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(';', start);
    parts.emplace_back(list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::vector<std::string> Extensions() {
  std::string value = Variable(L"PATHEXT");
  std::vector<std::string> exts;
  for (auto& e : Split(value.empty() ? ".COM;.EXE;.BAT;.CMD" : value)) {
    if (!e.empty()) exts.push_back(std::move(e));
  }
  return exts;
}

bool IsFile(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(win32::Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

// `base` itself when its extension is one of `exts`, then `base` with each of them.
std::optional<std::string> WithExtensions(const std::string& base, const std::vector<std::string>& exts) {
  size_t dot = base.find_last_of(".\\/:");
  bool hasExt = dot != std::string::npos && base[dot] == '.';
  if (hasExt) {
    std::string_view ext = std::string_view(base).substr(dot);
    for (const auto& e : exts) {
      if (EqualsIgnoringCase(ext, e) && IsFile(base)) return base;
    }
  }
  for (const auto& e : exts) {
    if (IsFile(base + e)) return base + e;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> FindExecutableIn(std::string_view name, std::string_view pathValue) {
  if (!name.empty()) {
    const auto exts = Extensions();
    std::string n(name);
    // A name with a folder or a drive in it is checked as given.
    if (n.find_first_of("\\/:") != std::string::npos) {
      if (auto found = WithExtensions(n, exts)) return *found;
    } else {
      for (const auto& dir : Split(pathValue)) {
        // An empty element is the current folder, as on POSIX; the current folder is
        // not searched otherwise.
        std::string base = dir.empty() ? ".\\" : dir;
        if (base.back() != '\\' && base.back() != '/') base += '\\';
        if (auto found = WithExtensions(base + n, exts)) return *found;
      }
    }
  }
  return Fail(ErrnoError(name, ENOENT));
}

Result<std::string> FindExecutable(std::string_view name) { return FindExecutableIn(name, Variable(L"PATH")); }

}  // namespace qmt::platform
