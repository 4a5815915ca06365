#include "platform/file_lock.h"

#include <io.h>

#include "platform/win32/win32_support.h"

namespace qmt::platform {
namespace {

// The lock covers one byte far past any content, so other processes can still read the
// file (the owner's note in it) while it is held.
constexpr DWORD kLockOffsetHigh = 0x40000000;

}  // namespace

Result<UniqueFd> TryLockFile(const std::string& path, unsigned /*mode*/) {
  // Windows keeps no permission bits: the file inherits its folder's access rights, and
  // the program's data folder is the user's own.
  HANDLE h = ::CreateFileW(win32::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win32::LastError("open " + path));
  win32::UniqueHandle file(h);
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      return Fail(Error::Busy("lock " + path + ": held by another process"));
    }
    return Fail(win32::WindowsError("lock " + path, err));
  }
  // The lock ends when the handle closes, which the descriptor now owns.
  const int fd = win32::AdoptHandle(file.Release());
  if (fd < 0) return Fail(Error("lock " + path + ": too many open files"));
  return UniqueFd(fd);
}

Status ReplaceLockNote(const UniqueFd& lock, std::string_view note) {
  HANDLE h = win32::HandleOf(lock.get());
  LARGE_INTEGER start{};
  DWORD written = 0;
  if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(h) ||
      !::WriteFile(h, note.data(), static_cast<DWORD>(note.size()), &written, nullptr) || written != note.size()) {
    return Fail(win32::LastError("write lock note"));
  }
  return {};
}

bool ProcessExists(pid_t pid) {
  if (pid <= 0) return false;
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  win32::UniqueHandle process(h);
  // An ended process whose handle someone still holds can be opened, but is signalled.
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace qmt::platform
