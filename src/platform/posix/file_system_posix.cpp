/*
 * Wraps POSIX file calls so that failures come back as errors carrying the operation and path.
 * Both reading and appending go through one open routine, which admits regular files only and
 * stores the status taken from the opened descriptor. Calls cut short by a signal are retried in
 * the read and append loops. The rest replaces or exchanges paths and creates output files,
 * scratch files and unique directories.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace qmt::platform {
namespace {

FileType typeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

FileStatus statusOf(const struct stat& st) {
  FileStatus s;
  s.type = typeOfMode(st.st_mode);
  // A negative size would turn into a huge unsigned number, so it becomes 0.
  s.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
  s.mode = static_cast<unsigned>(st.st_mode & 07777);
  // Widened before multiplying so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  s.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

Error pathError(std::string_view op, const std::string& path, int err) {
  return ErrnoError(std::string(op) + " " + path, err);
}

Error notRegular(const std::string& path) { return Error("open " + path + ": " + std::string(kNotRegularFileText)); }

}  // namespace

Result<FileStatus> StatPath(const std::string& path, FollowLinks follow) {
  struct stat st {};
  int rc = follow == FollowLinks::kYes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(pathError("stat", path, errno));
  return statusOf(st);
}

Result<std::vector<DirEntry>> ReadDirEntries(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(pathError("open", path, errno));
  // On success the stream owns fd and closedir closes it; only the failure branch below closes it
  // directly.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return std::unexpected(pathError("open", path, err));
  }
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on every pass because the fstatat below may leave a value behind.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (!d) break;
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = std::string(name);
    switch (d->d_type) {
      case DT_REG: e.type = FileType::kRegular; break;
      case DT_DIR: e.type = FileType::kDirectory; break;
      case DT_LNK: e.type = FileType::kSymlink; break;
      case DT_UNKNOWN: {
        // Some file systems do not report the type in the entry.
        struct stat st {};
        // Links are not followed, so a symlink is reported as one, just as DT_LNK does. An entry
        // that has vanished by now is kept as kOther.
        e.type = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? typeOfMode(st.st_mode)
                                                                                    : FileType::kOther;
        break;
      }
      default: e.type = FileType::kOther; break;
    }
    entries.push_back(std::move(e));
  }
  // Saved at once, since closedir may overwrite it.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(pathError("read", path, err));
  return entries;
}

// rename swaps the target in one step, so others see the old file or the new one. Both paths must
// be on the same file system, or it fails with EXDEV.
Status AtomicReplace(const std::string& source, const std::string& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) return std::unexpected(pathError("rename", target, errno));
  return {};
}

Result<RegularFile> RegularFile::open(const std::string& path, Access access, unsigned createMode) {
  // Look before opening: opening some devices has effects of its own, and opening a
  // FIFO for reading waits for a writer. A path just listed as regular needs no look:
  // only a file swapped in since could be anything else, which a look would not rule
  // out either (O_NONBLOCK keeps a FIFO from waiting, the check below refuses it).
  struct stat st {};
  if (access != Access::kListedRead) {
    if (::stat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return std::unexpected(notRegular(path));
    } else if (errno != ENOENT || access == Access::kRead) {
      return std::unexpected(pathError("open", path, errno));
    }
  }
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  flags |= access == Access::kAppend ? (O_WRONLY | O_APPEND | O_CREAT) : O_RDONLY;
  int raw = ::open(path.c_str(), flags, static_cast<mode_t>(createMode));
  if (raw < 0) return std::unexpected(pathError("open", path, errno));
  // Owned from here on, so each early return below closes it.
  UniqueFd fd(raw);
  // The path may have been replaced between the look and the open.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(pathError("open", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegular(path));
  // Reads of a regular file do not heed O_NONBLOCK, so a reader keeps it (two calls
  // less for each of the many files a search opens).
  if (access == Access::kAppend) {
    if (auto s = SetNonBlocking(fd.get(), false); !s) return std::unexpected(pathError("open", path, errno));
  }
  return RegularFile(std::move(fd), statusOf(st), path);
}

// An existing file is emptied but keeps its mode; createMode, less the umask, applies to new files
// only.
Result<UniqueFd> CreateForWrite(const std::string& path, unsigned createMode, FollowLinks follow) {
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY;
  // Refuses a symlink only as the last component; links among the parent directories are still
  // followed.
  if (follow == FollowLinks::kNo) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags, static_cast<mode_t>(createMode)));
  if (!fd) return std::unexpected(pathError("open", path, errno));
  return fd;
}

Result<UniqueFd> AnonymousTempFile() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec) dir = "/tmp";
  // O_TMPFILE gives a file that has no name, so it disappears with its last descriptor.
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // File systems without O_TMPFILE: a named file removed at once.
  std::string name = dir + "/qmt-scratch-XXXXXX";
  // mkostemp writes the chosen name over the X characters, so name then holds the real path to
  // unlink.
  fd = UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(ErrnoError("temp file", errno));
  ::unlink(name.c_str());
  return fd;
}

Result<std::string> MakeUniqueDir(const std::string& prefix) {
  std::string made = prefix + "XXXXXX";
  // mkdtemp fills in the X characters in place and creates the directory with mode 0700.
  if (!::mkdtemp(made.data())) return std::unexpected(pathError("mkdir", prefix + "XXXXXX", errno));
  return made;
}

// Both paths must exist. False means the kernel or file system cannot exchange, so nothing was
// changed and the caller may try another way; other failures are errors.
Result<bool> ExchangePaths(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS) return false;
  return std::unexpected(pathError("rename", b, errno));
}

Result<RegularFile> RegularFile::OpenRead(const std::string& path) { return open(path, Access::kRead, 0); }

Result<RegularFile> RegularFile::OpenListedRead(const std::string& path) { return open(path, Access::kListedRead, 0); }

Result<RegularFile> RegularFile::OpenAppend(const std::string& path, unsigned createMode) {
  return open(path, Access::kAppend, createMode);
}

// Returns 0 at the end of the file, and may return fewer bytes than the buffer holds.
Result<size_t> RegularFile::Read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(pathError("read", path_, errno));
  }
}

// Reads at the given offset without moving the position that Read advances.
Result<size_t> RegularFile::ReadAt(uint64_t offset, std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(pathError("read", path_, errno));
  }
}

// A failed append is rolled back to the starting size. With a 100-byte file and 30 bytes to add,
// if 10 are written and the next write fails, the file is cut back from 110 to 100.
Status RegularFile::Append(std::string_view data) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(pathError("write", path_, errno));
  const off_t before = st.st_size;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept because ftruncate may change errno before the error is built.
      int err = errno;
      if (::ftruncate(fd_.get(), before) != 0) {
        // Nothing more can be done; the caller reports the write's own error.
      }
      return std::unexpected(pathError("write", path_, err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace qmt::platform
