/*
 * Takes an exclusive flock without waiting, and rewrites the note text held in a locked file. The
 * lock belongs to the open descriptor, so it lasts until that is closed.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qmt::platform {

Result<UniqueFd> TryLockFile(const std::string& path, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    // Contention gets its own error kind, apart from real failures.
    if (errno == EWOULDBLOCK) return Fail(Error::Busy("lock " + path + ": held by another process"));
    return Fail(ErrnoError("lock " + path, errno));
  }
}

Status ReplaceLockNote(const UniqueFd& lock, std::string_view note) {
  if (::ftruncate(lock.get(), 0) != 0) return Fail(ErrnoError("write lock note", errno));
  size_t done = 0;
  while (done < note.size()) {
    ssize_t n = ::pwrite(lock.get(), note.data() + done, note.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(ErrnoError("write lock note", errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

bool ProcessExists(pid_t pid) {
  // To kill, zero and negative ids mean process groups, not one process.
  if (pid <= 0) return false;
  // EPERM still proves the process exists.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace qmt::platform
