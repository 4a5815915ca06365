#pragma once
// The steps of an SSH channel bridge that do not depend on how the system waits: moving
// what the channel has ready into the local output, and the local input into the
// channel as far as its window goes. Each takes the connection's lock for the channel
// calls alone, never while it waits on the local pipe.
#include <libssh/libssh.h>

#include <string>

#include "shell/ssh.h"

namespace qmt::ssh_bridge {

// Moves the channel's output, both streams, into `output` until the channel has none
// ready. false once the channel or the connection has ended, or the write fails (the
// write also ends once `stopFd`, a WakeEvent's, is signalled).
bool ForwardChannelOutput(SSHConnection& conn, ssh_channel channel, int output, int stopFd);

// The local input on its way to the channel: a piece read from the pipe, how much of it
// the channel took, and whether the end of the input is still to be told.
struct PendingInput {
  std::string unsent;
  size_t sent = 0;
  bool eofDue = false;
  bool idle() const { return sent == unsent.size(); }
};

// Writes what `input` holds as far as the channel's window goes, without waiting for it
// to grow, then the end of the input once all is out. false on the connection's end or
// a channel error.
bool SendToChannel(SSHConnection& conn, ssh_channel channel, PendingInput& input);

}  // namespace qmt::ssh_bridge
