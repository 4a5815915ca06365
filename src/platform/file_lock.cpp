#include "platform/file_lock.h"

#include <thread>

namespace qmt::platform {

Result<UniqueFd> LockFileWithin(const std::string& path, std::chrono::milliseconds limit, unsigned mode) {
  // The system calls have no time-out of their own; the holders keep the lock for a
  // moment only, so a short retry interval costs little.
  constexpr auto kRetry = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto locked = TryLockFile(path, mode);
    if (locked || locked.error().code() != ErrorCode::kBusy) return locked;
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(Error::Timeout("lock " + path + ": still held by another process"));
    }
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace qmt::platform
