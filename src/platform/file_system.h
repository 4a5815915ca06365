#pragma once
// Files and folders as the agent's file tools see them: the type and size of a path,
// the entries of a folder, and regular files opened for reading or appending.
//
// Opening refuses everything that is not a regular file (a device, a FIFO, a socket)
// before reading a byte and without blocking, so a path that comes from outside can
// never make the program wait on a pipe or read an endless device.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/fd.h"

namespace qmt::platform {

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct FileStatus {
  FileType type = FileType::kOther;
  uint64_t size = 0;
  unsigned mode = 0;  // the permission bits
  int64_t modifiedNs = 0;  // the content's last change, in nanoseconds since the epoch
};

enum class FollowLinks { kYes, kNo };

// The status of a path; a link itself with FollowLinks::kNo.
// Failure: "stat <path>: <system text>".
Result<FileStatus> StatPath(const std::string& path, FollowLinks follow);

struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;  // of the entry itself: a link is kSymlink
};

// The entries of a folder without "." and "..", in the order the system gives them.
// Failure: "open <path>: <system text>".
Result<std::vector<DirEntry>> ReadDirEntries(const std::string& path);

// Puts the file `source` in the place of `target` in one step: a reader of `target`
// sees the old file or the new one, never a mix or nothing. Both must be on the same
// volume (a temporary file beside the target is). rename on POSIX; ReplaceFileW on
// Windows where the target exists (it keeps the target's attributes and security),
// MoveFileExW otherwise. Failure: "rename <target>: <system text>"; nothing changed.
Status AtomicReplace(const std::string& source, const std::string& target);

// Creates `path`, or empties the file there, and opens it for writing; a new file gets
// `createMode` (less the umask). FollowLinks::kNo refuses a link in its place instead
// of writing where it leads, with ELOOP's text on both systems ("Too many levels of
// symbolic links"): for folders that others (a model's commands) can write to as well.
// Failure: "open <path>: <system text>".
Result<UniqueFd> CreateForWrite(const std::string& path, unsigned createMode, FollowLinks follow);

// A file for scratch data, readable and writable, that leaves no name behind: removed
// as soon as it is made (POSIX) or once its last handle closes (Windows), so not even a
// crash leaves it in the temporary folder. Failure: "temp file: <system text>".
Result<UniqueFd> AnonymousTempFile();

// Creates a new folder named `prefix` followed by six random characters (permissions
// 0700) and returns its path. Failure: "mkdir <prefix>XXXXXX: <system text>".
Result<std::string> MakeUniqueDir(const std::string& prefix);

// Swaps the entries at `a` and `b` in one step. false, with nothing changed, where the
// file system or the system itself has no such exchange (Windows): the caller then
// renames in two steps. Failure: "rename <b>: <system text>".
Result<bool> ExchangePaths(const std::string& a, const std::string& b);

// The system's text for a path that names something other than a regular file.
inline constexpr std::string_view kNotRegularFileText = "not a regular file";

// One open regular file. Failures name the operation and the path:
// "open <path>: <system text>", "read <path>: …", "write <path>: …".
class RegularFile {
 public:
  // Opens for reading.
  static Result<RegularFile> OpenRead(const std::string& path);
  // Opens for reading a path that a folder listing has just given as a regular file:
  // the look before opening is left out, the type is still checked once it is open.
  static Result<RegularFile> OpenListedRead(const std::string& path);
  // Opens for appending; a missing file is created with `createMode` (less the umask).
  static Result<RegularFile> OpenAppend(const std::string& path, unsigned createMode);

  RegularFile(RegularFile&&) = default;
  RegularFile& operator=(RegularFile&&) = default;

  // The status when the file was opened.
  const FileStatus& status() const { return status_; }

  // Reads up to buffer.size() bytes; 0 at the end of the file.
  Result<size_t> Read(std::span<char> buffer);
  // Reads up to buffer.size() bytes at `offset`, leaving the position of Read as it is;
  // 0 at the end of the file.
  Result<size_t> ReadAt(uint64_t offset, std::span<char> buffer);
  // Reads from the current position until `limit` bytes are read or the file ends.
  Result<std::string> ReadUpTo(size_t limit);
  // Gives up the open file, for a reader that reads it at offsets (ReadSomeAt).
  UniqueFd ReleaseFd() && { return std::move(fd_); }
  // Appends all of `data`. When the write fails part-way the file is cut back to the
  // length it had before the call, so no partial write stays behind.
  Status Append(std::string_view data);

 private:
  RegularFile(UniqueFd fd, FileStatus status, std::string path)
      : fd_(std::move(fd)), status_(status), path_(std::move(path)) {}
  enum class Access { kRead, kListedRead, kAppend };
  static Result<RegularFile> open(const std::string& path, Access access, unsigned createMode);

  UniqueFd fd_;
  FileStatus status_;
  std::string path_;
};

}  // namespace qmt::platform
