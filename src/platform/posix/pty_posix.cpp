// Pseudo-terminals through posix_openpt.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "platform/pty.h"

namespace qmt::platform {

Result<PtyPair> OpenPty(int columns, int rows) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(ErrnoError("posix_openpt", errno));
  if (::grantpt(master.get()) != 0) return std::unexpected(ErrnoError("grantpt", errno));
  if (::unlockpt(master.get()) != 0) return std::unexpected(ErrnoError("unlockpt", errno));
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return std::unexpected(ErrnoError("ptsname", errno));
  if (auto s = SetPtySize(master.get(), columns, rows); !s) return std::unexpected(s.error());
  return PtyPair{std::move(master), name};
}

Status SetPtySize(int masterFd, int columns, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(masterFd, TIOCSWINSZ, &ws) != 0) return std::unexpected(ErrnoError("TIOCSWINSZ", errno));
  return {};
}

}  // namespace qmt::platform
