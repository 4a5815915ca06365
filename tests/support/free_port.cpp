/*
 * Finds an unused IPv4 loopback port by binding a temporary TCP socket and reading back the number
 * it was given.
 */
#include "free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/fd.h"

namespace qmt::testing {

Result<int> FreeLoopbackPort() {
  platform::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return std::unexpected(platform::ErrnoError("socket", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still zero, so bind picks the port and getsockname fetches it.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return std::unexpected(platform::ErrnoError("bind loopback", errno));
  }
  return ntohs(a.sin_port);
}

}  // namespace qmt::testing
