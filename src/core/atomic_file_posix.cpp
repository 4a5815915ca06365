/*
 * Writes, syncs, creates and reads files through POSIX descriptors, and makes folders. A write
 * goes through a temporary in the target's own folder: data, permissions, sync, close, then
 * rename, and the order matters because the rename is what shows the file to readers. A deferred
 * write skips both syncs, and SyncWrittenFile does them later in the same order. Fd closes
 * descriptors on the early returns, and failures become an Error that names the operation, the
 * path and the system's reason.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/atomic_file.h"
#include "platform/file_lock.h"

namespace qmt {
namespace {

// The error number comes in as an argument because clean-up calls such as close and unlink may
// change errno before the message is built.
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(err));
}

// Owns a descriptor so every error path closes it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    // Forgetting the descriptor lets the destructor run after an explicit Close without closing a
    // number that may by then belong to another file.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

namespace {

// Makes the entries of `path`'s folder (a rename into it) durable.
void syncFolderOf(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  // A bare file name such as "f.json" has no parent path; its folder is the current one.
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    Fd dirFd(dfd);
    ::fsync(dirFd.get());
  }
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode, WriteSync sync) {
  struct stat existing {};
  // The mask drops the file type bits and keeps the permissions: 0100640 becomes 0640.
  if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  // The writer's pid in the name tells a later start whose temporary it is.
  std::string tmpl = path.string() + ".tmp-" + std::to_string(::getpid()) + "-XXXXXX";
  // mkostemp replaces the six X's in tmpl itself, so the final name can be read from it only after
  // this call.
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return Fail(ErrnoError("open", tmpl, errno));
  Fd fd(raw);
  const std::filesystem::path tmp = tmpl;
  auto fail = [&](std::string_view op, int err) {
    fd.Close();
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(op, path, err));
  };
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // write may take only part of the data, so the loop moves on by what was taken; a call
    // interrupted by a signal is tried again.
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Set on the temporary, before the rename, so the target does not appear under its name with
  // mkostemp's permissions.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  if (sync == WriteSync::kDurable && ::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.Close() != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename", path, err));
  }
  // Make the rename itself durable.
  if (sync == WriteSync::kDurable) syncFolderOf(path);
  return {};
}

Status SyncWrittenFile(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return Fail(ErrnoError("open", path, errno));
  Fd fd(raw);
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sync", path, errno));
  syncFolderOf(path);
  return {};
}

Status CreateFileIfMissing(const std::filesystem::path& path, unsigned mode) {
  // O_EXCL makes the check and the creation one step, so a file that another process creates first
  // is reported as EEXIST and left alone.
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (raw < 0) {
    if (errno == EEXIST) return {};
    return Fail(ErrnoError("open", path, errno));
  }
  Fd fd(raw);
  // The mode given to open is reduced by the umask; this sets it in full.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return Fail(ErrnoError("chmod", path, errno));
  return {};
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return Fail(ErrnoError("open", path, errno));
  Fd fd(raw);
  std::string out;
  char buf[65536];
  // Reads until read returns 0 and does not ask for the size beforehand, so a file that grows
  // meanwhile is read to its end at that time.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status MakeDirs(const std::filesystem::path& path, unsigned mode) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    // The path is built part by part: "/a/b" gives "/", "/a", "/a/b". The root, dots and the empty
    // part after a trailing slash name nothing to create.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir", partial, errno));
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0) return Fail(ErrnoError("mkdir", partial, errno));
    // mkdir reports EEXIST for a plain file as well, so the type is checked here. The successful
    // stat sets no errno, hence the explicit ENOTDIR.
    if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("mkdir", partial, ENOTDIR));
  }
  return {};
}

}  // namespace qmt
