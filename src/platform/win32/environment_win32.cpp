#include "platform/environment.h"
#include "platform/win32/win32_support.h"

namespace qmt::platform {

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
    // Entries that begin with "=" ("=C:=C:\work") are the command interpreter's
    // per-drive folders, not variables: they have no name to merge by.
    if (*e == L'=') continue;
    env.push_back(win32::Narrow(e));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

}  // namespace qmt::platform
