#include "platform/listener_owner.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace qmt::platform {

namespace {

constexpr int kListenState = 0x0A;  // TCP_LISTEN in /proc/net/tcp

// Addresses a loopback client reaches: 127.0.0.1 and 0.0.0.0 (IPv4, as /proc prints
// them in host byte order on little- and big-endian machines alike for these two), ::1
// and :: (IPv6).
bool reachableFromLoopback(const std::string& hex) {
  return hex == "0100007F" || hex == "7F000001" || hex == "00000000" ||
         hex == "00000000000000000000000001000000" || hex == "00000000000000000000000000000000";
}

// Scans one /proc/net table ("sl local rem st tx:rx tr:when retr uid …").
std::optional<unsigned> ownerIn(const char* table, int port) {
  FILE* f = std::fopen(table, "re");
  if (!f) return std::nullopt;
  char line[512];
  std::optional<unsigned> owner;
  (void)std::fgets(line, sizeof line, f);  // the heading
  while (!owner && std::fgets(line, sizeof line, f)) {
    char local[64], remote[64];
    unsigned localPort = 0, state = 0, uid = 0;
    if (std::sscanf(line, " %*d: %63[0-9A-Fa-f]:%x %63[0-9A-Fa-f:] %x %*s %*s %*s %u", local, &localPort, remote,
                    &state, &uid) != 5) {
      continue;
    }
    if (state == kListenState && static_cast<int>(localPort) == port && reachableFromLoopback(local)) owner = uid;
  }
  std::fclose(f);
  return owner;
}

}  // namespace

std::optional<unsigned> LoopbackListenerOwner(int port) {
  if (auto owner = ownerIn("/proc/net/tcp", port)) return owner;
  return ownerIn("/proc/net/tcp6", port);
}

unsigned CurrentUserId() { return static_cast<unsigned>(::geteuid()); }

}  // namespace qmt::platform
