// What both systems' regular files share: reading on to a limit over Read.
#include "platform/file_system.h"

#include <algorithm>

namespace qmt::platform {

Result<std::string> RegularFile::ReadUpTo(size_t limit) {
  std::string out;
  // The recorded size is a hint only: files under /proc report 0 and files grow.
  out.resize(std::min<uint64_t>(limit, status_.size > 0 ? status_.size + 1 : 65536));
  size_t got = 0;
  while (got < limit) {
    if (got == out.size()) out.resize(std::min(limit, std::max<size_t>(out.size() * 2, 65536)));
    auto n = Read(std::span<char>(out.data() + got, out.size() - got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace qmt::platform
