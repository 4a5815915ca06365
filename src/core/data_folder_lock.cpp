#include "core/data_folder_lock.h"

#include <unistd.h>

#include <string>

#include "core/atomic_file.h"
#include "core/text.h"
#include "platform/file_lock.h"

namespace qmt {

Result<platform::UniqueFd> LockDataFolder(const std::filesystem::path& root) {
  const std::filesystem::path data = root / "data";
  if (auto made = MakeDirs(data, kPrivateDirMode); !made) return Fail(made.error());
  const std::filesystem::path lockPath = data / kDataLockName;
  auto locked = platform::TryLockFile(lockPath.string(), kPrivateFileMode);
  if (!locked) {
    if (locked.error().code() != ErrorCode::kBusy) return Fail(locked.error());
    std::error_code ec;
    std::filesystem::path shown = std::filesystem::absolute(data, ec).lexically_normal();
    std::string owner = TrimSpace(ReadWholeFile(lockPath).value_or(""));
    std::string line = "the data folder " + (ec ? data.string() : shown.string()) + " is in use by a running Quillmate";
    const bool isPid = !owner.empty() && owner.size() < 12 && owner.find_first_not_of("0123456789") == std::string::npos;
    if (isPid) line += " (pid " + owner + ")";
    return Fail(Error::Busy(std::move(line)));
  }
  // For the message above; the lock itself is what counts.
  (void)platform::ReplaceLockNote(*locked, std::to_string(::getpid()) + "\n");
  return locked;
}

}  // namespace qmt
