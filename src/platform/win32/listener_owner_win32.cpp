// The owner of a loopback listener on Windows: the system's TCP tables name the process
// that listens, its token names the account. Windows has no numeric user ids: the
// program's own id is the last part (the relative id) of its account's SID, and a
// listener of any other account, or one whose account cannot be read (another user's
// process may not be opened), gets an id other than that one, so it is never trusted.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/listener_owner.h"
#include "platform/win32/win32_support.h"

namespace qmt::platform {
namespace {

using win32::UniqueHandle;

// The SID of the account a process token (the program's own when `process` is null) runs as.
std::vector<char> tokenUser(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process ? process : ::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<char> info(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return {};
  return info;
}

PSID sidOf(std::vector<char>& info) { return reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid; }

unsigned relativeId(PSID sid) {
  const UCHAR count = *::GetSidSubAuthorityCount(sid);
  return count == 0 ? 0 : static_cast<unsigned>(*::GetSidSubAuthority(sid, count - 1));
}

// The process that listens on `port` of a loopback or every address, from one table.
std::optional<DWORD> listenerIn(ULONG family, int port) {
  std::vector<char> table(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(table.size());
    DWORD rc = ::GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      table.resize(size);
      continue;
    }
    if (rc != NO_ERROR) return std::nullopt;
    const u_short want = htons(static_cast<u_short>(port));
    if (family == AF_INET) {
      auto* rows = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(table.data());
      for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const auto& row = rows->table[i];
        const DWORD addr = ntohl(row.dwLocalAddr);
        if (static_cast<u_short>(row.dwLocalPort) == want && (addr == INADDR_LOOPBACK || addr == INADDR_ANY)) {
          return row.dwOwningPid;
        }
      }
    } else {
      auto* rows = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(table.data());
      for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const auto& row = rows->table[i];
        in6_addr addr{};
        std::memcpy(&addr, row.ucLocalAddr, sizeof addr);
        if (static_cast<u_short>(row.dwLocalPort) == want &&
            (IN6_IS_ADDR_LOOPBACK(&addr) || IN6_IS_ADDR_UNSPECIFIED(&addr))) {
          return row.dwOwningPid;
        }
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> LoopbackListenerOwner(int port) {
  std::optional<DWORD> pid = listenerIn(AF_INET, port);
  if (!pid) pid = listenerIn(AF_INET6, port);
  if (!pid) return std::nullopt;
  // Someone listens: unless the account is shown to be the program's own, it is another's.
  const unsigned mine = CurrentUserId();
  const unsigned foreign = mine + 1;
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!process) return foreign;
  auto theirs = tokenUser(process.get());
  auto own = tokenUser(nullptr);
  if (theirs.empty() || own.empty()) return foreign;
  return ::EqualSid(sidOf(theirs), sidOf(own)) ? mine : foreign;
}

unsigned CurrentUserId() {
  static const unsigned id = [] {
    auto own = tokenUser(nullptr);
    return own.empty() ? 0u : relativeId(sidOf(own));
  }();
  return id;
}

}  // namespace qmt::platform
