/*
 * Moves bytes between an SSH channel and local pipes in short passes that a caller repeats. Both
 * functions test the raw session under the connection's lock before they touch the channel, as it
 * may have been closed since the last pass. What a channel write leaves over stays in the caller's
 * PendingInput for the next pass.
 */
#include "shell/ssh_bridge_steps.h"

#include <array>
#include <chrono>
#include <cstdint>

#include "platform/fd.h"

namespace qmt::ssh_bridge {

bool ForwardChannelOutput(SSHConnection& conn, ssh_channel channel, int output, int stopFd) {
  std::array<char, 16384> buf;
  for (;;) {
    std::string chunk;
    {
      std::lock_guard lock(conn.mutex());
      if (!conn.raw()) return false;
      for (int isStderr = 0; isStderr <= 1; ++isStderr) {
        int n = ssh_channel_read_nonblocking(channel, buf.data(), buf.size(), isStderr);
        if (n == SSH_ERROR) return false;
        if (n > 0) chunk.append(buf.data(), static_cast<size_t>(n));
      }
      // The end counts only when both streams gave nothing, so the last bytes are written out
      // first.
      if (chunk.empty() && (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel))) return false;
    }
    if (chunk.empty()) return true;
    // The session's reader takes this at once; the stop ends the wait should it not.
    if (!platform::WriteAllUntil(output, chunk, std::chrono::steady_clock::time_point::max(), stopFd)) return false;
  }
}

bool SendToChannel(SSHConnection& conn, ssh_channel channel, PendingInput& input) {
  if (input.idle() && !input.eofDue) return true;
  std::lock_guard lock(conn.mutex());
  if (!conn.raw()) return false;
  if (!input.idle()) {
    ssh_set_blocking(conn.raw(), 0);
    int w = ssh_channel_write(channel, input.unsent.data() + input.sent,
                              static_cast<uint32_t>(input.unsent.size() - input.sent));
    ssh_set_blocking(conn.raw(), 1);
    if (w == SSH_ERROR) return false;
    if (w > 0) input.sent += static_cast<size_t>(w);
  }
  // Tested again after the write: of 100 bytes with 60 taken, sent is 60 and the end mark waits
  // for a later pass.
  if (input.eofDue && input.idle()) {
    ssh_channel_send_eof(channel);
    input.eofDue = false;
  }
  return true;
}

}  // namespace qmt::ssh_bridge
