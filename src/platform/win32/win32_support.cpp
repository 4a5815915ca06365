/*
 * Turns text, errors, handles and environment lists into the forms that the Win32 calls and the
 * POSIX-style callers each expect. An error code passes through the errno table first; only a code
 * the table lacks is looked up in the system's messages, whose UTF-16 text comes back through the
 * same conversion as other strings. Descriptors and handles are bridged by the C runtime, so the
 * code has to keep clear which of the two closes the handle. No state is kept between calls.
 */
#include "platform/win32/win32_support.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fd.h"

namespace qmt::platform::win32 {

std::wstring Widen(std::string_view text) {
  // The system call treats a length of zero as an error, so empty text never reaches it.
  if (text.empty()) return {};
  // The first call only measures. With an explicit length no terminator is counted: the two bytes
  // of "é" give n = 1.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // For CP_UTF8 the last two arguments must be null, or the call fails.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

int ErrnoFromWindows(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_MOD_NOT_FOUND:
      return ENOENT;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    // Reading a pipe whose writers are gone also gives ERROR_BROKEN_PIPE, so EPIPE can mean the
    // end of a stream.
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    // A read or write that was cancelled ends with this code.
    case ERROR_OPERATION_ABORTED:
      return EINTR;
    case ERROR_BAD_EXE_FORMAT:
      return ENOEXEC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return 0;
  }
}

std::string WindowsErrorText(DWORD code) {
  if (int err = ErrnoFromWindows(code)) return ErrnoText(err);
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, hence the cast pointer and LocalFree. Inserts such as %1 stay
  // as they are, because no arguments are passed for them.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer) text = Narrow(std::wstring_view(buffer, n));
  if (buffer) ::LocalFree(buffer);
  // The system's messages end in ".\r\n"; the POSIX texts have neither.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Error WindowsError(std::string_view what, DWORD code) {
  return Error(std::string(what) + ": " + WindowsErrorText(code));
}

// Call it directly after the failure, since another system call may replace the thread's code.
Error LastError(std::string_view what) { return WindowsError(what, ::GetLastError()); }

// The descriptor still owns the result, so callers must not close it.
HANDLE HandleOf(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

HANDLE TakeHandle(UniqueFd fd) {
  // Closing a descriptor closes its handle too, so the caller gets a duplicate. On failure `fd` is
  // closed all the same.
  HANDLE h = HandleOf(fd.get());
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (h == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return INVALID_HANDLE_VALUE;
  }
  return copy;  // the descriptor closes the original as `fd` goes
}

int AdoptHandle(HANDLE h) {
  // Binary mode: the runtime's text translation is never used, every read and write
  // goes to the handle itself.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_NOINHERIT);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    block += Widen(e);
    block.push_back(L'\0');
  }
  // {"A=1"} gives A=1 and two zeros; an empty list needs this extra one. An empty entry would end
  // the block early.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace qmt::platform::win32
