#pragma once
// Who listens on a loopback TCP port: before the program trusts a DevTools endpoint it
// did not start itself, it checks that the listener belongs to the program's own user,
// so another user who binds the port first is never taken for the user's Chrome.
#include <optional>

namespace qmt::platform {

// The user id owning a socket that listens on `port` of the loopback (or every)
// address, IPv4 or IPv6; none when nothing listens there or the system does not tell.
std::optional<unsigned> LoopbackListenerOwner(int port);

// The program's own (effective) user id.
unsigned CurrentUserId();

}  // namespace qmt::platform
