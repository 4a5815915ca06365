// The SSH channel bridge's thread on POSIX: it polls the connection's socket, the local
// input pipe and the stop's wake event, and moves the channel's output into the local
// pipe and the local input into the channel.
#include <libssh/libssh.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "platform/fd.h"
#include "shell/ssh.h"
#include "shell/ssh_bridge_steps.h"

namespace qmt {

void SSHChannelBridge::pump(platform::UniqueFd input, platform::UniqueFd output) {
  // Both ends are waited on by the poll below, never by a read or write.
  (void)platform::SetNonBlocking(input.get(), true);
  (void)platform::SetNonBlocking(output.get(), true);
  std::array<char, 16384> buf;
  bool inputOpen = true;
  // Input read from the local pipe that the peer has no room for yet (its channel
  // window is used up): written as the window opens, and no more input is read
  // meanwhile, so the local writer waits on the pipe, not on the connection.
  ssh_bridge::PendingInput pending;
  for (;;) {
    int sock = -1;
    {
      std::lock_guard lock(conn_->mutex());
      if (!conn_->raw()) break;
      sock = ssh_get_fd(conn_->raw());
    }
    const bool readInput = inputOpen && pending.idle();
    pollfd p[3] = {{stop_->fd(), POLLIN, 0}, {sock, POLLIN, 0}, {readInput ? input.get() : -1, POLLIN, 0}};
    // The time limit is a safety net for data libssh has already taken off the socket
    // while writing, and for output it still holds; new data, a growing window and
    // input wake the poll at once.
    int r = ::poll(p, 3, 50);
    if (r < 0 && errno != EINTR) break;
    if (p[0].revents & POLLIN) break;

    // Remote output, both streams, into the one local pipe.
    if (!ssh_bridge::ForwardChannelOutput(*conn_, channel_, output.get(), stop_->fd())) break;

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
    // To the channel as far as its window goes, without waiting for it to grow: the
    // connection is held for the write alone, never while the peer makes room.
    if (!ssh_bridge::SendToChannel(*conn_, channel_, pending)) break;
  }
  // Closing `output` here tells the reader the stream has ended.
}

}  // namespace qmt
