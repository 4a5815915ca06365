// The SSH channel pump on POSIX: one poll over the connection's socket, the local input
// pipe and the stop event.
#include <libssh/libssh.h>
#include <poll.h>

#include <array>

#include "platform/fd.h"
#include "shell/ssh.h"

namespace qmt {

void SSHChannelBridge::pump(platform::UniqueFd input, platform::UniqueFd output) {
  // Neither end may hold the pump: input is read when poll says so, output written
  // with an end (WriteAllUntil).
  (void)platform::SetNonBlocking(input.get(), true);
  (void)platform::SetNonBlocking(output.get(), true);
  std::array<char, 16384> buf;
  bool inputOpen = true;
  PendingInput pending;
  for (;;) {
    int sock = -1;
    {
      std::lock_guard lock(conn_->mutex());
      if (!conn_->raw()) break;
      sock = ssh_get_fd(conn_->raw());
    }
    const bool readInput = inputOpen && pending.drained();
    pollfd p[3] = {{stop_->fd(), POLLIN, 0}, {sock, POLLIN, 0}, {readInput ? input.get() : -1, POLLIN, 0}};
    // The time limit is a safety net for data libssh has already taken off the socket
    // while writing, and for output it still holds; new data, a growing window and
    // input wake the poll at once.
    int r = ::poll(p, 3, 50);
    if (r < 0 && errno != EINTR) break;
    if (p[0].revents & POLLIN) break;

    if (!moveRemoteOutput(output.get(), buf)) break;

    // Local input, taken only once the last piece is out.
    if (readInput && (p[2].revents & (POLLIN | POLLHUP))) {
      auto n = platform::ReadSome(input.get(), buf);
      if (n && *n > 0) {
        pending.unsent.assign(buf.data(), *n);
        pending.sent = 0;
      } else if (n && *n == 0) {
        inputOpen = false;
        pending.eofDue = true;
      }
    }
    if (!sendPendingInput(pending)) break;
  }
  // Closing `output` here tells the reader the stream has ended.
}

}  // namespace qmt
