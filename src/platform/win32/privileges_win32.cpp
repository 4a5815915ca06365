#include "platform/privileges.h"
#include "platform/win32/win32_support.h"

namespace qmt::platform {

// The counterpart of the superuser: a token elevated to the administrators' rights.
bool RunningAsRoot() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win32::UniqueHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

}  // namespace qmt::platform
