#pragma once
// Advisory locks on a file, shared by every process of the machine that takes the same
// lock: how two copies of the program agree on who owns a folder or who writes files
// into it. A lock ends with its descriptor, so a process that dies releases it.
#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"
#include "platform/fd.h"

namespace qmt::platform {

// An exclusive lock on `path` (created with permissions `mode` when missing), held while
// the returned descriptor stays open. The descriptor is close-on-exec, so children never
// keep the lock alive.
// Error kBusy: another process holds it. Other errors: the file could not be opened.
Result<UniqueFd> TryLockFile(const std::string& path, unsigned mode = 0600);

// TryLockFile, tried again until `limit` passes (the holders this waits for write a few
// files and let go). Error kTimeout when it is still held then.
Result<UniqueFd> LockFileWithin(const std::string& path, std::chrono::milliseconds limit, unsigned mode = 0600);

// Replaces what the locked file holds with `note` (who holds it, for other processes
// to read; the lock leaves the file readable). Error: the write failed.
Status ReplaceLockNote(const UniqueFd& lock, std::string_view note);

// True while a process with this id exists (a process of another user counts).
bool ProcessExists(pid_t pid);

}  // namespace qmt::platform
