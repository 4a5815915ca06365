#pragma once
// One running program per data folder: settings, the database and the key to their
// secrets are written by one owner, so a second copy started on the same folder stops
// before touching any of it instead of failing half-way.
#include <filesystem>

#include "core/error.h"
#include "platform/fd.h"

namespace qmt {

// The lock file inside the data folder.
inline constexpr std::string_view kDataLockName = "quillmate.lock";

// Takes the data folder `root`/data (made when missing) for this process until the
// descriptor is closed or the process ends; the lock file records the owner's pid.
// Error kBusy, one line for the user: "the data folder <path> is in use by a running
// Quillmate (pid <n>)".
Result<platform::UniqueFd> LockDataFolder(const std::filesystem::path& root);

}  // namespace qmt
