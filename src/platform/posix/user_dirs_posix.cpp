// The XDG base-directory rule for user data.
#include <stdlib.h>

#include "platform/user_dirs.h"

namespace qmt::platform {

Result<std::string> UserDataDir() {
  // A relative XDG_DATA_HOME is invalid under the XDG base-directory rules and is ignored.
  if (const char* xdg = ::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::string(xdg);
  if (const char* home = ::getenv("HOME"); home && home[0] != '\0') return std::string(home) + "/.local/share";
  return Fail("neither XDG_DATA_HOME nor HOME is set");
}

Result<std::string> UserLocalDataDir() {
  if (const char* xdg = ::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return std::string(xdg);
  if (const char* home = ::getenv("HOME"); home && home[0] != '\0') return std::string(home) + "/.cache";
  return Fail("neither XDG_CACHE_HOME nor HOME is set");
}

}  // namespace qmt::platform
