#include "platform/self_path.h"

#include "platform/win32/win32_support.h"

#include <shellapi.h>  // after windows.h, which it needs

namespace qmt::platform {

Result<std::string> ProgramPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(win32::LastError("GetModuleFileName"));
    // A full buffer may hold a cut path: try again with a larger one.
    if (n < buf.size()) {
      buf.resize(n);
      return win32::Narrow(buf);
    }
    if (buf.size() >= 32768) return Fail(win32::WindowsError("GetModuleFileName", ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> ProgramDir() {
  auto path = ProgramPath();
  if (!path) return path;
  size_t slash = path->find_last_of("\\/");
  if (slash == std::string::npos) return std::string(".");
  // The folder of a program at a drive's root keeps its separator ("C:\").
  if (slash == 2 && (*path)[1] == ':') return path->substr(0, 3);
  return path->substr(0, slash);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(win32::Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace qmt::platform
